// A device answer settles only the dialog that asked for it, through whole
// passes over loopback sockets and a pseudo-terminal: payment 77's print or
// menu goes unanswered (a print given up by t_OpiT3T, a menu ended by the
// terminal's result), payment 79 comes on a new POS connection with the same
// dialog, and an answer that is not 79's arrives before 79's own. The
// terminal gets exactly one EVENT_RES for 79's event, and it carries 79's
// own answer.
#include <sys/socket.h>

#include <ostream>
#include <string>

#include "channels/channels.h"
#include "legacy/variant.h"
#include "link/frame.h"
#include "opi/opi_message.h"
#include "opi/opi_parser.h"
#include "platform/net.h"
#include "shell/settings.h"
#include "tests/channels/net_peer.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/service_fixture.h"
#include "tests/support/terminal_line.h"

namespace {

const std::string Result = Frame_Bytes_Of(DRAVIK_TRN_RES, "\x1bXP\x1br0\x1b" "A1250\x1bs000777");

std::string Payment_Of(const std::string& id) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CardServiceRequest RequestType=\"CardPayment\" "
           "WorkstationID=\"W1\" RequestID=\"" +
           id + "\"><TotalAmount>12.50</TotalAmount></CardServiceRequest>";
}

// An attribute written only when it has a value.
std::string Attr_If(const char* name, const std::string& value) {
    return value.empty() ? "" : std::string(" ") + name + "=\"" + value + "\"";
}

// What a DeviceResponse names in its root, and the answer it carries: for a
// print "Success" or "Failure", for a menu the item chosen.
struct Answer {
    std::string request_id;
    std::string sequence_id;
    std::string workstation;
    std::string value;
};

std::string Print_Answer(const Answer& a) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeviceResponse RequestType=\"Output\"" +
           Attr_If("WorkstationID", a.workstation) + Attr_If("RequestID", a.request_id) +
           Attr_If("SequenceID", a.sequence_id) + " OverallResult=\"" + a.value +
           "\"><Output OutDeviceTarget=\"Printer\" OutResult=\"" + a.value + "\"/></DeviceResponse>";
}

std::string Menu_Answer(const Answer& a) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeviceResponse RequestType=\"Input\"" +
           Attr_If("WorkstationID", a.workstation) + Attr_If("RequestID", a.request_id) +
           Attr_If("SequenceID", a.sequence_id) +
           " OverallResult=\"Success\"><Input InDeviceTarget=\"CashierKeyboard\" InResult=\"Success\"><InNumber>" +
           a.value + "</InNumber></Input></DeviceResponse>";
}

enum class Dialog { Print, Menu };

const char* Event_Of(Dialog d) {
    return d == Dialog::Print ? "\x1b" "eT\x1ct1\x1cTUCTENKA" : "\x1b" "eM\x1cM3031\x1cLPotvrdit?";
}

class Device_Answers : public Service_Test {
protected:
    void SetUp() override {
        Service_Test::SetUp();
        ASSERT_NO_FATAL_FAILURE(Serial_Terminal());
        ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
        pos_port = Listener(&Pos_Listen);
        device_listener = net_peer::Listen(&device_port);
        ASSERT_GE(device_listener, 0);
        pos_device_port = device_port;
        timeout_trn_req = 60;
        timeout_opi_t3t = 2;
        menu_opt = 0;  // item 0 No ("30"), item 1 Yes ("31")
    }
    void TearDown() override {
        if (device >= 0) Plat_Fd_Close(device);
        Plat_Fd_Close(device_listener);
        Service_Test::TearDown();
    }

    // A payment on a new POS connection, sent on to the terminal and
    // acknowledged by it.
    void Payment(const std::string& id) {
        pos = Connect(pos_port);
        Pass();
        ASSERT_NE(Pos_Main, 0);
        ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Payment_Of(id))));
        Pass();
        ASSERT_EQ(Count_In(pty.Receive(300), "\x1bXP"), 1u);
        pty.Send(Ack_Frame_Bytes);
        Pass();
    }
    // The terminal's event, and the DeviceRequest it gives the POS on a
    // device connection of its own.
    std::string Event(Dialog d) {
        pty.Send(Frame_Bytes_Of(DRAVIK_EVENT_REQ, Event_Of(d)));
        Pass();
        if (device >= 0) Plat_Fd_Close(device);
        device = net_peer::Accept(device_listener);
        EXPECT_GE(device, 0) << "no device connection";
        return Opi_Frame_Receive(device);
    }
    // The payment's dialog goes unanswered: a print is given up at
    // t_OpiT3T (answered -1), a menu is ended by the terminal's result;
    // then the payment has its result and its POS goes. The request is
    // kept.
    void Unanswered_Payment(Dialog d, std::string* request) {
        ASSERT_NO_FATAL_FAILURE(Payment("77"));
        *request = Event(d);
        if (d == Dialog::Print) {
            clock.Advance_Ms(3000);
            const std::string got = Acked_During(pty, [&] { Pass(); });
            ASSERT_EQ(Count_In(got, "\x1b" "eT\x1bu-1"), 1u) << got;
        }
        pty.Send(Result);
        Pass();
        const std::string answer = net_peer::Recv(pos, 300);
        ASSERT_EQ(Attr_Of(answer, "RequestID"), "77") << answer;
        shutdown(pos, SHUT_RDWR);
        for (int i = 0; i < 20 && Pos_Main != 0; ++i) Pass();
        ASSERT_EQ(Pos_Main, 0);
    }

    uint16_t pos_port = 0;
    uint16_t device_port = 0;
    int device_listener = -1;
    int device = -1;
    int pos = -1;
};

