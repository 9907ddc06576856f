#pragma once
// Process-wide set-up done once at program start: SIGPIPE is ignored (a peer
// that closes its socket must give a write error, not end the service).
void Plat_Process_Init();
