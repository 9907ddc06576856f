// A dialog and the connections it belongs to, through whole passes over
// loopback sockets and a pseudo-terminal or a LAN terminal's connection: the
// working text never closes the device connection a dialog waits on, a
// broken DeviceResponse ends only the dialog it names, and a dialog ends
// with the terminal connection its event came on.
#include <ostream>
#include <string>
#include <vector>

#include "channels/channels.h"
#include "engine/dialogs.h"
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

const std::string Payment =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CardServiceRequest RequestType=\"CardPayment\" "
    "WorkstationID=\"W1\" RequestID=\"5\"><TotalAmount>12.50</TotalAmount></CardServiceRequest>";

const char* const Display_Event = "\x1b" "eL\x1cLVlozte kartu";
const char* const Menu_Event = "\x1b" "eM\x1cM3031\x1cLPotvrdit?";  // item 0 No ("30"), item 1 Yes ("31")
const char* const Print_Event = "\x1b" "eT\x1ct1\x1cTUCTENKA";
const std::string Menu_Yes = "\x1b" "eM\x1bu31";

// An attribute written only when it has a value.
std::string Attr_If(const char* name, const std::string& value) {
    return value.empty() || value == "<none>" ? "" : std::string(" ") + name + "=\"" + value + "\"";
}

// The POS's answer to the DeviceRequest `request`, as the POS writes it.
std::string Answer_To(const std::string& request, const std::string& value = "Success") {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeviceResponse RequestType=\"" +
                             Attr_Of(request, "RequestType") + "\" WorkstationID=\"W1\"" +
                             Attr_If("RequestID", Attr_Of(request, "RequestID")) +
                             Attr_If("SequenceID", Attr_Of(request, "SequenceID")) + " OverallResult=\"Success\">";
    if (request.find("InDeviceTarget") != std::string::npos)
        return head + "<Input InDeviceTarget=\"CashierKeyboard\" InResult=\"Success\"><InNumber>" + value +
               "</InNumber></Input></DeviceResponse>";
    return head + "<Output OutDeviceTarget=\"" + Attr_Of(request, "OutDeviceTarget") + "\" OutResult=\"" + value +
           "\"/></DeviceResponse>";
}

class Dialog_Connections : public Service_Test {
protected:
    void SetUp() override {
        Service_Test::SetUp();
        ASSERT_EQ(Opi_Parser_Init(Opi_Message), 0);
        pos_port = Listener(&Pos_Listen);
        device_listener = net_peer::Listen(&device_port);
        ASSERT_GE(device_listener, 0);
        pos_device_port = device_port;
        timeout_trn_req = 60;
        menu_opt = 0;
    }
    void TearDown() override {
        for (int fd : devices) Plat_Fd_Close(fd);
        Plat_Fd_Close(device_listener);
        Service_Test::TearDown();
    }

    // The terminal: on the pseudo-terminal, or on a LAN connection (`lan`).
    void Term_Send(const std::string& bytes) {
        if (lan >= 0)
            net_peer::Send(lan, bytes);
        else
            pty.Send(bytes);
    }
    std::string Term_Receive(int ms) { return lan >= 0 ? net_peer::Recv(lan, ms) : pty.Receive(ms); }
    // A LAN terminal connects to the program's terminal listener.
    void Lan_Terminal_Connects() {
        eft_port = "LAN";
        Eft_Port_Kind = PORT_LAN;
        if (eft_listen_port == 0) eft_listen_port = Listener(&Eft_Listen);
        lan = Connect(eft_listen_port);
        Pass();
        ASSERT_NE(Eft_Link, 0);
    }

