#pragma once
// Device dialogs, the common part: the dispatch of the terminal's EVENT_REQ
// frames to the dialogs, the routing of the POS's DeviceResponses back to
// them, and the steps every dialog shares (opening and closing the device
// channel, the event ACK, the EVENT_RES answer, SequenceID, the log line).
#include <cstddef>
#include <cstdint>

#include "link/frame.h"
#include "opi/opi_message.h"

// Handles one EVENT_REQ from Eft_Link: empties the device request and
// response areas and runs the dialog of the event's kind (field e). The
// dialog's result; -1 for an unknown kind or a missing field e.
int Event_Req_Dispatch(const Dravik_Msg* msg);

// Routes the DeviceResponse now in Opi_Device_Response, read on the given
// channel variable (&Pos_Main or &Pos_Device_A), to the dialog it answers.
// A response for which no dialog of its kind is waiting is logged and not
// forwarded to the terminal. The handler's result, else 0.
int DeviceRes(int* channel_var);

// A DeviceResponse whose document broke after its root. What it said before
// it broke is judged as a whole answer's would be: its targets route it, and
// its RequestID and SequenceID must not name another request; when no target
// routes it, its root's RequestType must be that of the waiting dialog's
// request. The dialog it answers ends by its own failure rule, as on a failed
// response (OverallResult "Failure"); one that names another request or a
// dialog that does not wait is logged and ignored, and the dialogs wait on.
// One whose root names nothing ends the first dialog that waits. What it
// captured is dropped either way. The handler's result, else 0.
int DeviceRes_Failed(int* channel_var);
// The keep-alive Event to the POS ("Keep Alive"). The send result, -1 when the
// device channel cannot be opened.
int DevReq_Event(const char* event_type);

// ---- Steps the dialogs share ----

// The dialogs, for the pauses and rules that differ between them and for the
// pending flags.
enum Dialog_Kind : int32_t {
    DIALOG_DISPLAY = 0,
    DIALOG_MENU,
    DIALOG_PRINT,
    DIALOG_CUSTOMER,  // customer recognition
    DIALOG_POLLING,
    DIALOG_EVENT,     // the keep-alive Event
    DIALOG_KINDS,
};

// A dialog has sent its DeviceRequest and waits for the POS's answer. Set by
// the dialog when its request went out (Dialog_Wait_Begin), cleared by its
// response handler (and by the expiry or the loss of the POS that answers the
// terminal instead), cleared for a kind when a new EVENT_REQ of that kind
// comes, and for every kind when a new request starts or the transaction
// ends.
extern bool Dialog_Pending[DIALOG_KINDS];
// A dialog's request went out: it waits for the POS's answer. The request's
// RequestID, its SequenceID and, for a print, its printer (from
// Opi_Device_Request) are kept: only a DeviceResponse that answers this
// request ends the wait.
void Dialog_Wait_Begin(Dialog_Kind kind);
// What a DeviceRequest or its answer names: RequestID, SequenceID and device
// target ("" where it names none).
struct Device_Names {
    const char* Request;
    const char* Sequence;
    const char* Target;
};
// A DeviceResponse answers the request sent unless its RequestID or its
// SequenceID names another request (both name one and they differ), or,
// without SequenceIDs, it names a printer that still owes the answer of a
// print given up without it (got_printer_owes) and not the printer of the
// request sent. The device target is otherwise no test (a POS may answer a
// print for "PrinterReceipt" as "Printer"), nor is the WorkstationID.
bool Device_Response_Answers(const Device_Names& sent, const Device_Names& got, bool got_printer_owes);
// Clears every pending flag: the start of a new request and the end of the
// transaction call it.
void Dialog_Pending_Clear();

// The POS can no longer answer: the device connection closed or failed, or
// the POS main connection was lost (`what` names which, `channel` its
// number). Every dialog that still waits for its DeviceResponse ends now by
// its own failure rule, each with a line: the display its ACK when it is
// still owed, the menu its fallback key, the print -1, customer recognition
// its answer, polling "no input". The number of dialogs ended.
int Dialogs_Pos_Lost(const char* what, int channel);

// A dialog belongs to the terminal connection its event came on: every
// dialog still waiting whose terminal connection is no longer the one open
// on Eft_Link (closed, or replaced by a new one) ends now, unanswered and
// with a line; its answer timer stops and a display's ACK is no longer owed.
// An answer that still comes is logged as not awaited and goes to no
// terminal. The main loop calls it wherever the terminal link may have
// changed. The number of dialogs ended.
int Dialogs_Terminal_Check();

// A dialog (not the keep-alive Event) waits for its answer on the device
// connection open now, the one its request went on.
bool Dialog_Waits_On_Device();

