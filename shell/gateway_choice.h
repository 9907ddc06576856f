#pragma once
// Which configured gateway server is tried next: drawn when the configuration
// is loaded, moved on by the gateway connection after a failure. Runtime
// state, not a setting.
extern int Pmg_Server_Index;

// A server the gateway connection can use: counted, with an address and a
// port. A server of the service whose port is missing or was refused is not
// configured, so the draw and the failover pass it by; the legacy program's
// servers always have both.
bool Pmg_Server_Usable(int i);
// How many servers are usable.
int Pmg_Usable_Count();
// The usable server after i in turn (i itself when it is the only one; -1
// starts at server 0), or -1 when none is usable.
int Pmg_Usable_After(int i);
