#include "link/link_log.h"

#include <cstdarg>

#include "channels/channels.h"
#include "legacy/variant.h"
#include "shell/log.h"
#include "shell/log_form.h"

void Link_Log(const char* tag, const char* marker, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Channel_Log_V(tag, marker, fmt, ap);
    va_end(ap);
    if (Program_Log_Form.flush_each_line) Log_Flush();
}

void Link_Log_Begin(const char* tag, const char* marker) { Channel_Log_Begin(tag, marker); }

void Link_Log_End() {
    Log_Line_Write();
    if (Program_Log_Form.flush_each_line) Log_Flush();
}
