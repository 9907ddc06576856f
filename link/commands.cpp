// Commands Zanther sends the terminal on its own, the file transfer in
// numbered data blocks, and the check that a terminal link can be used.
#include "link/commands.h"

#include <cstdio>
#include <cstring>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "link/exchange.h"
#include "link/frame_mask.h"
#include "link/link_log.h"
#include "platform/files.h"
#include "platform/text.h"
#include "shell/helpers.h"
#include "shell/log_form.h"
#include "shell/settings.h"
#include "shell/version.h"

namespace {

constexpr char ESC = 0x1B;
constexpr size_t Block_Payload_Max = 512;
constexpr int Block_Sends_Max = 3;

// The abort is built in a record of its own: the main loop's message record
// may hold the frame being handled when an abort is due.
Dravik_Msg Abort_Msg;
Dravik_Msg Info_Msg;
Dravik_Msg Command_Msg;
Dravik_Msg Block_Answer;
Dravik_Msg Restart_Msg;

// Download (legacy program): the file the terminal was asked to send.
Path_Text Download_Name;
FILE* Download_File = nullptr;
uint32_t Download_Last_Block = 0;  // the last block appended
bool Download_Gap = false;         // a block was missing

// The one-line summary of a command: "<- Name |Xs<code>[|w<version>] (link)";
// the legacy program names the command alone.
void Command_Log(const char* name, const char* code, bool with_version) {
    if (!Eft_Log_Brief) return;
    Link_Log_Begin("EFT", "<-");
    Log_Line_Add(" %s", name);
    if (Program_Log_Form.detailed_summaries) {
        char version[16];
        Version_Number(version, sizeof version);
        Log_Line_Add(" |Xs%s", code);
        if (with_version) Log_Line_Add("|w%s", version);
    }
    Log_Channel_End(Eft_Link);
    Link_Log_End();
}

// ART_COMMAND with the 16-bit code (low byte first) and an optional text.
void Art_Command_Build(Dravik_Msg* msg, uint8_t low, uint8_t high, const char* text) {
    uint8_t data[2 + 1024];
    data[0] = low;
    data[1] = high;
    size_t n = text ? strnlen(text, sizeof data - 2) : 0;
    if (n > 0) memcpy(data + 2, text, n);
    Msg_Build_Bytes(msg, DRAVIK_ART_COMMAND, data, n + 2);
}

// ---- Upload ----

struct Upload {
    const char* path;
    FILE* file;
    uint32_t total;  // blocks, a partial last block counted
    int result;
};

// Sends one of the opening ART_COMMANDs; false (after the restart) when the
// terminal did not take it.
bool Upload_Command(Upload& u, uint8_t low, uint8_t high, const char* text) {
    Art_Command_Build(&Command_Msg, low, high, text);
    u.result = MsgSend(&Eft_Link, Command_Msg);
    if (u.result <= 0) {
        Terminal_Restart();
        return false;
    }
    Delay(100, Log_Pause_Label("ArtComm"));
    return true;
}

// Writes one block frame in one write, as it is (no frame log line).
int Block_Write(uint16_t number, uint16_t total, const uint8_t* payload, size_t count) {
    uint8_t data[4 + Block_Payload_Max];
    data[0] = static_cast<uint8_t>(number & 0xFF);
    data[1] = static_cast<uint8_t>(number >> 8);
    data[2] = static_cast<uint8_t>(total & 0xFF);
    data[3] = static_cast<uint8_t>(total >> 8);
    memcpy(data + 4, payload, count);
    Dravik_Msg& msg = Command_Msg;
    Msg_Build_Bytes(&msg, DRAVIK_DATABLOCK, data, count + 4);
    uint8_t wire[4 + Block_Payload_Max + Dravik_Frame_Overhead];
    size_t record = count + 8;
    wire[0] = Dravik_STX;
    memcpy(wire + 1, msg.raw, record);
    wire[record + 1] = Dravik_ETX;
    size_t size = record + 2;
    if (Eft_Log_Level > 0 && (Eft_Log_Level & 2)) {
        size_t shown_size = size;
        const uint8_t* shown = Frame_For_Log(wire, &shown_size);
        Dump_Hex(shown, shown_size);
    }
    return Channel_Write(&Eft_Link, wire, static_cast<int>(size));
}

enum class Block_Answer_Kind { Next, Resend, End };

// The terminal's answer to a block: only an ACK moves on, a plain NAK asks for
// the block again. Host traffic that crosses the block is held for the main
// loop, which relays it after the upload, and the answer is read on for; a
// frame in the answer's place (a result, an event, a keep-alive, the end of
// the host exchange) ends the transfer and is kept for the main loop too.
Block_Answer_Kind Block_Answer_Read(Upload& u) {
    u.result = Msg_Read_Answer(&Eft_Link, &Block_Answer, timeout_resp);
    if (u.result <= 0) return Block_Answer_Kind::End;
    uint8_t type = Block_Answer.Type();
    if (type == DRAVIK_ACK) return Block_Answer_Kind::Next;
    if (type == DRAVIK_NAK && Block_Answer.Length() == 0) return Block_Answer_Kind::Resend;
    if (type != DRAVIK_NAK) Pending_Frame_Keep(&Eft_Link, Block_Answer);
    Link_Log("EFT", "->", "DataBlock ANSWER 0x%.2hhX, TRANSFER ENDED (%d)\n", type, Eft_Link);
    u.result = 0;
    return Block_Answer_Kind::End;
}

// Sends block `number` (up to three sends while NAKed). True when ACKed.
bool Upload_Block(Upload& u, uint16_t number, const uint8_t* payload, size_t count) {
    Link_Log("SYS", "->", "Read %u/%u - %u bytes\n", static_cast<unsigned>(number), static_cast<unsigned>(u.total),
             static_cast<unsigned>(count));
    for (int send = 1; send <= Block_Sends_Max; ++send) {
        int written = Block_Write(number, static_cast<uint16_t>(u.total), payload, count);
        Link_Log("EFT", "<-", "Send (%d) %u/%u - %u bytes\n", written, static_cast<unsigned>(number),
                 static_cast<unsigned>(u.total), static_cast<unsigned>(count));
        if (written <= 0) {
            u.result = written;
            return false;
        }
        switch (Block_Answer_Read(u)) {
            case Block_Answer_Kind::Next: return true;
            case Block_Answer_Kind::End: return false;
            case Block_Answer_Kind::Resend: break;
        }
    }
    u.result = 0;
    return false;
}

void Upload_Blocks(Upload& u) {
    uint8_t payload[Block_Payload_Max];
    for (uint32_t number = 1;; ++number) {
        if (number > u.total) {
            Terminal_Restart();
            return;
        }
        size_t count = fread(payload, 1, sizeof payload, u.file);
        if (count == 0) {
            Terminal_Restart();
            return;
        }
        if (!Upload_Block(u, static_cast<uint16_t>(number), payload, count)) return;
    }
}

// ---- Download ----

void Download_Close() {
    if (Download_File == nullptr) return;
    fflush(Download_File);
    Plat_Close(Download_File);
    Download_File = nullptr;
}

void Download_Open() {
    Download_Close();
    Download_Last_Block = 0;
    Download_Gap = false;
    Download_File = Plat_Open_Write(Download_Name.c_str());
    if (Download_File != nullptr) Link_Log("SYS", "==", "Open file '%s'\n", Download_Name.c_str());
}

// Appends a block's payload when it is the next one; a repeated block (already
// ACKed again) and a block after a gap are not stored.
void Download_Store(uint32_t number, uint32_t total, const uint8_t* payload, size_t count) {
    if (number == Download_Last_Block) return;
    if (number != Download_Last_Block + 1) {
        Download_Gap = true;
        Link_Log("SYS", "--", "%s %u/%u OUT OF ORDER, NOT SAVED\n", "DataBlock", static_cast<unsigned>(total),
                 static_cast<unsigned>(number));
        return;
    }
    if (count > 0 && fwrite(payload, 1, count, Download_File) != count) Download_Gap = true;
    Download_Last_Block = number;
    Link_Log("SYS", "--", "%s Save %u/%u\n", "DataBlock", static_cast<unsigned>(total), static_cast<unsigned>(number));
}

void Download_Finish() {
    if (Download_File != nullptr) {
        if (Download_Gap) Link_Log("SYS", "--", "File '%s' INCOMPLETE\n", Download_Name.c_str());
        Link_Log("SYS", "--", "Close file '%s'\n", Download_Name.c_str());
        Download_Close();
    }
    Download_Name = "";
    Terminal_Restart();
}

// ---- Port check ----

void Port_Line(const char* text) {
    const char* blank = Log_Alert_Blank();
    if (blank[0] != '\0') Log_Printf("%s", blank);
    Link_Log("EFT", "==", "%s\n%s", text, blank);
}

bool Client_Connect() {
    if (Eft_Client < 1) {
        const char* addr = eft_ip_addr.c_str();
        if (Is_Legacy && addr[0] == '\0') addr = "127.0.0.1";
        if (Tcp_Connect(&Eft_Client, addr, eft_ip_port, timeout_rw_lan) == 0) {
            if constexpr (!Is_Legacy) Log_Printf("%s EFT -- ERROR OPEN CLIENT\n", Time_Stamp());
        }
    }
    Eft_Link = Eft_Client;
    return Eft_Link > 0;
}

// A port of the configured kind that can be used; false with its log line.
bool Port_Kind_Check() {
    switch (Eft_Port_Kind) {
        case PORT_COM:
            if (Eft_Com > 0) return true;
            Port_Line("COM PORT NOT OPENED");
            return false;
        case PORT_USB: Port_Line("USB PORT NOT OPENED"); return false;
        case PORT_LAN: Port_Line("TERMINAL IS OFF-LINE !"); return false;
        case PORT_CLIENT: return Client_Connect();
        case PORT_NONE: break;
    }
    Port_Line("PORT NOT DEFINED");
    return false;
}

// The legacy program trusts an open link only on a USB or LAN port; a COM
// port must be open itself and a CLIENT terminal is connected each time.
bool Legacy_Eft_Port_Check() {
    if ((Eft_Port_Kind == PORT_USB || Eft_Port_Kind == PORT_LAN) && Eft_Link > 0) return true;
    return Port_Kind_Check();
}

// The legacy program sends ESC "Xsd" under abort_request 2, never the
// version, and waits for the ACK.
int Legacy_Abort_Request() {
    const bool disable = abort_request == 2;
    const char* code = disable ? "sd" : "sa";
    Command_Frame_Build(&Abort_Msg, code, false);
    Command_Log(disable ? "DisableCardReading" : "AbortRequest", code + 1, false);
    return MsgSend(&Eft_Link, Abort_Msg);
}

}  // namespace

