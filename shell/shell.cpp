/*
 * Chains the log, settings and timer resets, then passes a null module directory.
 */
#include "shell/shell.h"

#include "platform/paths.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/timers.h"

void Shell_Reset() {
    Log_Reset();
    Settings_Reset();
    Timers_Reset();
    Plat_Set_Module_Dir(nullptr);
}
