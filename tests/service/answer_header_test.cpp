// Whose header an answer carries, through whole passes over a loopback POS
// connection and a pseudo-terminal: a payment aborted by an AbortRequest, an
// AbortRequest after the payment was answered and the POS connected anew,
// and a RepeatLastMessage on the connection of the answer it repeats. Each
// request gets its one answer, naming its own RequestType and RequestID.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "legacy/variant.h"
#include "link/frame.h"
#include "opi/opi_message.h"
#include "opi/opi_parser.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "tests/channels/net_peer.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/service_fixture.h"
#include "tests/support/terminal_line.h"

namespace {

std::string Request(const char* root, const char* type, const char* id, const char* workstation,
                    const char* amount = nullptr) {
    std::string body = amount ? std::string("<TotalAmount>") + amount + "</TotalAmount>" : "";
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><") + root + " RequestType=\"" + type +
           "\" WorkstationID=\"" + workstation + "\" RequestID=\"" + id + "\">" + body + "</" + root + ">";
}
std::string Payment(const char* id) { return Request("CardServiceRequest", "CardPayment", id, "W1", "12.50"); }
std::string Abort(const char* id) { return Request("CardServiceRequest", "AbortRequest", id, "W2"); }
std::string Repeat(const char* id) { return Request("ServiceRequest", "RepeatLastMessage", id, "W1"); }

// The terminal's results; none carries field j, so no RequestID comes from
// the terminal.
const char* Approved = "\x1bXP\x1br0\x1b" "A1250\x1bs000777";
const char* Declined = "\x1bXP\x1br999\x1b" "A1250\x1bs000778";
const char* Abort_Confirmed = "\x1bXsa\x1br0";

// The documents of OPI frames read from the POS's end, in order.
std::vector<std::string> Documents(const std::string& bytes) {
    std::vector<std::string> docs;
    size_t at = 0;
    while (at + 4 <= bytes.size()) {
        size_t n = 0;
        for (size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[at + i]);
        docs.push_back(bytes.substr(at + 4, n));
        at += 4 + n;
    }
    return docs;
}

// The attributes of an answer's root element.
std::string Root_Attr(const std::string& doc, const char* name) {
    const size_t root = doc.find('<', doc.find("?>"));
    return Attr_Of(doc.substr(root, doc.find('>', root) - root), name);
}

class Answer_Header : public Service_Test {
protected:
    // The serial terminal and a POS connection through the listener.
    void Open() {
        Serial_Terminal();
        port = Listener(&Pos_Listen);
        opi_res_close = 0;
        TrnResClose = 0;
        timeout_trn_req = 60;
        Connect_Pos();
    }
    void Connect_Pos() {
        pos = Connect(port);
        Pass();
        ASSERT_NE(Pos_Main, 0);
    }
    // The POS goes; the program sees it.
    void Drop_Pos() {
        shutdown(pos, SHUT_RDWR);
        for (int i = 0; i < 20 && Pos_Main != 0; ++i) Pass();
        ASSERT_EQ(Pos_Main, 0);
    }
    // A request from the POS; returns what the terminal got for it.
    std::string Send(const std::string& xml) {
        EXPECT_TRUE(net_peer::Send(pos, Opi_Frame_Of(xml)));
        Pass();
        return pty.Receive(300);
    }
    // The same for a request whose terminal command the terminal ACKs as
    // soon as it sees it (the legacy program waits for that ACK).
    std::string Send_Acked(const std::string& xml, const std::string& command) {
        std::string seen;
        std::thread terminal([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (seen.find(command) == std::string::npos && std::chrono::steady_clock::now() < deadline)
                seen += pty.Receive(20);
            if (seen.find(command) != std::string::npos) pty.Send(Ack_Frame_Bytes);
        });
        EXPECT_TRUE(net_peer::Send(pos, Opi_Frame_Of(xml)));
        Pass();
        terminal.join();
        return seen + pty.Receive(50);
    }
    // A result from the terminal, with passes enough for a frame that came
    // before it (the ACK of a command that was not waited for); the ACK the
    // program sends for it is taken off the line.
    void Result(const char* data) {
        pty.Send(Frame_Bytes_Of(DRAVIK_TRN_RES, data));
        Passes();
        pty.Receive(50);
    }
    void Passes() {
        for (int i = 0; i < 3; ++i) Pass();
    }
    // What the POS got: one document or nothing.
    std::string Answer() {
        const std::string got = net_peer::Recv(pos, 300);
        EXPECT_LE(Count_In(got, "<?xml"), 1u) << got;
        return got;
    }
    static void Expect_Names(const std::string& doc, const char* type, const char* id, const char* workstation) {
        EXPECT_EQ(Count_In(doc, "<?xml"), 1u) << doc;
        EXPECT_EQ(Root_Attr(doc, "RequestType"), type) << doc;
        EXPECT_EQ(Root_Attr(doc, "RequestID"), id) << doc;
        EXPECT_EQ(Root_Attr(doc, "WorkstationID"), workstation) << doc;
    }

