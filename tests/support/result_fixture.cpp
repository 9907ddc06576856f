#include "tests/support/result_fixture.h"

#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "engine/pos_request.h"
#include "engine/results.h"
#include "engine/transaction_state.h"
#include "link/fields.h"
#include "link/frame.h"
#include "opi/answer_state.h"
#include "opi/opi_message.h"
#include "opi/request_types.h"
#include "tests/channels/net_peer.h"
#include "tests/support/terminal_line.h"
#include "tests/support/test_support.h"

int Result_Bench::Close_Rule_Calls = 0;
int Result_Bench::To_Trn_Req_Calls = 0;
int Result_Bench::To_Trn_Req_Result = 0;

namespace {

// The length goes high byte first and does not count its own 4 bytes: 300 bytes of XML are sent as
// 00 00 01 2C and then the text, 304 bytes in one write.
int Framing_Send(int* channel_var, const char* xml) {
    const size_t n = strlen(xml);
    std::string frame;
    frame.push_back(static_cast<char>((n >> 24) & 0xFF));
    frame.push_back(static_cast<char>((n >> 16) & 0xFF));
    frame.push_back(static_cast<char>((n >> 8) & 0xFF));
    frame.push_back(static_cast<char>(n & 0xFF));
    frame.append(xml, n);
    return Channel_Write(channel_var, frame.data(), static_cast<int>(frame.size()));
}

void Counting_Close_Rule() { ++Result_Bench::Close_Rule_Calls; }

int Counting_To_Trn_Req() {
    ++Result_Bench::To_Trn_Req_Calls;
    return Result_Bench::To_Trn_Req_Result;
}

}  // namespace

Result_Bench::Result_Bench() {
    Reset_All();
    Result_Io = Result_Calls{Framing_Send, Counting_To_Trn_Req, Counting_Close_Rule};
    Close_Rule_Calls = 0;
    To_Trn_Req_Calls = 0;
    To_Trn_Req_Result = 0;
}

// The pty member is destroyed after this body, so the terminal's master stays open until Reset_All
// has run.
Result_Bench::~Result_Bench() {
    if (pos_fd >= 0) close(pos_fd);
    Reset_All();
}

void Result_Bench::Open_Terminal() {
    ASSERT_TRUE(Attach_Terminal_Port(pty));
}

void Result_Bench::Open_Pos() {
    pos_fd = net_peer::Open_Role(&Pos_Main);
    ASSERT_GE(pos_fd, 0);
    ASSERT_GT(Pos_Main, 0);
}

void Result_Bench::Lose_Pos() {
    if (pos_fd >= 0) close(pos_fd);
    // Keeps the destructor from closing the descriptor again, and makes Pos_Silent report silence
    // without polling.
    pos_fd = -1;
    Channel_Close(&Pos_Main);
    Pos_Main_Closed_With_Request();
}

void Result_Bench::Reconnect_Pos() { Open_Pos(); }

void Result_Bench::Open_Card_Payment() {
    Open_Terminal();
    Open_Pos();
    Request("CardPayment", "12.50");
}

// Fills both the parsed request and the waiting record from the same values, then opens a terminal
// transaction under the code that belongs to the request type. Abort and repeat types return
// before that last step, with the record and both flags already set.
void Result_Bench::Request(const char* request_type, const char* total_amount) {
    Opi_Request.RequestType = request_type;
    Opi_Request.TotalAmount = total_amount;
    Opi_Request.RequestID = "17";
    Opi_Request.WorkstationID = "POS1";
    Opi_Request.ApplicationSender = "TILL";
    Request_Root_Name = "CardServiceRequest";
    // Its record, with its number and header, as the dispatcher accepts it.
    Waiting_Request.number = Pos_Request_Just_Read().number;
    Waiting_Request.request_type = Opi_Request.RequestType;
    Waiting_Request.request_id = Opi_Request.RequestID;
    Waiting_Request.workstation_id = Opi_Request.WorkstationID;
    Waiting_Request.waiting = true;
    Trn_Pending = true;
    Trn_Active = true;
    // Its transaction went out to the terminal: the result is matched to it.
    // An abort or a repeat runs none of its own.
    const std::string type = request_type;
    if (type == "AbortRequest" || type == "AbortMessage" || type == "RepeatLastMessage") return;
    Text<8> code;
    Trn_Code_By_Request_Type(request_type, code);
    Terminal_Trn_Open_For(Trn_Kind::Request, (std::string("\x1bX") + code.s).c_str());
}