bool Command_Text_Build(Command_Text* out, const char* code, bool with_version) {
    out->clear();
    if (code == nullptr || strnlen(code, Command_Code_Max + 1) > Command_Code_Max) return false;
    char version[16];
    Version_Number(version, sizeof version);
    if (with_version) return out->format("%cX%s%cw%s", ESC, code, ESC, version);
    return out->format("%cX%s", ESC, code);
}

bool Command_Frame_Build(Dravik_Msg* msg, const char* code, bool with_version) {
    Command_Text text;
    if (!Command_Text_Build(&text, code, with_version)) return false;
    Msg_Build(msg, DRAVIK_TRN_REQ, text.c_str());
    return true;
}

int AbortRequest() {
    if (Eft_Link < 1) {
        Link_Log("EFT", "--", "ERROR SENT ABORT, CONNECTION IS CLOSED !\n");
        return 0;
    }
    if constexpr (Is_Legacy) return Legacy_Abort_Request();
    const bool with_version = zanther_id != 0;
    Command_Frame_Build(&Abort_Msg, "sa", with_version);
    Command_Log("AbortRequest", "a", with_version);
    return MsgWrite(&Eft_Link, Abort_Msg);
}

int GetAppInfo() {
    const bool with_version = Is_Legacy || zanther_id != 0;
    Command_Frame_Build(&Info_Msg, "si", with_version);
    Command_Log("GetAppInfo", "i", with_version);
    return MsgWrite(&Eft_Link, Info_Msg);
}

