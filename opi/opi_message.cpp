/*
 * Defines the static storage for the message record and two whole-area copies outside it, and
 * empties them by zeroing bytes.
 */
#include "opi/opi_message.h"

#include <cstring>

#include "opi/opi_parser.h"

Opi_Message_Record Opi_Message;
// These references alias the record's own areas, so zeroing Opi_Message empties them too.
Opi_Request_Area& Opi_Request = Opi_Message.Opi_Request;
Opi_Response_Area& Opi_Response = Opi_Message.Opi_Response;
Opi_Device_Request_Area& Opi_Device_Request = Opi_Message.Opi_Device_Request;
Opi_Device_Response_Area& Opi_Device_Response = Opi_Message.Opi_Device_Response;

Opi_Request_Area Saved_Request;
Opi_Response_Area Last_Response;

// The areas are plain arrays of characters: zero bytes are empty slots.
void Opi_Area_Clear(Opi_Request_Area& area) { memset(static_cast<void*>(&area), 0, sizeof area); }
void Opi_Area_Clear(Opi_Response_Area& area) { memset(static_cast<void*>(&area), 0, sizeof area); }
void Opi_Area_Clear(Opi_Device_Request_Area& area) { memset(static_cast<void*>(&area), 0, sizeof area); }
void Opi_Area_Clear(Opi_Device_Response_Area& area) { memset(static_cast<void*>(&area), 0, sizeof area); }

void Opi_Reset() {
    // Must precede the memset, which would wipe the Parser pointers and leak the parsers.
    Opi_Parser_Free(Opi_Message);
    memset(static_cast<void*>(&Opi_Message), 0, sizeof Opi_Message);
    // Zero bytes would read as OPI_KIND_REQUEST, so each stream needs -1 to mean no root yet.
    for (Opi_Stream_State& s : Opi_Message.Stream) s.Kind = -1;
    Opi_Area_Clear(Saved_Request);
    Opi_Area_Clear(Last_Response);
}