    void Two_Aborts(bool anew);
    void Abort_Never_Answered(bool wait_runs_out);

    int pos = -1;
    uint16_t port = 0;
};

// The POS aborts payment 77 with AbortRequest 78; the terminal confirms the
// abort and then fails the payment. The abort's answer names the abort, the
// payment's names the payment: its RequestID and WorkstationID, not the
// values the abort's answer took from the abort.
TEST_F(Answer_Header, AnAbortedPaymentIsAnsweredUnderItsOwnHeader) {
    if constexpr (Is_Legacy) {
        abort_request = 1;   // "Xsa"
        abort_response = 1;  // the confirmed abort is answered
    }
    Open();
    ASSERT_EQ(Count_In(Send(Payment("77")), "\x1bXP"), 1u);
    ASSERT_EQ(Count_In(Send_Acked(Abort("78"), "\x1bXsa"), "\x1bXsa"), 1u);
    Result(Abort_Confirmed);
    const std::string abort_answer = Answer();
    Expect_Names(abort_answer, "AbortRequest", "78", "W2");
    EXPECT_EQ(Root_Attr(abort_answer, "OverallResult"), "Aborted") << abort_answer;
    Result(Declined);
    const std::string payment_answer = Answer();
    Expect_Names(payment_answer, "CardPayment", "77", "W1");
    EXPECT_EQ(Root_Attr(payment_answer, "OverallResult"), Is_Legacy ? "Failure" : "Aborted") << payment_answer;
    EXPECT_EQ(Answer(), "");
}

// The POS sends AbortRequest 78 and then AbortRequest 79 during payment 77,
// on the payment's connection, or on a new one after the payment's was lost.
// The terminal gets one abort; its confirmation answers each abort once,
// under its own header; the payment's result answers the payment alone (or,
// its connection lost, nobody).
void Answer_Header::Two_Aborts(bool anew) {
    if constexpr (Is_Legacy) {
        abort_request = 1;   // "Xsa"
        abort_response = 1;  // the confirmed abort is answered
    }
    Open();
    ASSERT_EQ(Count_In(Send(Payment("77")), "\x1bXP"), 1u);
    if (anew) {
        Drop_Pos();
        Connect_Pos();
    }
    ASSERT_EQ(Count_In(Send_Acked(Abort("78"), "\x1bXsa"), "\x1bXsa"), 1u);
    // Passes enough for the ACK of the abort, which the service program did
    // not wait for, and the second AbortRequest.
    EXPECT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Abort("79"))));
    Passes();
    EXPECT_EQ(Count_In(pty.Receive(300), "\x1bXsa"), 0u) << Log();
    pty.Send(Frame_Bytes_Of(DRAVIK_TRN_RES, Abort_Confirmed));
    Passes();
    EXPECT_EQ(Count_In(pty.Receive(50), "\x1bXsa"), 0u);
    const std::vector<std::string> aborts = Documents(net_peer::Recv(pos, 300));
    ASSERT_EQ(aborts.size(), 2u) << Log();
    Expect_Names(aborts[0], "AbortRequest", "78", "W2");
    Expect_Names(aborts[1], "AbortRequest", "79", "W2");
    for (const std::string& doc : aborts) EXPECT_EQ(Root_Attr(doc, "OverallResult"), "Aborted") << doc;
    Result(Declined);
    const std::vector<std::string> rest = Documents(net_peer::Recv(pos, 300));
    if (anew) {
        EXPECT_TRUE(rest.empty()) << rest[0];
        return;
    }
    ASSERT_EQ(rest.size(), 1u) << Log();
    Expect_Names(rest[0], "CardPayment", "77", "W1");
    EXPECT_EQ(Root_Attr(rest[0], "OverallResult"), Is_Legacy ? "Failure" : "Aborted") << rest[0];
}
TEST_F(Answer_Header, TwoAbortsOnThePaymentsConnectionGetOneAbortFrameAndAnAnswerEach) { Two_Aborts(false); }
TEST_F(Answer_Header, TwoAbortsOnANewConnectionGetOneAbortFrameAndAnAnswerEach) { Two_Aborts(true); }