int Terminal_Restart() {
    if (Eft_Link < 1) return 0;
    Link_Log("EFT", "<-", "RESTART\n");
    Art_Command_Build(&Restart_Msg, 0xFF, 0x01, nullptr);
    int result = MsgWrite(&Eft_Link, Restart_Msg);
    Delay(100, Log_Pause_Label("Restart"));
    return result;
}

int File_Upload(const char* path) {
    Upload u{path ? path : "", nullptr, 0, -1};
    u.file = Plat_Open_Read(u.path);
    if (u.file == nullptr) {
        Link_Log("SYS", "==", "OPEN FILE '%s' ERROR\n", u.path);
        return -1;
    }
    int64_t size = Plat_File_Size(u.path);
    if (size < 0) size = 0;
    Link_Log("SYS", "==", "Open file '%s' - Blok:%d\n", u.path, static_cast<int>(size / 512));
    int64_t blocks = (size + static_cast<int64_t>(Block_Payload_Max) - 1) / static_cast<int64_t>(Block_Payload_Max);
    if (blocks > 0xFFFF) {
        // The block number and total are 16-bit on the wire.
        Link_Log("SYS", "--", "FILE '%s' TOO LARGE, %lld BLOCKS\n", u.path, static_cast<long long>(blocks));
        u.result = -1;
    } else {
        u.total = static_cast<uint32_t>(blocks);
        if (Upload_Command(u, 0x10, 0x01, nullptr) && Upload_Command(u, 0x03, 0x01, u.path)) Upload_Blocks(u);
    }
    Plat_Close(u.file);
    Link_Log("SYS", "--", "Close file '%s'\n", u.path);
    return u.result;
}

