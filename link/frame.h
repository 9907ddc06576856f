#pragma once
// Dravik frames: the wire format, the in-memory message record, the CRC, the
// builders of messages and control frames, the type names and the one log
// line per frame with its keep-alive state.
//
// Wire: STX, type, length (16-bit little-endian), data, CRC-8, ETX. Nothing is
// escaped; the length alone finds the end. The CRC is CRC-8/MAXIM-DOW over
// type, length and data.
#include <cstddef>
#include <cstdint>

#include "legacy/variant.h"

inline constexpr uint8_t Dravik_STX = 0x02;
inline constexpr uint8_t Dravik_ETX = 0x03;

// Largest data length a frame may carry.
inline constexpr size_t Dravik_Max_Data = Is_Legacy ? 4096 : 8400;
// A whole frame on the wire is the data length plus these bytes.
inline constexpr size_t Dravik_Frame_Overhead = 6;
inline constexpr size_t Dravik_Max_Frame = Dravik_Max_Data + Dravik_Frame_Overhead;

// Message types.
enum : uint8_t {
    DRAVIK_ACK = 0x06,
    DRAVIK_NAK = 0x15,
    DRAVIK_SYN = 0x16,
    DRAVIK_CAN = 0x18,
    DRAVIK_TEST = 0x30,
    DRAVIK_KEEPALIVE = 0x41,
    DRAVIK_DATABLOCK = 0x42,
    DRAVIK_CONNECT = 0x43,
    DRAVIK_DISCONNECT = 0x44,
    DRAVIK_SRV_REQ = 0x45,
    DRAVIK_SRV_RES = 0x47,
    DRAVIK_LOGDATA = 0x4C,
    DRAVIK_MESSAGE = 0x4D,
    DRAVIK_RESPONSE = 0x52,
    DRAVIK_SYS_REQ = 0x53,
    DRAVIK_EL_TICKET = 0x54,
    DRAVIK_SYS_RES = 0x56,
    DRAVIK_UPD_REQ = 0x57,
    DRAVIK_UPD_RES = 0x58,
    DRAVIK_ART_COMMAND = 0x61,
    DRAVIK_TRN_RES = 0x63,
    DRAVIK_EVENT_REQ = 0x65,
    DRAVIK_EVENT_RES = 0x68,
    DRAVIK_PUSH = 0x70,
    DRAVIK_ART_RESPONSE = 0x72,
    DRAVIK_TRN_REQ = 0x74,
};

// The frame without STX and ETX: type, length, data, and the CRC right behind
// the last data byte. Room for the longest message; the data is not
// NUL-terminated.
struct Dravik_Msg {
    uint8_t raw[Dravik_Max_Data + 4];

    uint8_t Type() const { return raw[0]; }
    void Set_Type(uint8_t t) { raw[0] = t; }
    uint16_t Length() const { return static_cast<uint16_t>(raw[1] | (raw[2] << 8)); }
    void Set_Length(uint16_t n) {
        raw[1] = static_cast<uint8_t>(n & 0xFF);
        raw[2] = static_cast<uint8_t>(n >> 8);
    }
    const uint8_t* Data() const { return raw + 3; }
    uint8_t* Data() { return raw + 3; }
    // Data length that the record really holds: the length, at most the limit.
    size_t Held_Length() const { return Length() <= Dravik_Max_Data ? Length() : Dravik_Max_Data; }
    // The CRC byte behind the held data.
    uint8_t Crc() const { return raw[3 + Held_Length()]; }
    // Length() + 4: the size of the record as MsgRead reports it.
    int Record_Length() const { return static_cast<int>(Length()) + 4; }
};
static_assert(sizeof(Dravik_Msg) == Dravik_Max_Data + 4, "the record is packed bytes");

// CRC-8/MAXIM-DOW (reflected polynomial 0x31, initial 0, no final XOR).
uint8_t Crc8(const uint8_t* bytes, size_t count);

// Builds a message from a NUL-terminated text: type, length, the text and the
// CRC over type, length and text. Returns the CRC. A text longer than the
// limit gives a record with a length above the limit (at most 0xFFFF, never
// wrapped) that MsgWrite refuses; nothing is written past the record.
uint8_t Msg_Build(Dravik_Msg* msg, uint8_t type, const char* text);
// The same for data that may hold NUL bytes.
uint8_t Msg_Build_Bytes(Dravik_Msg* msg, uint8_t type, const uint8_t* data, size_t count);

// Trace name of a type ("ACK", "TRN_REQ", "x%02X" ...). The "x%02X" form is
// one static buffer that the next such call overwrites.
const char* Msg_Type_Name(uint8_t type);

// Writes the one-line name and the trace of a frame (direction 1 sent, 0
// received; the whole frame from its STX) and updates the keep-alive state.
void Msg_Log(int direction, int channel, const uint8_t* frame);

// Keep-alive log state. KeepAlive_State: -1 no keep-alive logged since the
// last other frame, 1 the last logged one was empty, 0 it carried data.
// KeepAlive_Repeat: the last keep-alive was not logged because it repeated
// the previous one, so the NAK sent in answer to it is not logged either.
// This flag belongs to the log alone: the main loop keeps its own flag for
// the keep-alive expiry report.
extern int32_t KeepAlive_State;
extern uint8_t KeepAlive_Repeat;
// The number shown for the next DATABLOCK sent.
extern uint32_t DataBlock_Counter;

// The control frames, written at once without waiting for an answer. Each
// returns the MsgWrite result.
int Send_Ack(int* channel_var);
int Send_Nak(int* channel_var);
int Send_Can(int* channel_var);
// NAK with the one data byte 01, the answer to an empty keep-alive, on Eft_Link.
int Send_KeepAlive_Nak();

// Back to the start-up state (tests).
void Frame_Reset();
