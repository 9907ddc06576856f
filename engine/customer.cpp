/*
 * Relays three kinds of terminal event and answers them: customer recognition and input polling go
 * to the POS as a DeviceRequest, PreFinish is decided here from current state. A request that goes
 * out sets its Dialog_Pending flag through Dialog_Wait_Begin, and the terminal gets its EVENT_RES
 * when the matching response handler runs or when the POS is lost. A request that cannot go out is
 * answered at once. The event data travels through the shared Opi_Device_Request area, which the
 * dispatcher clears before it calls a handler.
 */
#include "engine/customer.h"

#include <cstring>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "engine/dialogs.h"
#include "engine/display.h"
#include "engine/pos_send.h"
#include "engine/probes.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "link/fields.h"
#include "opi/device_writers.h"
#include "opi/opi_message.h"
#include "shell/helpers.h"
#include "shell/log.h"
#include "shell/log_form.h"
#include "shell/settings.h"
#include "shell/timers.h"

namespace {

Text<Dravik_Max_Data + 7> Event_Field;
Text<Dravik_Max_Data + 7> Plus_Field;
char Customer_Xml[Opi_Out_Size + 1];

// After an answer made from a DeviceResponse: t_NoMessage, and t_EftT2
// when the answer went out while the POS is connected.
void Timers_After_Answer(int result) {
    // Starts even when the answer could not be sent; only t_EftT2 depends on the result.
    if (MAX_TIME_NO_MESSAGE > 0) Timer_Start(t_NoMessage);
    // A t_EftT2 that already runs keeps its start time, because non-zero means running.
    if (result > 0 && Pos_Main != 0 && timeout_eft_t2 > 0 && t_EftT2 == 0) Timer_Start(t_EftT2);
}

// Reads the event into Opi_Device_Request and logs it (Eft_Log_Brief).
void Read_Customer_Event(const char* data, size_t length) {
    Opi_Device_Request_Area& d = Opi_Device_Request;
    if (Eft_Log_Brief) {
        Log_Line_Begin();
        Log_Line_Add("%s %s -> %s ", Time_Stamp(), "EFT", "CustomerRecognitionEvent");
    }
    // Set before any field is read, so an event without field e still gives a request with a type.
    d.RequestType = "CustomerRecognitionEvent";
    if (Field_Get(data, length, 'e', Event_Field, true) > 0) {
        const char* e = Event_Field.c_str();
        const size_t e_len = Event_Field.size();
        SubField_Get_N(e, e_len, 'E', d.EventType, 61, true);
        if (Eft_Log_Brief && !disp_log) Log_Line_Add("|e.E%s", d.EventType.c_str());
        Text<250> text;
        SubField_Get_N(e, e_len, 'L', text, 250, false);
        if (disp_log)
            Log_Text_Inline(text.c_str());
        else if (Eft_Log_Brief)
            Log_Line_Add(".L%s", text.c_str());
        // The time-out has a slot of 10 characters; a longer one is cut
        // there (the cut is logged by the extractor).
        d.Timeout.clear();
        SubField_Get_N(e, e_len, 'o', d.Timeout, 10, true);
        if (Eft_Log_Brief) Log_Line_Add(".o%s", d.Timeout.c_str());
    }
    // The JSON comes in a field of its own, +, not within e; without it d.JSON stays empty, as the
    // dispatcher left it.
    if (Field_Get(data, length, '+', Plus_Field, true) > 0) {
        SubField_Get_N(Plus_Field.c_str(), Plus_Field.size(), 'J', d.JSON, Opi_Json, true);
        if (Eft_Log_Brief) Log_Line_Add("|+.J%s", d.JSON.c_str());
    }
    if (Eft_Log_Brief) {
        Log_Line_Add("%s (%d)\n", "", Eft_Link);
        Log_Line_Write();
    }
}

}  // namespace

