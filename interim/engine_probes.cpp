// Placeholder until the timing probes are built.
#include "engine/probes.h"
Timing_Probes_Record Timing_Probes = {};
void Timing_Reset() {}
void Timing_T0_Switch(bool) {}
void Timing_Event_Probe(const char*, const char*) {}
void Timing_T4_Start() {}
void Timing_T5_Stop() {}
void Timing_Summary() {}
