/*
 * Hands each line to the log writer and flushes it once complete, whether formatted in one call or
 * built between begin and end.
 */
#include "link/link_log.h"

#include <cstdarg>

#include "shell/log.h"
#include "shell/log_form.h"

void Link_Log(const char* tag, const char* marker, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Log_Form_Line_V(tag, marker, fmt, ap);
    va_end(ap);
    Log_Line_Flush();
}

void Link_Log_Begin(const char* tag, const char* marker) { Log_Head_Begin(tag, marker); }

void Link_Log_End() {
    Log_Line_Write();
    Log_Line_Flush();
}