    // Payment 5 on a new POS connection, sent on to the terminal and ACKed.
    void Payment_Acked() {
        pos = Connect(pos_port);
        Pass();
        ASSERT_NE(Pos_Main, 0);
        ASSERT_TRUE(net_peer::Send(pos, Opi_Frame_Of(Payment)));
        Pass();
        ASSERT_EQ(Count_In(Term_Receive(300), "\x1bXP"), 1u) << Log();
        Term_Send(Ack_Frame_Bytes);
        Pass();
    }
    // The terminal's event; what the terminal got in the same pass.
    std::string Event(const char* data) {
        Term_Send(Frame_Bytes_Of(DRAVIK_EVENT_REQ, data));
        Pass();
        return Term_Receive(200);
    }
    // The next DeviceRequest the POS got, on a device connection it accepted
    // now or on the one it holds (`device`).
    std::string Device_Request() {
        while (net_peer::Readable(device_listener, 50)) {
            device = net_peer::Accept(device_listener);
            EXPECT_GE(device, 0);
            devices.push_back(device);
        }
        return Opi_Frame_Receive(device);
    }
    // The POS sends a document on a connection; what the terminal got in the
    // pass that reads it. With `event_res` an EVENT_RES is awaited there, and
    // the terminal on the pseudo-terminal ACKs it.
    std::string Pos_Sends(int fd, const std::string& xml, bool event_res) {
        EXPECT_TRUE(net_peer::Send(fd, Opi_Frame_Of(xml)));
        if (lan >= 0 || !event_res) {
            Pass();
            return Term_Receive(300);
        }
        std::string got = Acked_During(pty, [&] { Pass(); });
        return got + pty.Receive(200);
    }

    uint16_t pos_port = 0;
    uint16_t eft_listen_port = 0;
    uint16_t device_port = 0;
    int device_listener = -1;
    int device = -1;
    std::vector<int> devices;
    int pos = -1;
    int lan = -1;
};

// ---- The working text and the device connection a dialog waits on ----

// T2 (1 s) expires while a dialog waits on its device connection, with the
// working text on and the device connection reopened before it or closed
// after it by the settings.
struct Working_Text_Case {
    const char* name;
    bool reopen;      // dev_reopen
    bool disp_close;  // dev_disp_close
    bool menu;        // a menu waits (after an answered display); else a display
};

const Working_Text_Case Working_Text_Cases[] = {
    {"MenuUnderReopen", true, false, true},
    {"MenuUnderDisplayClose", false, true, true},
    {"DisplayUnderReopen", true, false, false},
};

void PrintTo(const Working_Text_Case& c, std::ostream* os) { *os << c.name; }

class Working_Text : public Dialog_Connections, public ::testing::WithParamInterface<Working_Text_Case> {};

