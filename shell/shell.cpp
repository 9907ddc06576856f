#include "shell/shell.h"

#include "platform/process.h"
#include "platform/paths.h"
#include "shell/config.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/timers.h"

int Shell_Start() {
    Plat_Process_Init();
    // The configuration opens the log; without a configuration file the log
    // is opened with its default path, as the main loop's first pass would.
    if (Read_Config() == 0) Log_Restart();
    return -1;
}

void Shell_Reset() {
    Log_Reset();
    Settings_Reset();
    Timers_Reset();
    Plat_Set_Module_Dir(nullptr);
}
