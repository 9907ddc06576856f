#pragma once
// The timer stamps: monotonic seconds (Plat_Mono_Seconds), 0 = stopped.
// The link and the engine start and stop them; the main loop tests them.
#include <cstdint>

extern int64_t t_KeepAlive;
extern int64_t t_AckNak;
extern int64_t t_TrnReq;
extern int64_t t_EftT0;
extern int64_t t_EftT1;
extern int64_t t_EftT2;
extern int64_t t_OpiT0;
extern int64_t t_OpiT1;
extern int64_t t_OpiT2;
extern int64_t t_OpiT3D;
extern int64_t t_OpiT3M;
extern int64_t t_OpiT3T;
extern int64_t t_OpiT4;
extern int64_t t_PmgPreOpen;
extern int64_t t_PmgT4;
extern int64_t t_NoMessage;
// The result of an automatic reversal that went out (engine/pre_requests.h).
extern int64_t t_Reversal;
// The terminal's answer to an abort sent for a POS AbortRequest
// (engine/pre_requests.h, Abort_Answer_Missing).
extern int64_t t_AbortAnswer;

// Starts a timer (stores now) or stops it (stores 0).
void Timer_Start(int64_t& timer);
inline void Timer_Stop(int64_t& timer) { timer = 0; }

void Timers_Reset();