// AbortRequests wait for the answer to the one abort sent only while there is
// room: one more is refused at once with the short "Failure" under its own
// header, and the others get the abort's answer, each once.
TEST_F(Answer_Header, AbortsBeyondTheRoomToWaitAreRefusedAtOnce) {
    if constexpr (Is_Legacy) {
        abort_request = 1;
        abort_response = 1;
    }
    Open();
    ASSERT_EQ(Count_In(Send(Payment("77")), "\x1bXP"), 1u);
    ASSERT_EQ(Count_In(Send_Acked(Abort("78"), "\x1bXsa"), "\x1bXsa"), 1u);
    // The first abort waits aside itself, the payment staying the request
    // being handled.
    const int last_waiting = 81;
    for (int id = 79; id <= 83; ++id) {
        SCOPED_TRACE(id);
        const std::string text = std::to_string(id);
        EXPECT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Abort(text.c_str()))));
        Passes();
        EXPECT_EQ(Count_In(pty.Receive(50), "\x1bXsa"), 0u);
        const std::vector<std::string> now = Documents(net_peer::Recv(pos, 100));
        if (id <= last_waiting) {
            EXPECT_TRUE(now.empty());
            continue;
        }
        ASSERT_EQ(now.size(), 1u);
        Expect_Names(now[0], "AbortRequest", text.c_str(), "W2");
        EXPECT_EQ(Root_Attr(now[0], "OverallResult"), "Failure") << now[0];
    }
    pty.Send(Frame_Bytes_Of(DRAVIK_TRN_RES, Abort_Confirmed));
    Passes();
    const std::vector<std::string> answers = Documents(net_peer::Recv(pos, 300));
    ASSERT_EQ(answers.size(), static_cast<size_t>(last_waiting - 77)) << Log();
    for (size_t i = 0; i < answers.size(); ++i) {
        Expect_Names(answers[i], "AbortRequest", std::to_string(78 + i).c_str(), "W2");
        EXPECT_EQ(Root_Attr(answers[i], "OverallResult"), "Aborted") << answers[i];
    }
}

