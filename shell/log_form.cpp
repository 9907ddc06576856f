#include "shell/log_form.h"

#include "shell/log.h"

void Log_Head_Add(const char* tag, const char* marker) {
    if (Program_Log_Form.marker_first)
        Log_Line_Add("%s %s %s", Time_Stamp(), marker, tag);
    else
        Log_Line_Add("%s %s %s", Time_Stamp(), tag, marker);
}

void Log_Head_Begin(const char* tag, const char* marker) {
    Log_Line_Begin();
    Log_Head_Add(tag, marker);
}

void Log_Channel_End(int channel) {
    if (Program_Log_Form.channel_number)
        Log_Line_Add(" (%d)\n", channel);
    else
        Log_Line_Add("\n");
}
