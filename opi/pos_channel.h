#pragma once
// The POS main connection's channel number for the writers' log lines and
// their "is the POS connected" test.
#if __has_include("channels/channels.h")
#include "channels/channels.h"
inline int Opi_Pos_Main() { return Pos_Main; }
#else
inline int Opi_Pos_Main() { return 0; }
#endif
