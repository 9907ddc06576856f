#include "link/link_log.h"

#include <cstdarg>
#include <cstdio>

#include "legacy/variant.h"

namespace {

void Write_Prefix(const char* tag, const char* marker) {
    if constexpr (Is_Legacy)
        Log_Line_Add("%s %s %s", Time_Stamp(), marker, tag);
    else
        Log_Line_Add("%s %s %s", Time_Stamp(), tag, marker);
}

}  // namespace

void Link_Log(const char* tag, const char* marker, const char* fmt, ...) {
    char rest[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(rest, sizeof rest, fmt, ap);
    va_end(ap);
    if constexpr (Is_Legacy)
        Log_Printf("%s %s %s %s", Time_Stamp(), marker, tag, rest);
    else
        Log_Printf("%s %s %s %s", Time_Stamp(), tag, marker, rest);
    if constexpr (Is_Legacy) Log_Flush();
}

void Link_Log_Begin(const char* tag, const char* marker) {
    Log_Line_Begin();
    Write_Prefix(tag, marker);
}

void Link_Log_End() {
    Log_Line_Write();
    if constexpr (Is_Legacy) Log_Flush();
}