// Reads the code from the result's own X field and opens the transaction under it, so the two
// agree: a result holding ESC X sL opens one for ESC X sL.
void Result_Bench::Sent_For(const std::string& result) {
    Text<8> code;
    Field_Get_N(result.data(), result.size(), 'X', code, 5, true);
    Terminal_Trn_Open_For(Trn_Kind::Request, (std::string("\x1bX") + code.s).c_str());
}

void Result_Bench::Pre_Request_Sent() {
    Pre_Request_Pending = true;
    Terminal_Trn_Open_For(Trn_Kind::Pre_Request, "\x1bXsL");
}

// F('X', "sL") gives the bytes 1B 58 73 4C, the same text that Pre_Request_Sent passes.
std::string Result_Bench::F(char letter, const std::string& value) { return std::string("\x1b") + letter + value; }
std::string Result_Bench::Sub(char letter, const std::string& value) { return std::string("\x1c") + letter + value; }
std::string Result_Bench::Grp(char letter, const std::string& value) { return std::string("\x1d") + letter + value; }

std::string Result_Bench::Frame(uint8_t type, const std::string& data) { return Frame_Bytes_Of(type, data); }

std::string Result_Bench::Ack_Frame() { return Ack_Frame_Bytes; }

int Result_Bench::Result(const std::string& data) {
    // Static, so the pointer given to TrnRes stays valid after the return; the next call
    // overwrites the contents.
    static Dravik_Msg msg;
    Msg_Build_Bytes(&msg, DRAVIK_TRN_RES, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    return TrnRes(&msg);
}

std::string Result_Bench::Terminal_Read(int ms) { return pty.Receive(ms); }

// Call this before the step that makes the program send: the test runs on one thread and cannot
// answer while the program waits.
void Result_Bench::Terminal_Will_Ack() { pty.Send(Ack_Frame()); }

std::string Result_Bench::Pos_Read(int ms) {
    std::string got;
    // Reads until got holds n bytes in total, counting those already there. Each read asks for no
    // more than is missing, so the start of a following document stays in the socket. The time
    // limit applies to each wait, not to the whole.
    auto need = [&](size_t n) {
        while (got.size() < n) {
            if (!net_peer::Readable(pos_fd, ms)) return false;
            char buf[4096];
            ssize_t r = read(pos_fd, buf, sizeof buf < n - got.size() ? sizeof buf : n - got.size());
            if (r <= 0) return false;
            got.append(buf, static_cast<size_t>(r));
        }
        return true;
    };
    if (!need(4)) return "";
    // The uint8_t casts keep bytes from 0x80 up from turning negative before the shift. 00 00 01
    // 2C gives 256 + 44 = 300, so 304 bytes are needed in all.
    const size_t len = (size_t(uint8_t(got[0])) << 24) | (size_t(uint8_t(got[1])) << 16) |
                       (size_t(uint8_t(got[2])) << 8) | size_t(uint8_t(got[3]));
    if (!need(4 + len)) return "";
    return got.substr(4);
}

// A byte that does arrive is consumed, so Pos_Read can no longer read that document whole.
bool Result_Bench::Pos_Silent(int ms) {
    if (pos_fd < 0) return true;
    pollfd p{pos_fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char c;
    return read(pos_fd, &c, 1) <= 0;  // an orderly close is no document
}