// Opens Pos_Device_A for a dialog: the reopen rule under dev_reopen with the
// dialog's pauses, then the connect to the POS (5000 ms socket time-outs).
// Sets Device_Failed on failure and clears it on success (the polling dialog
// leaves it alone). True when the device channel is open.
bool Device_Channel_Open(Dialog_Kind kind);
// Closes Pos_Device_A after a dialog's request when the dialog's close rule
// holds (sent: the request went out), with its pauses.
void Device_Channel_Close_After_Request(Dialog_Kind kind, bool sent);

// A dialog other than `kind` (DIALOG_KINDS: any) waits for its answer; the
// keep-alive Event, whose answer nobody waits for, does not count.
bool Dialog_Waits_Other_Than(Dialog_Kind kind);
// Closes Pos_Device_A after the answer to `answered` (DIALOG_KINDS: after a
// response whatever it answered) under dev_res_close, after the pause when
// one is given; never while another dialog still waits for its answer on
// it: that dialog's own answer closes it.
void Device_Channel_Close_After_Response(Dialog_Kind answered, const int32_t* pause = nullptr,
                                         const char* label = nullptr);

// Next SequenceID under sequence_id (1..999); Opi_Device_Request's SequenceID
// is filled by the caller with it.
uint16_t Sequence_Next();

// The event ACK: pause ack_delay ms ("Ack"), then Send_Ack on Eft_Link; with
// with_t2 it also starts t_EftT2 (timeout_eft_t2 > 0). The Send_Ack result.
int Event_Ack(bool with_t2);

// How an EVENT_RES goes out.
enum class Event_Res_Mode { Send_Wait, Write_Once };
// Builds and sends an EVENT_RES on Eft_Link: ESC 'e' kind, then `fields` as
// given (already in ESC-letter-value form, may be empty), then, when `code`
// is not null, ESC 'u' and the code. With `pause` it first pauses
// dev_res_delay ms ("DevRes"). Send_Wait uses MsgSend, Write_Once MsgWrite.
// 0 without sending when Eft_Link is closed, else the send result.
int Event_Res_Send(char kind, const char* fields, const char* code, bool pause, Event_Res_Mode mode);

// The terminal-side summary line of a dialog (under Eft_Log_Brief): begins
// "%s %s -> %s" (stamp, "EFT", name) in Log_Line_Buf; the dialog adds its
// fragments and writes the line.
void Dialog_Log_Begin(const char* name);
// Adds a fragment to the summary line (only under Eft_Log_Brief).
void Dialog_Brief(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Ends the summary line with a reason and the terminal's channel number.
void Dialog_Brief_End(const char* reason);

// Starts a multi-piece line in Log_Line_Buf: time stamp, then tag and marker
// in the program's order ("POS <-"; the legacy program writes "<- POS"), then
// " " and the text when the text is not empty.
void Dialog_Line_Begin(const char* tag, const char* marker, const char* text);

// ---- The tables behind the two dispatchers ----

// What an EVENT_REQ does to the terminal's T1 timer before its dialog runs.
enum class Eft_T1_Rule { Stop, Restart, Restart_With_Opi_T1 };
// One kind of EVENT_REQ: its letter, the dialog that handles it (message data
// and length), the timer rule, and the dialog whose pending flag it clears
// (DIALOG_KINDS: none).
struct Event_Req_Row {
    char Kind;
    int (*Handler)(const char* data, size_t length);
    Eft_T1_Rule T1;
    Dialog_Kind Dialog;
};
// The row of a kind in this program's table; null for a kind it does not
// know (the legacy program has no kind C).
const Event_Req_Row* Event_Req_Row_Of(char kind);

// The dialog a DeviceResponse belongs to by the routing rules, first match:
// DIALOG_CUSTOMER, DIALOG_PRINT, DIALOG_MENU, DIALOG_DISPLAY, DIALOG_POLLING,
// DIALOG_EVENT (a response to the keep-alive Event), DIALOG_KINDS for none.
Dialog_Kind DeviceRes_Route(const Opi_Device_Response_Area& response);

// ---- Gateway pre-open on display event 2 ----

// The display event is terminal event 2: its EventType's number after the
// first two characters is 2 ("ET02"), or the ET02 setting is not empty and
// the text contains it.
bool Display_Is_Event_2(const char* event_type, const char* text);
// Opens the gateway connection early while Pmg_Link is closed and Eft_Link
// open, unless a failed open blocks it under pmg_auto_can. Starts
// t_PmgPreOpen on success, sets Pmg_Open_Failed on failure under
// pmg_auto_can. True when the gateway connection was opened.
bool Pmg_Pre_Open();

// Back to the start-up state (tests).
void Dialogs_Reset();