// Payment 77 runs; AbortRequest 81 sends the abort, which the terminal
// confirms; AbortRequest 82 sends a second one, and 83 joins it. The terminal
// never answers that second abort. 82 and 83 each get their one answer, the
// short "Failure" of an abort that came too late, under their own headers:
// once 77's result has ended the transaction they aimed at, or at the latest
// when the wait for the abort's answer runs out (77 still running; its
// result then answers 77 alone). Payment 77 gets its one answer.
void Answer_Header::Abort_Never_Answered(bool wait_runs_out) {
    if constexpr (Is_Legacy) {
        abort_request = 1;   // "Xsa"
        abort_response = 1;  // aborts are answered
    }
    Open();
    timeout_opi_t4 = 0;  // the connection stays for every answer
    ASSERT_EQ(Count_In(Send(Payment("77")), "\x1bXP"), 1u);
    ASSERT_EQ(Count_In(Send_Acked(Abort("81"), "\x1bXsa"), "\x1bXsa"), 1u);
    Result(Abort_Confirmed);
    const std::string first = Answer();
    Expect_Names(first, "AbortRequest", "81", "W2");
    EXPECT_EQ(Root_Attr(first, "OverallResult"), "Aborted") << first;
    ASSERT_EQ(Count_In(Send_Acked(Abort("82"), "\x1bXsa"), "\x1bXsa"), 1u) << Log();
    EXPECT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Abort("83"))));
    Passes();
    EXPECT_EQ(Count_In(pty.Receive(100), "\x1bXsa"), 0u) << "a third abort went out";
    std::vector<std::string> answers = Documents(net_peer::Recv(pos, 100));
    EXPECT_TRUE(answers.empty()) << Log();
    if (wait_runs_out) {
        clock.Advance_Ms((timeout_trn_req + 1) * 1000);
        Passes();
        EXPECT_EQ(t_AbortAnswer, 0);
        answers = Documents(net_peer::Recv(pos, 300));
        ASSERT_EQ(answers.size(), 2u) << Log();
    }
    Result(Declined);
    for (const std::string& doc : Documents(net_peer::Recv(pos, 300))) answers.push_back(doc);
    ASSERT_EQ(answers.size(), 3u) << Log();
    std::vector<std::string> ids;
    for (const std::string& doc : answers) {
        const std::string id = Root_Attr(doc, "RequestID");
        ids.push_back(id);
        if (id == "77") {
            Expect_Names(doc, "CardPayment", "77", "W1");
            continue;
        }
        Expect_Names(doc, "AbortRequest", id.c_str(), "W2");
        EXPECT_EQ(Root_Attr(doc, "OverallResult"), "Failure") << doc;
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"77", "82", "83"}));
    EXPECT_TRUE(Documents(net_peer::Recv(pos, 100)).empty());
}
TEST_F(Answer_Header, AbortsLeftWithoutTheAbortsAnswerAreAnsweredWhenThePaymentEnds) { Abort_Never_Answered(false); }
TEST_F(Answer_Header, AbortsLeftWithoutTheAbortsAnswerAreAnsweredWhenTheWaitRunsOut) { Abort_Never_Answered(true); }

// Payment 77 was answered and the POS connected anew; an AbortRequest there
// has nothing to stop. It gets its one answer (or waits for one, when the
// refusal is not answered), and when the terminal is lost next, nothing of
// payment 77 comes back: no "-100" names 77, and an answered abort gets no
// second answer.
TEST_F(Answer_Header, AnAbortAfterTheAnsweredPaymentRevivesNothing) {
    struct Row {
        const char* what;
        bool legacy;
        int abort_response;
        const char* abort_result;  // the abort's answer at once, nullptr: none
        const char* lost_result;   // the answer when the terminal is lost, nullptr: none
    };
    const Row rows[] = {
        {"abort confirmed and answered", false, 2, "Aborted", nullptr},
        {"abort not supported, refusal answered", true, 1, "Failure", nullptr},
        {"abort not supported, no refusal", true, 0, nullptr, "Failure"},
    };
    Open();
    ASSERT_EQ(Count_In(Send(Payment("77")), "\x1bXP"), 1u);
    Result(Approved);
    Expect_Names(Answer(), "CardPayment", "77", "W1");
    for (const Row& row : rows) {
        if (row.legacy != Is_Legacy) continue;
        SCOPED_TRACE(row.what);
        abort_response = row.abort_response;
        Drop_Pos();
        Connect_Pos();
        // The legacy program refuses the abort itself (abort mode 0).
        const std::string to_terminal = Is_Legacy ? Send(Abort("78")) : Send_Acked(Abort("78"), "\x1bXsa");
        EXPECT_EQ(Count_In(to_terminal, "\x1bXP"), 0u);
        if (!Is_Legacy) {
            ASSERT_EQ(Count_In(to_terminal, "\x1bXsa"), 1u);
            Result(Abort_Confirmed);
        }
        std::string answer = Answer();
        if (row.abort_result) {
            Expect_Names(answer, "AbortRequest", "78", "W2");
            EXPECT_EQ(Root_Attr(answer, "OverallResult"), row.abort_result) << answer;
        } else {
            EXPECT_EQ(answer, "");
        }
        Eft_Disconnected = true;
        Passes();
        answer = Answer();
        if (row.lost_result) {
            Expect_Names(answer, "AbortRequest", "78", "W2");
            EXPECT_EQ(Attr_Of(answer, "ResponseCode"), "-100") << answer;
        } else {
            EXPECT_EQ(answer, "");
        }
        EXPECT_EQ(Opi_Request.RequestID, "78");
    }
}

