#pragma once
// The legacy program's own GetLastTransaction answer and its query of the
// terminal's last message.
#include <cstddef>

#include "opi/opi_message.h"
#include "opi/writers.h"

// Writes the legacy GetLastTransaction answer from the record's response area
// into out (size bytes, terminator included) with the given OverallResult
// (stored in the area; an empty one leaves the area's, "Failure" when that is
// empty too). Every value is escaped once as it is written. The length, or
// -1 when the document does not fit (out empty, logged).
int Opi_Write_Last_Transaction(Opi_Message_Record* record, char* out, const char* overall_result,
                               size_t size = Opi_Out_Size);
// Asks the terminal for its last message. The type byte of the answer
// (acknowledged); 0 when the terminal is not connected; the MsgSend or
// MsgRead result when that is 0 or less; 0 when the terminal refused it (its
// CAN waits for the main loop). An EVENT_REQ, or a TRN_RES whose
// code is not the query's "sL", arriving instead is not the answer: it is
// kept in the one-frame slot for the main loop, unacknowledged, and the
// result is 0. Only the legacy program asks (0 elsewhere).
int GetLastMessage();