void DataBlock_Download_Name(const char* path) {
    Download_Name = path ? path : "";
}

int DataBlock_Receive(const Dravik_Msg* msg) {
    Send_Ack(&Eft_Link);
    const size_t length = msg->Held_Length();
    const uint8_t* data = msg->Data();
    // A block shorter than its 4-byte header carries no payload.
    uint32_t number = length >= 2 ? static_cast<uint32_t>(data[0] | (data[1] << 8)) : 0;
    uint32_t total = length >= 4 ? static_cast<uint32_t>(data[2] | (data[3] << 8)) : 0;
    size_t payload = length > 4 ? length - 4 : 0;
    Link_Log("EFT", "->", "%s read %u/%u - %u bytes\n", "DataBlock", static_cast<unsigned>(total),
             static_cast<unsigned>(number), static_cast<unsigned>(payload));
    if (Download_Name.empty()) return 0;
    // Without its whole header a block names no number and no total: it
    // neither starts the file again nor ends the download.
    if (length < 4) return 0;
    if (number == 1 && !(Download_File != nullptr && Download_Last_Block == 1)) {
        Download_Open();
        if (Download_File == nullptr) return 0;
    }
    if (Download_File != nullptr) Download_Store(number, total, data + 4, payload);
    if (number < total) return 0;
    Download_Finish();
    return 0;
}

bool Eft_Port_Check() {
    if constexpr (Is_Legacy) return Legacy_Eft_Port_Check();
    if (Eft_Link > 0) return true;
    return Port_Kind_Check();
}

void Commands_Reset() {
    Download_Close();
    Download_Name = "";
    Download_Last_Block = 0;
    Download_Gap = false;
}