// Payment 11 is answered; RepeatLastMessage 22 on the same connection is
// answered as itself, with payment 11's header in OriginalHeader, and a
// second repeat, 23, names itself too. Where repeats are not allowed, the
// refusal names the repeat, never the payment answered before it.
TEST_F(Answer_Header, ARepeatIsAnsweredAsItself) {
    struct Row {
        const char* what;
        bool service_only;
        int repeat_setting;
        const char* result;  // the first repeat's OverallResult
        const char* approved;  // the payment's own result (a STAN of its own)
    };
    const Row rows[] = {
        {"repeated from the last answer", false, 1, "Success", Approved},
        {"repeats not allowed", true, 0, "Failure", "\x1bXP\x1br0\x1b" "A1250\x1bs000778"},
    };
    Open();
    for (const Row& row : rows) {
        if (row.service_only && Is_Legacy) continue;
        SCOPED_TRACE(row.what);
        repeat_last_msg = row.repeat_setting;
        ASSERT_EQ(Count_In(Send(Payment("11")), "\x1bXP"), 1u);
        Result(row.approved);
        Expect_Names(Answer(), "CardPayment", "11", "W1");
        EXPECT_EQ(Send(Repeat("22")), "");
        const std::string first = Answer();
        Expect_Names(first, "RepeatLastMessage", "22", "W1");
        EXPECT_EQ(Root_Attr(first, "OverallResult"), row.result) << first;
        if (std::string(row.result) == "Success") {
            const size_t header = first.find("<OriginalHeader");
            ASSERT_NE(header, std::string::npos) << first;
            const std::string original = first.substr(header, first.find('>', header) - header);
            EXPECT_EQ(Attr_Of(original, "RequestType"), "CardPayment") << original;
            EXPECT_EQ(Attr_Of(original, "RequestID"), "11") << original;
        }
        EXPECT_EQ(Send(Repeat("23")), "");
        Expect_Names(Answer(), "RepeatLastMessage", "23", "W1");
    }
}

