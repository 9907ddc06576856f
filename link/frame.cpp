#include "link/frame.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "shell/log_form.h"

int32_t KeepAlive_State = -1;
uint8_t KeepAlive_Repeat = 0;
uint32_t DataBlock_Counter = 1;

namespace {

// The 256-entry table of the reflected polynomial 0x31 (0x8C), one step per
// byte: crc = table[crc ^ byte].
constexpr std::array<uint8_t, 256> Make_Crc_Table() {
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        uint8_t crc = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint8_t>((crc & 1) ? (crc >> 1) ^ 0x8C : crc >> 1);
        table[static_cast<size_t>(i)] = crc;
    }
    return table;
}

constexpr std::array<uint8_t, 256> Crc_Table = Make_Crc_Table();

char Unnamed_Type_Buf[8];

}  // namespace

uint8_t Crc8(const uint8_t* bytes, size_t count) {
    uint8_t crc = 0;
    for (size_t i = 0; i < count; ++i) crc = Crc_Table[crc ^ bytes[i]];
    return crc;
}

uint8_t Msg_Build_Bytes(Dravik_Msg* msg, uint8_t type, const uint8_t* data, size_t count) {
    // A length above the limit stays above it in the record (saturated at the
    // 16-bit maximum rather than wrapped to a small, valid-looking length), so
    // that MsgWrite refuses it; only what the record can hold is stored.
    uint16_t length = count > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(count);
    size_t held = count <= Dravik_Max_Data ? count : Dravik_Max_Data;
    msg->Set_Type(type);
    msg->Set_Length(length);
    if (held > 0) memcpy(msg->Data(), data, held);
    uint8_t crc = Crc8(msg->raw, held + 3);
    msg->Data()[held] = crc;
    return crc;
}

uint8_t Msg_Build(Dravik_Msg* msg, uint8_t type, const char* text) {
    if (text == nullptr) text = "";
    // Looking one byte past the 16-bit range is enough to know the text is
    // too long; the rest of it is never read.
    size_t count = strnlen(text, 0x10000);
    return Msg_Build_Bytes(msg, type, reinterpret_cast<const uint8_t*>(text), count);
}

const char* Msg_Type_Name(uint8_t type) {
    switch (type) {
        case DRAVIK_ACK: return "ACK";
        case DRAVIK_NAK: return "NAK";
        case DRAVIK_SYN: return Log_Wording("SYN", "DRAVIK_SYN");
        case DRAVIK_KEEPALIVE: return "KEEPALIVE";
        case DRAVIK_DATABLOCK: return "DATABLOCK";
        case DRAVIK_CONNECT: return "CONNECT";
        case DRAVIK_DISCONNECT: return "DISCONNECT";
        case DRAVIK_SRV_REQ: return "SRV_REQ";
        case DRAVIK_SRV_RES: return "SRV_RES";
        case DRAVIK_LOGDATA: return "LOGDATA";
        case DRAVIK_MESSAGE: return "MESSAGE";
        case DRAVIK_RESPONSE: return "RESPONSE";
        case DRAVIK_SYS_REQ: return Log_Wording("SYS_REQ", "SYST_REQ");
        case DRAVIK_EL_TICKET: return "EL_TICKET";
        case DRAVIK_SYS_RES: return Log_Wording("SYS_RES", "SYST_RES");
        case DRAVIK_UPD_REQ: return "UPD_REQ";
        case DRAVIK_UPD_RES: return "UPD_RES";
        case DRAVIK_ART_COMMAND: return "ART_COMMAND";
        case DRAVIK_TRN_RES: return "TRN_RES";
        case DRAVIK_EVENT_REQ: return "EVENT_REQ";
        case DRAVIK_EVENT_RES: return "EVENT_RES";
        case DRAVIK_PUSH: return "PUSH";
        case DRAVIK_ART_RESPONSE: return "ART_RESPONSE";
        case DRAVIK_TRN_REQ: return "TRN_REQ";
        default: break;
    }
    // CAN and the test frame have no name of their own either.
    if (Program_Log_Form.older_wording) return "?";
    snprintf(Unnamed_Type_Buf, sizeof Unnamed_Type_Buf, "x%02X", type);
    return Unnamed_Type_Buf;
}

void Frame_Reset() {
    KeepAlive_State = -1;
    KeepAlive_Repeat = 0;
    DataBlock_Counter = 1;
}
