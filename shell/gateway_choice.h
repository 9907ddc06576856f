#pragma once
// Which configured gateway server is tried next: drawn when the configuration
// is loaded, moved on by the gateway connection after a failure. Runtime
// state, not a setting.
extern int Pmg_Server_Index;
