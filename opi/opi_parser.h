#pragma once
// OPI input: the framing of OPI messages on the POS connections and the
// parse of each whole message into the areas of Opi_Message.
//
// Opi_Frame: a 4-byte big-endian length N (the length bytes not counted),
// then N bytes of one UTF-8 XML document, nothing between frames. A length of
// 0 is skipped, one above Opi_Length_Warn is logged and read all the same, and
// one above Opi_Length_Max is refused: the caller closes the connection (a
// client sending XML without the prefix must not wedge the connection).
//
// Each POS stream (main connection, device channel) has its own framing and
// parse state in Opi_Message.Stream[] and its own buffer of Opi_Length_Max
// bytes; the four record areas are shared. A message's bytes are gathered in
// its stream's buffer as they come, and only when its last byte is in is the
// whole document parsed, in one go, into the record: nothing of a document
// still arriving is in the record or the log, and a document that never ends
// (its stream reset, its connection closed or replaced) leaves nothing. The
// main loop resets a stream's state with Opi_Parser_Reset whenever that
// channel closes or another connection's bytes come on it, and calls
// Opi_Parser_Init when a POS main connection is accepted, whether none was
// open or it replaces one.
//
// Elements are copied into slots by the capture rules:
//  - a capturing element's text goes into its slot; a repeated element adds
//    one line per element (a newline is put between them);
//  - a piece of text that does not fit leaves the slot as it was at the
//    element's start (the rest of that element's text is dropped too) and
//    "NOT ENOUGHT SPACE" is logged once for the element;
//  - attribute values are copied when their element starts, cut at the slot's
//    capacity on a UTF-8 character boundary (logged);
//  - a document with a DOCTYPE is refused (a parse failure).
#include <cstddef>
#include <cstdint>

#include "opi/opi_message.h"

inline constexpr uint32_t Opi_Length_Warn = 16384;   // logged above this
inline constexpr uint32_t Opi_Length_Max = 1048576;  // connection closed above this

// What one Opi_Parse_Input call found.
struct Opi_Input_Status {
    // The current message ended within the bytes taken: the whole document
    // was parsed into Opi_Message and goes to the engine.
    bool Complete;
    // The finished document was well formed (meaningful with Complete).
    bool Parsed;
    // One of the four roots was recognised in the finished document; only then
    // do MessageKind and RootName describe it.
    bool Root_Seen;
    // The announced length is above Opi_Length_Max: the caller closes the
    // connection and drops the rest of the read.
    bool Close;
};

// Creates the parsers (the first time), empties the whole record but the
// parsers and resets the main stream; the device stream keeps its framing and
// parse state (its own channel's events reset it). Returns 0, or -1 when no
// parser can be had (logged; the record is left as it was).
int Opi_Parser_Init(Opi_Message_Record& record);

// Prepares the stream for the next message: parser reset, framing state and
// depth back to 0. The areas, MessageKind and RootName stay. Called at the end
// of each message and by the main loop when the stream's channel opens,
// closes or is replaced (a half-read message is dropped). Returns 0.
int Opi_Parser_Reset(Opi_Message_Record& record, Opi_Stream stream);

// Takes bytes of one read from a POS stream, only up to the end of the
// current message, and returns how many it took (at most length). When the
// result is less than length the caller handles a complete document and calls
// again with the rest. A document is fit to be handled as a request or answer
// only when Complete, Parsed and Root_Seen are all set; a complete document
// lacking Parsed or Root_Seen is a parsing error and never the previous
// document. With Close set the whole read counts as taken.
size_t Opi_Parse_Input(Opi_Message_Record& record, Opi_Stream stream, const char* chunk, size_t length,
                       Opi_Input_Status& status);

// Drops the stream's last complete document: puts back the area that its
// root emptied and filled, and the record's MessageKind and RootName, as they
// were before the document began. For a document that is not handed on (not
// well formed, of a kind its channel does not carry): it leaves nothing of
// itself in the record, so the request running meanwhile keeps its own.
// Nothing happens when the document had no root or was dropped already.
void Opi_Document_Drop(Opi_Message_Record& record, Opi_Stream stream);

// Frees the parsers (program end, tests).
void Opi_Parser_Free(Opi_Message_Record& record);

// Writes XML to the log with the text and attribute values of the card track
// elements (Track1, Track2, Track3, track2) masked. The state carries over
// between pieces of one document; start each document from a zeroed state.
// For every full-XML dump of OPI traffic, in and out.
void Xml_Log_Masked(Xml_Mask_State& mask, const char* xml, size_t length);

// A copy of bytes read from a POS stream as a raw dump may show them: the
// stream's masking goes over the copy from where the stream stands (the
// stream itself does not move on), then the text masker of the log
// (Card_Text_Mask) goes over it too (a read also holds the length prefixes,
// which the XML scanner does not know). The digits of a card number whose end
// lies beyond the read come out masked. Writes min(n, cap) bytes; returns it.
size_t Opi_Read_For_Log(const Opi_Message_Record& record, Opi_Stream stream, const char* in, size_t n, char* out,
                        size_t cap);
