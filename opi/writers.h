#pragma once
// The OPI answers: the full CardServiceResponse or ServiceResponse built from
// Opi_Response (with fall-backs to Opi_Request and Last_Response), the short
// answer to an abort, and the pieces the DeviceRequest writers share with
// them (declaration, header attributes).
//
// Every writer writes through a bounded Xml_Builder into a buffer given by
// the caller and never past it. A document that does not fit is not left
// cut: the writer returns -1 with an empty buffer and logs it once, and the
// caller falls back (Opi_Write_Answer sends the short answer instead of a
// full answer that does not fit; the short answer still carries
// OverallResult and ResponseCode).
//
// The shape follows the settings xml_opt, xml_delim (Xml_Indent), request_id,
// sequence_id, reference_number, currency, vantor, transaction_id,
// aid_parameter, expiry_date and response_comment.
#include <cstddef>
#include <cstdint>

#include "opi/opi_message.h"
#include "opi/xml_builder.h"

// The buffer every caller gives the writers.
inline constexpr size_t Opi_Out_Size = 16384;
// The most XML one OPI frame carries (8000 bytes, the 4 length bytes
// included): callers that must send the document in one frame give the
// writers this limit plus the terminator as size.
inline constexpr size_t Opi_Frame_Xml_Max = 7996;

// Numbers answers that carry no ReferenceNumber (reference_number bit 2):
// 1 at load, 1 to 9999, then 1 again.
extern uint32_t Opi_Reference_Counter;

// <?xml version="1.0" encoding="UTF-8"?>; returns the characters written.
int Xml_Write_Declaration(Xml_Builder* b);
// The header attributes of the root element and the '>' closing its start
// tag, for an answer (device_request 0) or a DeviceRequest (1). Completes
// Opi_Response in place with what it takes from the request.
void Xml_Write_Header_Attrs(Xml_Builder* b, int device_request);
// The Terminal element of an answer, at level 1.
void Xml_Write_Terminal(Xml_Builder* b);

// The full answer to the request in Opi_Request, written from Opi_Response
// into out (size bytes, the terminator included). Stores the root name in message->RootName and writes the one-line summary
// when Pos_Log_Brief is on. Returns the length, or -1 when the document does
// not fit (out empty, logged).
int Opi_Write_Response(Opi_Message_Record* message, char* out, size_t size = Opi_Out_Size);
// The reduced answer (root, header attributes, optional Terminal, Tender with
// one Authorisation). The caller stores overall_result in Opi_Response first
// and passes the same text; it is also kept in OriginalOverallResult.
// Returns the length, or -1 when it does not fit (out empty, logged).
int Opi_Write_Short_Response(char* out, const char* overall_result, size_t size = Opi_Out_Size);
// The full answer, or the short answer when the full one does not fit in
// size bytes. Returns the length, or -1 when not even the short one fits.
int Opi_Write_Answer(Opi_Message_Record* message, char* out, size_t size = Opi_Out_Size);

// Writer state back to load (tests).
void Opi_Writers_Reset();

// ---- Shared with the DeviceRequest writers ----

// The current local time in "%Y-%m-%dT%H:%M:%S".
void Opi_Time_Now(char* out, size_t cap);
// Logs a document that did not fit ("what" names it).
void Opi_Log_Too_Long(const char* what, size_t size);
// Closes a response document: "</root>" at level 0 and the level-0 break after
// it, then Xml_Finish. The length, or -1 (logged with Opi_Log_Too_Long) when
// the document did not fit size.
int Opi_Close_Response(Xml_Builder* b, const char* root, size_t size);
