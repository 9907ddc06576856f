#include "shell/shell.h"

#include "platform/paths.h"
#include "platform/process.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/timers.h"

int Shell_Start() {
    Plat_Process_Init();
    Module_Dir = Plat_Module_Dir();
    Config_Path.format("%szanther.cfg", Module_Dir.c_str());
    Log_File_Path.format("%sLog/opi.log", Module_Dir.c_str());
    Path_Text dir;
    dir.format("%sLog", Module_Dir.c_str());
    Create_Dir(dir.c_str());
    Log_Restart();
    return -1;
}

void Shell_Reset() {
    Log_Reset();
    Settings_Reset();
    Timers_Reset();
    Plat_Set_Module_Dir(nullptr);
}