// Payment 77 is approved and answered; AbortRequest 78 crosses that answer
// and its abort reaches the idle terminal, which ACKs it and never answers.
// A second later the POS sends RepeatLastMessage 79, or payment 79. 79 is
// served as itself, and 78 still gets its one short "Failure" at the latest
// when the wait for the abort's answer runs out, whatever came after it.
TEST_F(Answer_Header, AnAbortOnAnIdleTerminalIsAnsweredWhateverFollowsIt) {
    struct Row {
        const char* what;
        bool payment;         // 79 is a payment (else a RepeatLastMessage)
        const char* approved;  // 77's approval (a STAN of its own)
    };
    const Row rows[] = {{"a repeat follows", false, "\x1bXP\x1br0\x1b" "A1250\x1bs000701"},
                        {"a payment follows", true, "\x1bXP\x1br0\x1b" "A1250\x1bs000702"}};
    if constexpr (Is_Legacy) {
        abort_request = 1;   // "Xsa"
        abort_response = 1;  // aborts are answered
    }
    repeat_last_msg = 1;
    Open();
    timeout_opi_t4 = 0;  // the connection stays for every answer
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(Count_In(Send(Payment("77")), "\x1bXP"), 1u);
        Result(row.approved);
        Expect_Names(Answer(), "CardPayment", "77", "W1");
        ASSERT_EQ(Count_In(Send_Acked(Abort("78"), "\x1bXsa"), "\x1bXsa"), 1u) << Log();
        Passes();  // the abort's ACK
        EXPECT_EQ(Answer(), "");
        clock.Advance_Ms(1000);
        std::vector<std::string> answers;
        if (row.payment) {
            ASSERT_EQ(Count_In(Send(Payment("79")), "\x1bXP"), 1u) << Log();
            Result("\x1bXP\x1br0\x1b" "A1250\x1bs000779");
        } else {
            EXPECT_EQ(Send(Repeat("79")), "");
        }
        EXPECT_NE(t_AbortAnswer, 0) << "79 came after the wait for the abort's answer";
        for (const std::string& doc : Documents(net_peer::Recv(pos, 300))) answers.push_back(doc);
        clock.Advance_Ms((timeout_trn_req + 1) * 1000);
        Passes();
        EXPECT_EQ(t_AbortAnswer, 0);
        for (const std::string& doc : Documents(net_peer::Recv(pos, 300))) answers.push_back(doc);
        ASSERT_EQ(answers.size(), 2u) << Log();
        for (const std::string& doc : answers) {
            if (Root_Attr(doc, "RequestID") == "78") {
                Expect_Names(doc, "AbortRequest", "78", "W2");
                EXPECT_EQ(Root_Attr(doc, "OverallResult"), "Failure") << doc;
                continue;
            }
            Expect_Names(doc, row.payment ? "CardPayment" : "RepeatLastMessage", "79", "W1");
            EXPECT_EQ(Root_Attr(doc, "OverallResult"), "Success") << doc;
        }
        EXPECT_TRUE(Documents(net_peer::Recv(pos, 100)).empty());
    }
}

// Payment 77 and AbortRequest 78's abort are ACKed; the terminal is lost
// before it answers either. Each request gets its own answer: 77 the "-100" of the
// lost terminal, 78 the short "Failure" of an abort that came too late, never
// 77's "-100" under the abort's header.
TEST_F(Answer_Header, AnAbortAndItsPaymentEachGetTheirOwnAnswerWhenTheTerminalIsLost) {
    if constexpr (Is_Legacy) {
        abort_request = 1;   // "Xsa"
        abort_response = 1;  // aborts are answered
    }
    Open();
    timeout_opi_t4 = 0;
    ASSERT_EQ(Count_In(Send(Payment("77")), "\x1bXP"), 1u);
    pty.Send(Ack_Frame_Bytes);
    Passes();
    ASSERT_EQ(Count_In(Send_Acked(Abort("78"), "\x1bXsa"), "\x1bXsa"), 1u) << Log();
    EXPECT_EQ(Answer(), "");
    Eft_Disconnected = true;
    Passes();
    const std::vector<std::string> answers = Documents(net_peer::Recv(pos, 300));
    ASSERT_EQ(answers.size(), 2u) << Log();
    for (const std::string& doc : answers) {
        if (Root_Attr(doc, "RequestID") == "78") {
            Expect_Names(doc, "AbortRequest", "78", "W2");
            EXPECT_EQ(Root_Attr(doc, "OverallResult"), "Failure") << doc;
            EXPECT_NE(Attr_Of(doc, "ResponseCode"), "-100") << doc;
            continue;
        }
        Expect_Names(doc, "CardPayment", "77", "W1");
        EXPECT_EQ(Root_Attr(doc, "OverallResult"), "Failure") << doc;
        EXPECT_EQ(Attr_Of(doc, "ResponseCode"), "-100") << doc;
    }
    EXPECT_TRUE(Documents(net_peer::Recv(pos, 100)).empty());
}

}  // namespace