int CustomerRecognition_Req(const char* data, size_t length) {
    Dialog_Pending[DIALOG_CUSTOMER] = false;
    Read_Customer_Event(data, length);
    // The ACK goes out before any device work, since opening the device channel can block on the
    // connect and its pauses.
    Event_Ack(false);
    if (scan >= 3) Timing_T0_Switch(true);
    Timing_T5_Stop();
    Opi_Device_Request_Area& d = Opi_Device_Request;
    // Must be set before Dialog_Wait_Begin, which copies it to match the answer. Numbers run from
    // 1 to 999, then start again at 1.
    if (sequence_id) d.SequenceID.format("%u", Sequence_Next());
    const int written = DevReq_Write_Private_Data(Customer_Xml, sizeof Customer_Xml);
    if (Pos_Main == 0) {
        Log_Printf("%s %s == ERROR: CHANNEL IS CLOSED (%d)\n", Time_Stamp(), "POS", Pos_Main);
        CustomerRecognition_Res();
        return 0;
    }
    // The terminal waits for its answer: when the request cannot go out it
    // gets it at once, never later.
    if (!Device_Channel_Open(DIALOG_CUSTOMER) || written < 0) {
        if (written < 0) Log_Printf("%s %s -- ERROR %s\n", Time_Stamp(), "POS", "CUSTOMER REQUEST TOO LONG, NOT SENT");
        CustomerRecognition_Res();
        return written < 0 ? written : 0;
    }
    if (Pos_Log_Brief) {
        Log_Line_Begin();
        Log_Line_Add("%s %s <- %s", Time_Stamp(), "POS", d.RequestType.c_str());
        if (sequence_id) Log_Line_Add(" SequenceID=%s", d.SequenceID.c_str());
        if (!d.JSON.empty()) Log_Line_Add(" %s", d.JSON.c_str());
        Log_Line_Add("%s (%d)\n", "", Pos_Device_A);
        Log_Line_Write();
    }
    const int sent = DevReq_Send(Customer_Xml);
    // The wait must begin before the close below: Dialog_Wait_Begin records which device
    // connection the request went out on, and the close may end that connection.
    if (sent > 0)
        Dialog_Wait_Begin(DIALOG_CUSTOMER);
    else
        CustomerRecognition_Res();
    // With dev_req_close set this closes even after a failed send, but not while another dialog
    // still waits for its answer.
    Device_Channel_Close_After_Request(DIALOG_CUSTOMER, sent > 0);
    return sent;
}

// The answer has no code field: its text is just ESC, "eC". The terminal therefore sees the same
// message whether the POS answered, failed or was lost.
int CustomerRecognition_Res() {
    if (Eft_Link == 0) return 0;
    if (Eft_Log_Brief) Log_Printf("%s %s <- %s |eC\n", Time_Stamp(), "EFT", "CustomerRecognitionEvent");
    return Event_Res_Send('C', "", nullptr, true, Event_Res_Mode::Write_Once);
}

int DevRes_CustomerRecognition(int* channel_var) {
    const int channel = channel_var != nullptr ? *channel_var : 0;
    const Opi_Device_Response_Area& r = Opi_Device_Response;
    // DeviceRes calls this with the flag still set, and clearing it earlier would turn every valid
    // answer into "NOTHING WAITING".
    if (!Dialog_Pending[DIALOG_CUSTOMER]) {
        Log_Printf("%s %s -> %s %s - NOTHING WAITING (%d)\n", Time_Stamp(), "POS", "DeviceRes", r.RequestType.c_str(),
                   channel);
        return 0;
    }
    Dialog_Pending[DIALOG_CUSTOMER] = false;
    if (timeout_opi_t2 > 0) Timer_Start(t_OpiT2);
    if (Pos_Log_Brief) {
        Log_Line_Begin();
        Log_Line_Add("%s %s ->", Time_Stamp(), "POS");
        if (!r.RequestType.empty()) Log_Line_Add(" %s", r.RequestType.c_str());
        if (sequence_id && !r.SequenceID.empty()) Log_Line_Add(" SequenceID=%s", r.SequenceID.c_str());
        if (!r.OverallResult.empty()) Log_Line_Add(" %s", r.OverallResult.c_str());
        Log_Line_Add("%s (%d)\n", "", channel);
        Log_Line_Write();
    }
    if (scan >= 3) Timing_T0_Switch(false);
    Device_Channel_Close_After_Response(DIALOG_CUSTOMER);
    // OverallResult is logged above but does not change what the terminal receives.
    const int result = CustomerRecognition_Res();
    Timers_After_Answer(result);
    return result;
}

namespace {

// Polling answered without the POS: 1, "no input in progress".
int Pooling_Answer_Not_Busy() {
    Log_Form_Line("EFT", "<-", "Pooling Res #1\n");
    return Event_Res_Send('P', "", "1", false, Event_Res_Mode::Send_Wait);
}

}  // namespace

