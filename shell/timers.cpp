/*
 * Keeps the timers as plain global stamps in monotonic seconds, so starting one twice simply
 * restarts it from now.
 */
#include "shell/timers.h"

#include <initializer_list>

#include "platform/clock.h"

int64_t t_KeepAlive;
int64_t t_AckNak;
int64_t t_TrnReq;
int64_t t_EftT0;
int64_t t_EftT1;
int64_t t_EftT2;
int64_t t_OpiT0;
int64_t t_OpiT1;
int64_t t_OpiT2;
int64_t t_OpiT3D;
int64_t t_OpiT3M;
int64_t t_OpiT3T;
int64_t t_OpiT4;
int64_t t_PmgPreOpen;
int64_t t_PmgT4;
int64_t t_NoMessage;
int64_t t_Reversal;
int64_t t_AbortAnswer;

void Timer_Start(int64_t& timer) { timer = Plat_Mono_Seconds(); }

void Timers_Reset() {
    // Hand-kept list: a timer defined above but left out here would carry its old stamp through a
    // reset.
    for (int64_t* t : {&t_KeepAlive, &t_AckNak, &t_TrnReq, &t_EftT0, &t_EftT1, &t_EftT2, &t_OpiT0, &t_OpiT1,
                       &t_OpiT2, &t_OpiT3D, &t_OpiT3M, &t_OpiT3T, &t_OpiT4, &t_PmgPreOpen, &t_PmgT4, &t_NoMessage,
                       &t_Reversal, &t_AbortAnswer})
        *t = 0;
}