// The rows: an answer that is not 79's comes first (carrying, with
// SequenceIDs, the SequenceID of 77's request), then 79's own.
struct Stray_Case {
    const char* name;
    bool sequence_ids;
    Dialog dialog;
    const char* stray_request_id;  // "" for none
    const char* stray_workstation;
    const char* stray_value;
    const char* own_value;
    const char* event_res;  // the EVENT_RES of 79's own answer
};

const Stray_Case Stray_Cases[] = {
    {"PrintLateBySequenceId", true, Dialog::Print, "", "", "Success", "Failure", "\x1b" "eT\x1bu-1"},
    {"PrintLateBySequenceIdAndRequestId", true, Dialog::Print, "77", "1", "Success", "Failure", "\x1b" "eT\x1bu-1"},
    {"PrintLateByRequestId", false, Dialog::Print, "77", "1", "Success", "Failure", "\x1b" "eT\x1bu-1"},
    {"MenuLateBySequenceId", true, Dialog::Menu, "", "", "0", "1", "\x1b" "eM\x1bu31"},
    {"MenuLateByRequestId", false, Dialog::Menu, "77", "1", "0", "1", "\x1b" "eM\x1bu31"},
    {"MenuOfAnotherPos", false, Dialog::Menu, "999", "OTHERPOS", "0", "1", "\x1b" "eM\x1bu31"},
};

void PrintTo(const Stray_Case& c, std::ostream* os) { *os << c.name; }

class Device_Answers_Stray : public Device_Answers, public ::testing::WithParamInterface<Stray_Case> {};

// The answer that is not 79's is logged as not awaited and changes nothing:
// with SequenceIDs, 79's request never carries the number of 77's; 79's own
// answer is the one the terminal gets, once.
TEST_P(Device_Answers_Stray, OnlyTheDialogsOwnAnswerSettlesIt) {
    const Stray_Case& c = GetParam();
    sequence_id = c.sequence_ids;
    const auto document = [&](const Answer& a) { return c.dialog == Dialog::Print ? Print_Answer(a) : Menu_Answer(a); };

    std::string earlier;
    ASSERT_NO_FATAL_FAILURE(Unanswered_Payment(c.dialog, &earlier));
    ASSERT_NO_FATAL_FAILURE(Payment("79"));
    const std::string request = Event(c.dialog);
    ASSERT_EQ(Attr_Of(request, "RequestID"), "79") << request;
    const std::string earlier_sequence = c.sequence_ids ? Attr_Of(earlier, "SequenceID") : "";
    const std::string own_sequence = c.sequence_ids ? Attr_Of(request, "SequenceID") : "";
    if (c.sequence_ids) {
        ASSERT_NE(earlier_sequence, "<none>") << earlier;
        EXPECT_NE(own_sequence, earlier_sequence) << request;
    }
    log.emplace();

    const Answer stray{c.stray_request_id, earlier_sequence, c.stray_workstation, c.stray_value};
    ASSERT_TRUE(net_peer::Send(device, Opi_Frame_Of(document(stray))));
    Pass();
    EXPECT_EQ(Count_In(pty.Receive(300), "\x1b" "e"), 0u) << "the stray answer reached the terminal";
    EXPECT_EQ(Count_In(Log(), "NOT AWAITED, IGNORED"), 1u) << Log();

    const Answer own{"79", own_sequence, "W1", c.own_value};
    ASSERT_TRUE(net_peer::Send(device, Opi_Frame_Of(document(own))));
    std::string got = Acked_During(pty, [&] { Pass(); });
    got += pty.Receive(300);
    EXPECT_EQ(Count_In(got, "\x1b" "e"), 1u) << got;
    EXPECT_EQ(Count_In(got, c.event_res), 1u) << got;
}

INSTANTIATE_TEST_SUITE_P(Rows, Device_Answers_Stray, ::testing::ValuesIn(Stray_Cases),
                         [](const ::testing::TestParamInfo<Stray_Case>& row) { return std::string(row.param.name); });

}  // namespace