int Event_Pooling() {
    Dialog_Pending[DIALOG_POLLING] = false;
    Channel_Log("EFT", "->", "Event Pooling\n");
    Event_Ack(false);
    int sent = 0;
    if (Pos_Main != 0 && Device_Channel_Open(DIALOG_POLLING)) {
        if (Pos_Log_Brief) Channel_Log(Channel_Tag(Pos_Device_A), "<-", "Pooling Req\n");
        char xml[1024];
        // A writer result of 0 or less leaves sent at 0, so a request that could not be built
        // takes the same path as a failed send.
        if (DevReq_Write_Input_In_Progress(xml, sizeof xml) > 0) sent = DevReq_Send(xml);
        if (sent > 0) {
            Dialog_Wait_Begin(DIALOG_POLLING);
            // The terminal has only its ACK so far; Pooling_Res or Pooling_Lost sends the real
            // answer later. No timer in the route table limits this wait.
            return sent;
        }
        Log_Printf("%s %s -- ERROR %s\n", Time_Stamp(), Channel_Tag(Pos_Device_A), "ERROR SENT TO DEVICE");
    }
    // Reached when the POS is closed, the channel does not open, or the request is not built or
    // sent. The terminal gets ESC "eP" ESC "u1".
    Pooling_Answer_Not_Busy();
    return sent;
}

int Pooling_Res(int* channel_var) {
    const int channel = channel_var != nullptr ? *channel_var : 0;
    const Opi_Device_Response_Area& r = Opi_Device_Response;
    Log_Printf("%s %s -> Pooling Res, EventResult=%s (%d)\n", Time_Stamp(), Channel_Tag(channel), r.EventResult.c_str(),
               channel);
    if (!Dialog_Pending[DIALOG_POLLING]) return 0;
    Dialog_Pending[DIALOG_POLLING] = false;
    // The code is inverted: 0 means input is in progress, 1 means it is not. "True" gives 0;
    // "False", "TRUE" or an empty result gives 1. A broken response has its area cleared by
    // DeviceRes_Failed, so it also gives 1.
    const int code = strstr(r.EventResult.c_str(), "True") != nullptr || strstr(r.EventResult.c_str(), "true") != nullptr
                         ? 0
                         : 1;
    Device_Channel_Close_After_Response(DIALOG_POLLING);
    Log_Printf("%s %s <- %s #%d (%d)\n", Time_Stamp(), "EFT", "MenuRes", code, Eft_Link);
    const int result = Event_Res_Send('P', "", code == 0 ? "0" : "1", false, Event_Res_Mode::Send_Wait);
    Timers_After_Answer(result);
    return result;
}

// Called by Dialogs_Pos_Lost through the route table. Unlike the normal response path, it starts
// no timers after the answer.
int CustomerRecognition_Lost() {
    Dialog_Pending[DIALOG_CUSTOMER] = false;
    return CustomerRecognition_Res();
}

int Pooling_Lost() {
    Dialog_Pending[DIALOG_POLLING] = false;
    return Pooling_Answer_Not_Busy();
}

// The PreFinish code and its reason, from the transaction's state.
int PreFinish() {
    if (Eft_Log_Brief) Log_Form_Channel_Line("EFT", "->", Eft_Link, "%s Req", "PreFinish");
    Event_Ack(false);
    int code = 0;
    const char* reason = "";
    // Both branches yield -1 under the same conditions and differ only in the logged reason. With
    // Pos_Main 0 and no device failure, the legacy branch ends on ", ABORT !" because its second
    // test also covers a closed POS, while the other logs ", POS IS CLOSED !".
    if constexpr (Is_Legacy) {
        // The last reason that applies stays.
        if (Pos_Main == 0) code = -1, reason = ", POS IS CLOSED !";
        if (Pos_Main == 0 || Waiting_Request.connection_lost) code = -1, reason = ", ABORT !";
        if (Device_Failed) code = -1, reason = ", DEVICE ABORT !";
    } else {
        // Here the first match wins, so a closed POS hides a device failure, and a device failure
        // hides a lost connection.
        if (Pos_Main == 0)
            code = -1, reason = ", POS IS CLOSED !";
        else if (Device_Failed)
            code = -1, reason = ", DEVICE ABORT !";
        else if (Waiting_Request.connection_lost)
            code = -1, reason = ", ABORT !";
    }
    if (Eft_Log_Brief) Log_Form_Channel_Line("EFT", "<-", Eft_Link, "%s Res #%d%s", "PreFinish", code, reason);
    // The reason stays in the log; the terminal receives only 0 or -1.
    return Event_Res_Send('Q', "", code == 0 ? "0" : "-1", false, Event_Res_Mode::Send_Wait);
}

// Clears only this module's buffers; the waiting flags are reset by Dialogs_Reset.
void Customer_Reset() {
    Event_Field.clear();
    Plus_Field.clear();
    Customer_Xml[0] = '\0';
}