// The working text goes out on the connection the dialog waits on and leaves
// it open; the POS's answer there reaches the terminal: the menu its one
// EVENT_RES with the cashier's key, the display its one ACK.
TEST_P(Working_Text, NeverClosesTheConnectionADialogWaitsOn) {
    const Working_Text_Case& c = GetParam();
    disp_msg = 1;
    timeout_opi_t2 = 1;
    timeout_opi_t3d = 0;
    dev_res_ack = 1;
    sequence_id = true;
    dev_reopen = c.reopen;
    dev_disp_close = c.disp_close;
    ASSERT_NO_FATAL_FAILURE(Serial_Terminal());
    ASSERT_NO_FATAL_FAILURE(Payment_Acked());

    EXPECT_EQ(Event(Display_Event), "");
    std::string waiting = Device_Request();
    ASSERT_EQ(Attr_Of(waiting, "OutDeviceTarget"), "CashierDisplay") << waiting;
    if (c.menu) {
        // The display is answered (on the main connection, as the POS may).
        EXPECT_EQ(Pos_Sends(pos, Answer_To(waiting), false), Ack_Frame_Bytes);
        EXPECT_EQ(Event(Menu_Event), Ack_Frame_Bytes);
        waiting = Device_Request();
        ASSERT_EQ(Attr_Of(waiting, "RequestType"), "Input") << waiting;
    }
    const int waited_on = device;

    clock.Advance_Ms(2500);
    Pass();
    const std::string working = Device_Request();
    EXPECT_EQ(Attr_Of(working, "OutDeviceTarget"), "CashierDisplay") << working;
    EXPECT_EQ(device, waited_on) << "the working text went on another connection";
    EXPECT_FALSE(Closed_Far(waited_on, 200)) << Log();

    const std::string got = Pos_Sends(waited_on, Answer_To(waiting, "1"), c.menu);
    if (c.menu) {
        EXPECT_EQ(Count_In(got, "\x1b" "e"), 1u) << got;
        EXPECT_EQ(Count_In(got, Menu_Yes), 1u) << got;
    } else {
        EXPECT_EQ(got, Ack_Frame_Bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Working_Text, ::testing::ValuesIn(Working_Text_Cases),
                         [](const ::testing::TestParamInfo<Working_Text_Case>& row) { return std::string(row.param.name); });

// ---- Broken answers ----

// A menu waits (under dev_res_ack 0, after a display ACKed before its own
// answer came, which still waits too); a broken DeviceResponse comes.
struct Broken_Case {
    const char* name;
    bool display_first;
    bool sequence_ids;
    // The broken document; `display` is the display's request.
    std::string (*document)(const std::string& display);
    const char* event_res;  // what the broken answer gives the terminal ("": nothing, the menu waits on)
};

const char* const Broken_Tail = "<broken";

std::string Foreign_Input(const std::string&) {
    return std::string("<?xml version=\"1.0\"?><DeviceResponse RequestType=\"Input\" WorkstationID=\"OTHERPOS\" "
                       "RequestID=\"999\" OverallResult=\"Success\"><Input InDeviceTarget=\"CashierKeyboard\" "
                       "InResult=\"Success\"><InNumber>0</InNumber>") +
           Broken_Tail;
}
std::string Foreign_Root(const std::string&) {
    return std::string("<?xml version=\"1.0\"?><DeviceResponse RequestType=\"Input\" WorkstationID=\"OTHERPOS\" "
                       "RequestID=\"999\" OverallResult=\"Success\">") +
           Broken_Tail;
}
// The display's answer, broken after its Output element.
std::string Display_Output(const std::string& display) {
    std::string whole = Answer_To(display);
    return whole.substr(0, whole.find("</DeviceResponse>")) + Broken_Tail;
}
// The display's answer, broken right after its root.
std::string Display_Root(const std::string& display) {
    std::string whole = Answer_To(display);
    return whole.substr(0, whole.find("<Output")) + Broken_Tail;
}
std::string Naming_Nothing(const std::string&) {
    return std::string("<?xml version=\"1.0\"?><DeviceResponse OverallResult=\"Success\">") + Broken_Tail;
}

const Broken_Case Broken_Cases[] = {
    {"AnotherPosAnswersTheMenu", false, false, Foreign_Input, ""},
    {"AnotherPosRootOnly", false, true, Foreign_Root, ""},
    {"TheDisplaysBySequenceId", true, true, Display_Output, ""},
    {"TheDisplaysByItsTarget", true, false, Display_Output, ""},
    {"TheDisplaysByItsRootsRequestType", true, false, Display_Root, ""},
    {"NamingNothingEndsTheMenu", false, false, Naming_Nothing, "\x1b" "eM\x1bu-1"},
};

void PrintTo(const Broken_Case& c, std::ostream* os) { *os << c.name; }

class Broken_Answer : public Dialog_Connections, public ::testing::WithParamInterface<Broken_Case> {};

// What the broken document said is judged as for a whole answer: one that
// names another request or the display is logged and reaches no terminal,
// and the menu gets the one answer of its own; one that names nothing ends
// the menu by its failure rule.
TEST_P(Broken_Answer, EndsOnlyTheDialogItNames) {
    const Broken_Case& c = GetParam();
    dev_res_ack = 0;
    dev_reopen = false;
    dev_res_close = false;
    timeout_opi_t3d = 0;
    sequence_id = c.sequence_ids;
    ASSERT_NO_FATAL_FAILURE(Serial_Terminal());
    ASSERT_NO_FATAL_FAILURE(Payment_Acked());
    std::string display;
    if (c.display_first) {
        EXPECT_EQ(Event(Display_Event), Ack_Frame_Bytes);
        display = Device_Request();
    }
    EXPECT_EQ(Event(Menu_Event), Ack_Frame_Bytes);
    const std::string menu = Device_Request();
    ASSERT_EQ(Attr_Of(menu, "RequestType"), "Input") << menu;

    const std::string got = Pos_Sends(device, c.document(display), c.event_res[0] != '\0');
    EXPECT_EQ(Count_In(Log(), "BROKEN"), 1u) << Log();
    if (c.event_res[0] != '\0') {
        EXPECT_EQ(Count_In(got, "\x1b" "e"), 1u) << got;
        EXPECT_EQ(Count_In(got, c.event_res), 1u) << got;
        EXPECT_FALSE(Dialog_Pending[DIALOG_MENU]);
        return;
    }
    EXPECT_EQ(Count_In(got, "\x1b" "e"), 0u) << "the broken answer reached the terminal: " << got;
    EXPECT_TRUE(Dialog_Pending[DIALOG_MENU]);
    const std::string own = Pos_Sends(device, Answer_To(menu, "1"), true);
    EXPECT_EQ(Count_In(own, "\x1b" "e"), 1u) << own;
    EXPECT_EQ(Count_In(own, Menu_Yes), 1u) << own;
}

INSTANTIATE_TEST_SUITE_P(Rows, Broken_Answer, ::testing::ValuesIn(Broken_Cases),
                         [](const ::testing::TestParamInfo<Broken_Case>& row) { return std::string(row.param.name); });

// ---- The terminal connection a dialog belongs to ----

// A dialog waits; the LAN terminal connects anew (the old connection is
// closed, the payment answered -100); then its answer or its timer comes.
struct Gone_Case {
    const char* name;
    const char* event;
    bool late_answer;   // the POS answers; else the dialog's timer expires
};

const Gone_Case Gone_Cases[] = {
    {"MenuAnswered", Menu_Event, true},
    {"PrintAnswered", Print_Event, true},
    {"PrintGivenUpByItsTimer", Print_Event, false},
    {"DisplayAnswered", Display_Event, true},
    {"DisplayAckedByItsTimer", Display_Event, false},
};

void PrintTo(const Gone_Case& c, std::ostream* os) { *os << c.name; }

class Terminal_Gone : public Dialog_Connections, public ::testing::WithParamInterface<Gone_Case> {};

// The dialog ended with the old connection: the new one gets nothing of it
// (no EVENT_RES, no ACK), and a late answer is logged as not awaited.
TEST_P(Terminal_Gone, ADialogEndsWithItsTerminalConnection) {
    const Gone_Case& c = GetParam();
    dev_res_ack = 1;
    timeout_opi_t3d = 2;
    timeout_opi_t3t = 2;
    ASSERT_NO_FATAL_FAILURE(Lan_Terminal_Connects());
    const int first = lan;
    ASSERT_NO_FATAL_FAILURE(Payment_Acked());
    Event(c.event);
    const std::string request = Device_Request();

    ASSERT_NO_FATAL_FAILURE(Lan_Terminal_Connects());
    EXPECT_TRUE(Closed_Far(first));
    Pass();  // the idle pass reports the loss
    EXPECT_NE(net_peer::Recv(pos, 300).find("-100"), std::string::npos);
    log.emplace();

    std::string got;
    if (c.late_answer) {
        const bool menu = request.find("InDeviceTarget") != std::string::npos;
        got = Pos_Sends(device, Answer_To(request, menu ? "1" : "Success"), false);
        EXPECT_EQ(Count_In(Log(), "NOT AWAITED"), 1u) << Log();
    } else {
        clock.Advance_Ms(3000);
        Pass();
        got = Term_Receive(300);
    }
    EXPECT_EQ(got, "") << "the new terminal connection got an answer it never asked for";
}

INSTANTIATE_TEST_SUITE_P(Rows, Terminal_Gone, ::testing::ValuesIn(Gone_Cases),
                         [](const ::testing::TestParamInfo<Gone_Case>& row) { return std::string(row.param.name); });

}  // namespace
