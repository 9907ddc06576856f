#pragma once
// Sending to the POS: one OPI frame per document, the failure answer with its
// close-or-idle rule, device requests on the device channel and texts for the
// cashier display.
#include <cstddef>

#include "engine/pos_request.h"

// The largest document Opi_Send frames: what every writer produces and the
// POS reader accepts. A longer one is refused whole (logged), never cut.
inline constexpr size_t Opi_Max_Xml = 16384;

// Frames the NUL-terminated XML (at most Opi_Max_Xml bytes) with its 4-byte
// length and writes it in one write on the channel; at POS log levels above 0
// the XML is logged with card track data masked. A longer document is not
// sent at all (logged, -1). Bytes written (length bytes included), 0 or -1
// when nothing could be sent.
int Opi_Send(int* channel_var, const char* xml);

// What follows an answer that carries no terminal result.
enum class Answer_Close : unsigned char {
    Keep,          // nothing: the connection stays as it is
    Rule,          // the close-or-t_OpiT4 rule (Pos_Answer_Close_Rule)
    Failure_Rule,  // the failure answer's: the service program's close rule;
                   // the legacy program never closes and starts t_OpiT4 only
                   // when the answer went out
};
// How the answer is written.
enum class Answer_Form : unsigned char {
    Full,   // the full answer (the short one when it does not fit); it ends
            // the request (Waiting_Request.waiting)
    Short,  // the short answer of an abort; it leaves Waiting_Request.waiting to
            // the caller, since the transaction the abort stopped may still
            // be owed its own result
};
// Every answer that carries no terminal result (a refusal, a local answer,
// a failure in place of the result, the short answer of an abort, the
// legacy "Busy" to a second connection) is written and sent here, nowhere
// else. With the channel open (Pos_Main unless another is given):
// overall_result and response_code go into Opi_Response (nullptr keeps what
// it holds), the answer is written in its form and sent on the channel;
// given in place of the terminal's result, the request is marked answered
// without it (Waiting_Request.answered_without_result), so a result that still comes is not
// sent; then `close` is applied. 0 when the channel is closed, -1 when the
// answer could not be written, else the Opi_Send result.
int Pos_Answer_Local(const char* overall_result, const char* response_code, Answer_Close close,
                     bool in_place_of_result = false, Answer_Form form = Answer_Form::Full,
                     int* channel_var = nullptr);
// An answer that belongs to another document than the request waiting on
// Pos_Main is written from the same record areas: Open_Request_Keep keeps
// that request's areas (Opi_Request, Opi_Response), its root names
// (Request_Root_Name, the record's RootName) and its waiting state
// (Waiting_Request.waiting), and Open_Request_Restore puts them back once the
// answer went out. One keeping at a time.
void Open_Request_Keep();
void Open_Request_Restore();
// Puts back only the areas and root names kept, and leaves the waiting state
// as it is now: the terminal transaction's result read in the areas of its
// own request has ended that request, whatever the areas held before.
void Open_Request_Restore_Areas();
// True between Open_Request_Keep and Open_Request_Restore: no other answer
// written aside may keep the areas now.
bool Open_Request_Is_Kept();
// The answer to the request just read on Pos_Main that does not become the
// request waiting there (refused while a terminal transaction is open): it
// carries overall_result and the refused request's own header, nothing of
// the request that waits, whose record, root and waiting state are put back
// afterwards. The close rule follows only when no request waits on this
// connection. 0 when Pos_Main is closed, else the Opi_Send result.
int Pos_Answer_Aside(const char* overall_result);
// Sends a device request on Pos_Device_A, opening it first when closed.
// 0 when the device channel cannot be opened, else the Opi_Send result.
int DevReq_Send(const char* xml);
// The failure answer: Pos_Answer_Local with overall_result and the failure
// answer's close rule. 0 when Pos_Main is closed, else the Opi_Send result.
int Opi_Response_Send(const char* overall_result);
// After an answer on Pos_Main: closes it (opi_res_close, after
// opi_close_delay ms) or starts t_OpiT4. Also the rule of the main loop's own
// answers.
void Pos_Answer_Close_Rule();
// Shows a text (lines separated by newlines, terminal code page) on the
// cashier display through a display DeviceRequest. 0 when nothing was sent,
// else the Opi_Send result.
int CashierDisplay_Output(const char* text);

// Back to the start-up state (tests).
void Pos_Send_Reset();
