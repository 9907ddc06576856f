// Entry point of both programs; the variant is chosen at build time.
#include "legacy/variant.h"
#include "shell/log.h"
#include "shell/shell.h"

int main() {
    int rc = Shell_Start();
    if (rc >= 0) return rc;
    if constexpr (Is_Legacy)
        Log_Printf("%s -- %s Zanther started\n", Time_Stamp(), "SYS");
    else
        Log_Printf("%s --- -- Zanther started\n", Time_Stamp());
    // The main loop and the service host come with the runtime shell's start-up;
    // until then the program writes its log header and ends.
    if constexpr (Is_Legacy)
        Log_Printf("----- Exiting Zanther -----\n");
    Log_Flush();
    Log_Close();
    return 0;
}
