#include "link/link_log.h"

#include <cstdarg>

#include "channels/channels.h"
#include "legacy/variant.h"

void Link_Log(const char* tag, const char* marker, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Channel_Log_V(tag, marker, fmt, ap);
    va_end(ap);
    if constexpr (Is_Legacy) Log_Flush();
}

void Link_Log_Begin(const char* tag, const char* marker) { Channel_Log_Begin(tag, marker); }

void Link_Log_End() {
    Log_Line_Write();
    if constexpr (Is_Legacy) Log_Flush();
}
