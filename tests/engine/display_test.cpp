// The display dialog: text layout, log forms, what the POS receives, and the
// one ACK every display event gets, with a scripted terminal on a
// pseudo-terminal and a POS on loopback that answers, answers late or never.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channels/channels.h"
#include "engine/dialogs.h"
#include "engine/display.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "opi/opi_message.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "tests/support/dialog_stepwise_fixture.h"

namespace {

using namespace dialog_stepwise_fixture;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ------------------------------------------------------------------ layout

struct Format_Case {
    // Copied to the global disp_lines. In the service table a nonzero value gives a two-line
    // layout, and 0 keeps up to five non-blank lines.
    int lines;
    // Copied to the global disp_length, the width of the blanks that fill an empty line: {2, 3,
    // "X"} expects X and then a line of three spaces.
    int length;
    std::string in;
    std::string out;
};

// Runs one table row through Disp_Text_Format, which takes its settings from globals and rewrites
// the buffer in place. The two globals keep the row's values afterwards, so a test that depends on
// them has to set its own. Input beyond 250 characters would be cut by snprintf before the layout
// sees it.
std::string Format(const Format_Case& c) {
    disp_lines = c.lines;
    disp_length = c.length;
    char text[251] = {};
    snprintf(text, sizeof text, "%s", c.in.c_str());
    Disp_Text_Format(text, sizeof text);
    return text;
}

TEST(Display_Format, Lines_Length_Long_And_Control_Laden_Texts) {
    if (Is_Legacy) GTEST_SKIP() << "the legacy layout has its own table";
    Reset_All();
    const std::string a60(60, 'a'), a50(50, 'a');
    // An adjacent pair wins over an earlier single line: "A\n\nC\nD" expects C and D, while
    // "A\n\nC" expects A and C. A string literal is split after a hex escape where the next letter
    // is itself a hex digit; written in one piece, "\x05cd" would be read as a single, longer
    // escape.
    const Format_Case cases[] = {
        // Two lines, chosen by the first matching row.
        {1, 0, " \nHello\nWorld", "Hello\nWorld\n"},
        {1, 0, "Only", "Only\n\n"},
        {1, 0, "A\n\nC\nD", "C\nD\n"},
        {1, 0, "A\n\nC", "A\nC\n"},
        {1, 0, "\n\nC\n\nE", "C\nE\n"},
        {1, 0, "\n\nC", "C\n\n"},
        {1, 0, "\nB\n\nD", "B\nD\n"},
        {1, 0, "A\nB", "A\nB\n"},
        {1, 0, "\nB\n\n\nE", "B\nE\n"},
        {1, 0, "A\n\n\nD", "A\nD\n"},
        {1, 0, "\n\n\nD\nE", "D\nE\n"},
        {1, 0, "\n\n\nD", "D\n\n"},
        {1, 0, "A\n\n\n\nE", "A\nE\n"},
        {1, 0, "\n\n\n\nE", "E\n\n"},
        {1, 4, " \n \n", "    \n    \n"},
        {2, 3, "X", "X\n   \n"},
        {4, 0, "\nB\nC", "B\nC\n"},
        // One line per non-blank line.
        {0, 0, "One\n \nTwo", "One\nTwo\n"},
        {0, 0, "1\n2\n3\n4\n5\n6\n7", "1\n2\n3\n4\n5\n"},
        {0, 0, a60, a50 + "\n"},
        {0, 0, "ab\x05" "cd", "abcd\n"},
        // Printer controls: below 0x14 dropped, from 0x14 kept.
        {1, 0, "\x0F" "Total\x10 5\x14", "Total 5\x14\n\n"},
        {0, 0, "\x01\x02\n\x1B" "Pay\r\n", "\x1B" "Pay\n"},
        // Out of range or nothing to do: unchanged.
        {1, 51, "a\n\nb", "a\n\nb"},
        {0, 51, "a\n\nb", "a\n\nb"},
        {1, 3, "", ""},
        // A negative width counts as 0: no filler.
        {1, -5, "A", "A\n\n"},
        {2, -40, " ", "\n\n"},
    };
    for (const Format_Case& c : cases) {
        // The rows share one assertion, so the trace is what tells which row failed.
        SCOPED_TRACE("lines " + std::to_string(c.lines) + " length " + std::to_string(c.length) + " '" + c.in + "'");
        EXPECT_EQ(Format(c), c.out);
    }
}

TEST(Display_Format, Legacy_Layout) {
    if (!Is_Legacy) GTEST_SKIP() << "the service layout has its own table";
    Reset_All();
    const std::string a45(45, 'a'), a40(40, 'a'), f22(22, ' ');
    // Only the rows with 2 lines and a width up to 40 are reflowed here; 0 or 1 lines, or a width
    // of 41, expect the text back unchanged. A width of 0 or below falls back to 22 blanks, and a
    // line of 45 characters is cut to 40.
    const Format_Case cases[] = {
        {2, 0, "Only", "Only\n" + f22 + "\n"},
        {2, -3, "Only", "Only\n" + f22 + "\n"},
        {2, 5, "Only", "Only\n     \n"},
        {2, 0, a45, a40 + "\n" + f22 + "\n"},
        {2, 0, " \nHello\nWorld", "Hello\nWorld\n"},
        {2, 41, "a\nb", "a\nb"},
        {1, 0, "a\n\nb", "a\n\nb"},
        {0, 0, "a\n\nb", "a\n\nb"},
    };
    for (const Format_Case& c : cases) {
        SCOPED_TRACE("lines " + std::to_string(c.lines) + " length " + std::to_string(c.length) + " '" + c.in + "'");
        EXPECT_EQ(Format(c), c.out);
    }
}

TEST(Display_Format, Long_Text_Stays_Within_The_Buffer) {
    Reset_All();
    // Picks a setting under which the layout really rewrites the text: the legacy table shows 0
    // lines leaving it untouched, which would prove nothing about the bounds.
    disp_lines = Is_Legacy ? 2 : 0;
    disp_length = 0;
    // Five full lines and their newlines are more than the buffer holds.
    std::string in;
    for (int i = 0; i < 5; ++i) in += std::string(60, static_cast<char>('a' + i)) + "\n";
    char text[64] = {};
    // Leaves 63 characters in the array: 60 times a, a newline and two b's. The text is therefore
    // already longer than the 40 bytes announced to the formatter below.
    snprintf(text, sizeof text, "%s", in.substr(0, 63).c_str());
    // This byte lies beyond the announced 40 but still inside the array, so a changed value
    // reveals a write past the stated size without the test itself overrunning memory.
    char guard = text[63];
    Disp_Text_Format(text, 40);
    // 39 characters plus the terminating zero fill the 40 bytes exactly.
    EXPECT_LE(strlen(text), 39u);
    EXPECT_EQ(text[63], guard);
}

// --------------------------------------------------------------- log forms

TEST(Display_Log, Inline_Lines_Are_Trimmed_And_Joined) {
    Reset_All();
    struct Case {
        std::string in;
        std::string out;
    };
    // Control characters and blank lines vanish, the rest is trimmed and joined with a bar. When
    // no line survives, not even the brackets are written. The long row shows the limit of 199
    // characters.
    const Case cases[] = {
        {"  Hello \n\x0F" "Card\n\n  \nPIN  ", " [Hello|Card|PIN]"},
        {"", ""},
        {" \n\x01\n", ""},
        {std::string(250, 'x'), " [" + std::string(199, 'x') + "]"},
    };
    for (const Case& c : cases) {
        // The whole of the shared Log_Line_Buf is compared below, so each case has to begin a
        // fresh line.
        Log_Line_Begin();
        Log_Text_Inline(c.in.c_str());
        EXPECT_EQ(std::string(Log_Line_Buf), c.out);
    }
}

TEST(Display_Log, Lines_Carry_Their_Style_Letter) {
    Reset_All();
    Log_Capture log;
    // The leading control character selects the letter: 0x0F gives C, 0x11 gives L, 0x14 gives N,
    // and a line without one gets a space. The closing 0x10 and 0x16 leave no trace in the log,
    // and the 210 y's are cut to 199.
    std::string in = "\x0F" "Bold\x10\nPlain\n\x11Small\x16\n\x14N\n" + std::string(210, 'y');
    Log_Text_Lines(in.c_str());
    EXPECT_EQ(log.Text(), "\nC 'Bold'\n  'Plain'\nL 'Small'\nN 'N'\n  '" + std::string(199, 'y') + "'\n\n");
}

// --------------------------------------------------------- the dialog

enum class Pos_Behaviour { Answers, Answers_Late, Never, Unreachable };

const char* Name(Pos_Behaviour b) {
    switch (b) {
    case Pos_Behaviour::Answers: return "answers";
    case Pos_Behaviour::Answers_Late: return "answers late";
    case Pos_Behaviour::Never: return "never answers";
    case Pos_Behaviour::Unreachable: return "unreachable";
    }
    return "";
}

class Display_Dialog : public Dialog_Stepwise_Test {
protected:
    // The base SetUp runs first, so nothing it sets can overwrite the values given here.
    void SetUp() override {
        Dialog_Stepwise_Test::SetUp();
        timeout_opi_t3d = 5;
        timeout_eft_t2 = 30;
        timeout_connect = 1;
        dev_reopen = false;
    }
    // Builds the event as the terminal would send it, with the type ahead of the text: Show("PIN",
    // "ET02") passes the sub-fields EET02 and LPIN. The result is that of Dispatch_Event, which
    // the tests expect to be above 0 when a request went out and 0 when the display was not
    // forwarded.
    int Show(const std::string& text, const std::string& event_type = "") {
        std::vector<std::string> subs;
        if (!event_type.empty()) subs.push_back("E" + event_type);
        subs.push_back("L" + text);
        return Dispatch_Event(Event_Data("L", subs));
    }
    // The POS's DeviceResponse to the display, as Opi_Dispatch hands it on.
    void Pos_Answers() {
        // Clears what an earlier response left, so that only the fields set below count.
        Opi_Area_Clear(Opi_Device_Response);
        Opi_Device_Response.RequestType = "Output";
        Opi_Device_Response.OutDeviceTarget = "CashierDisplay";
        Opi_Device_Response.OutResult = "Success";
        Opi_Device_Response.OverallResult = "Success";
        // The response goes straight to the handler and not over the socket. It names the device
        // channel while that is open, and the main channel otherwise, as when the POS was
        // unreachable.
        DeviceRes(Pos_Device_A != 0 ? &Pos_Device_A : &Pos_Main);
    }
};

// Adds up the ACKs from the event, the response and the expiry, and demands a total of one for
// each pairing of mode and POS behaviour. With mode 1 and a silent POS, the count is 0 after the
// event and 1 after the expiry; with mode 0 it is 1 at once and the expiry adds none.
TEST_F(Display_Dialog, Every_Display_Event_Gets_Exactly_One_Ack) {
    std::vector<int> modes = Is_Legacy ? std::vector<int>{0, 1} : std::vector<int>{0, 1, 2};
    const Pos_Behaviour behaviours[] = {Pos_Behaviour::Answers, Pos_Behaviour::Answers_Late, Pos_Behaviour::Never,
                                        Pos_Behaviour::Unreachable};
    Open_Pos_Main();
    Pos_Device_Up();
    dev_res_close = true;
    for (int mode : modes) {
        for (Pos_Behaviour behaviour : behaviours) {
            SCOPED_TRACE("dev_res_ack " + std::to_string(mode) + ", POS " + Name(behaviour));
            dev_res_ack = mode;
            // Only the device side goes down. Pos_Main stays open, so the display is still tried
            // and fails on the connection, which is what Device_Failed reports.
            if (behaviour == Pos_Behaviour::Unreachable) Pos_Device_Down();
            int sent = Show("PIN");
            bool out = behaviour != Pos_Behaviour::Unreachable;
            EXPECT_EQ(sent > 0, out);
            // Terminal_Acks yields only the ACKs that came since its last call, hence the running
            // sum in acks.
            size_t acks = Terminal_Acks();
            // dev_res_ack 1 waits for the POS when the request went out;
            // otherwise the ACK is there at once.
            EXPECT_EQ(acks, out && mode == 1 ? 0u : 1u);
            EXPECT_EQ(Dialog_Pending[DIALOG_DISPLAY], out);
            EXPECT_EQ(Device_Failed, behaviour == Pos_Behaviour::Unreachable);
            if (behaviour != Pos_Behaviour::Unreachable) {
                EXPECT_TRUE(Pos_Accept());
                if (out) {
                    EXPECT_TRUE(Has(Pos_Read_Xml(), "<TextLine>PIN</TextLine>"));
                    EXPECT_NE(t_OpiT3D, 0);
                }
            }
            switch (behaviour) {
            case Pos_Behaviour::Answers:
                Pos_Answers();
                break;
            case Pos_Behaviour::Answers_Late: {
                // The expiry comes before the answer, so it settles any ACK still open and the
                // response finds nobody waiting.
                Display_Expiry_Ack();
                acks += Terminal_Acks();
                // Capturing starts after the expiry, so the message looked for can only stem from
                // the late response.
                Log_Capture log;
                Pos_Answers();
                EXPECT_TRUE(Has(log.Text(), "NOT AWAITED")) << log.Text();
                break;
            }
            case Pos_Behaviour::Never:
            case Pos_Behaviour::Unreachable:
                Display_Expiry_Ack();
                break;
            }
            acks += Terminal_Acks();
            EXPECT_EQ(acks, 1u);
            EXPECT_FALSE(Display_Ack_Due());
            // A further expiry or a repeated response never ACKs again.
            EXPECT_EQ(Display_Expiry_Ack(), 0);
            Pos_Answers();
            EXPECT_EQ(Terminal_Acks(), 0u);
            // The next round expects to accept a new connection, so one left open here must go
            // first.
            if (Pos_Device_A != 0) Channel_Close(&Pos_Device_A);
            // Brings the device side back for the next mode, whose first three behaviours need it.
            if (behaviour == Pos_Behaviour::Unreachable) Pos_Device_Up();
        }
    }
}

// An ACK given early for one event must not count for the ones that follow: each of the three
// displays has to bring exactly one of its own.
TEST_F(Display_Dialog, Later_Display_Events_Get_Their_Ack_After_An_Early_One) {
    if (Is_Legacy) GTEST_SKIP() << "no pre-open in the legacy program";
    Open_Pos_Main();
    Pos_Device_Up();
    pmg_pre_open = 2;
    // Mode 1 is left out because it holds the ACK back until the POS responds, and no response is
    // given in this test.
    for (int mode : {0, 2}) {
        SCOPED_TRACE("dev_res_ack " + std::to_string(mode));
        dev_res_ack = mode;
        Show("Wait", "ET02");  // early ACK; the gateway is not configured
        EXPECT_EQ(Terminal_Acks(), 1u);
        Pos_Accept(100);
        for (const char* text : {"Insert card", "PIN"}) {
            Show(text, "ET05");
            EXPECT_EQ(Terminal_Acks(), 1u) << text;
            Pos_Accept(100);
        }
        if (Pos_Device_A != 0) Channel_Close(&Pos_Device_A);
    }
}

struct Not_Forwarded_Case {
    const char* name;
    int disable;
    int reduction;
    // Whether Pos_Main is to be open; the loop opens or closes the channel only when its state
    // differs.
    bool pos_open;
    std::string text;
};

TEST_F(Display_Dialog, Not_Forwarded_Displays_Are_Only_Acked) {
    Pos_Device_Up();
    const Not_Forwarded_Case cases[] = {
        {"display disabled", 1, 0, true, "PIN"},
        {"empty text", 0, 0, true, ""},
        {"blank text, reduction 2", 0, 2, true, "   "},
        {"POS closed", 0, 0, false, "PIN"},
    };
    for (const Not_Forwarded_Case& c : cases) {
        SCOPED_TRACE(c.name);
        dev_disp_disable = c.disable;
        disp_reduction = c.reduction;
        if (c.pos_open && Pos_Main == 0) Open_Pos_Main();
        if (!c.pos_open && Pos_Main != 0) Channel_Close(&Pos_Main);
        // Zeroed so that the check below proves the event restarted this timer even though nothing
        // was forwarded. The timer holds seconds, the clock gives milliseconds.
        t_EftT2 = 0;
        EXPECT_EQ(Show(c.text), 0);
        EXPECT_EQ(Terminal_Acks(), 1u);
        EXPECT_EQ(t_EftT2, clock->Now_Ms() / 1000);
        // No connection attempt may have reached the POS, which a return value of 0 alone would
        // not show.
        EXPECT_FALSE(Pos_Connect_Waiting());
        EXPECT_FALSE(Dialog_Pending[DIALOG_DISPLAY]);
    }
    // Blank but not reduced: it goes to the POS.
    dev_disp_disable = 0;
    disp_reduction = 0;
    // The last case closed the main channel, and without it the blank text would be held back for
    // that reason instead.
    if (Pos_Main == 0) Open_Pos_Main();
    Show("   ");
    EXPECT_TRUE(Pos_Connect_Waiting());
}

TEST_F(Display_Dialog, Request_Carries_Sequence_Text_Code_And_Reflowed_Lines) {
    Open_Pos_Main();
    Pos_Device_Up();
    sequence_id = true;
    // The counter is raised before it is used: starting from 6, the request and the log line both
    // carry 7.
    Sequence_Counter = 6;
    atc = true;
    text_code = true;
    disp_lines = 1;
    dev_res_ack = 2;
    Pos_Log_Brief = true;
    Log_Capture log;
    // The code expected from 12x3456789012 is 345678901: the three characters up to the x are
    // dropped, nine are taken and the final 2 is left over. In the service layout the blank first
    // line of the text disappears, so Insert becomes the first TextLine.
    int sent = Dispatch_Event(Event_Data("L", {"C12x3456789012", "EET05", "L \nInsert\ncard"}));
    EXPECT_EQ(Sequence_Counter, 7);
    EXPECT_TRUE(Pos_Accept());
    EXPECT_TRUE(Has(log.Text(), (Is_Legacy ? "<- POS CashierDisplay" : "POS <- CashierDisplay SequenceID=7")));
    if (!Is_Legacy) {
        EXPECT_EQ(std::string(Opi_Device_Request.TextCode.c_str()), "345678901");
        EXPECT_EQ(std::string(Opi_Device_Request.EventType.c_str()), "ET05");
    }
    EXPECT_GT(sent, 0);
    std::string xml = Pos_Read_Xml();
    EXPECT_TRUE(Has(xml, "RequestType=\"Output\"")) << xml;
    EXPECT_TRUE(Has(xml, "OutDeviceTarget=\"CashierDisplay\"")) << xml;
    if (!Is_Legacy) {
        EXPECT_TRUE(Has(xml, "SequenceID=\"7\"")) << xml;
        EXPECT_TRUE(Has(xml, "TextCode=\"345678901\"")) << xml;
        // The code is expected twice, as an attribute of the request and again on the text line.
        EXPECT_TRUE(Has(xml, "<TextLine TextCode=\"345678901\">Insert</TextLine>")) << xml;
    }
}

TEST_F(Display_Dialog, Summary_Line_Of_The_Event) {
    Eft_Log_Brief = true;
    struct Case {
        bool disp_log;
        std::string line;
    };
    // The first form lists the raw sub-fields separated by dots; the second puts the event type
    // after the name and the text in brackets. The legacy rows below show no event type in either
    // form.
    const Case service[] = {
        {false, "EFT -> EvntReqDisplay |e.EET02.LPIN (" + std::to_string(Eft_Link) + ")\n"},
        {true, "EFT -> EvntReqDisplay.EET02 [PIN] (" + std::to_string(Eft_Link) + ")\n"},
    };
    const Case legacy[] = {
        {false, "-> EFT EvntReqDisplay |e.LPIN (" + std::to_string(Eft_Link) + ")\n"},
        {true, "-> EFT EvntReqDisplay [PIN] (" + std::to_string(Eft_Link) + ")\n"},
    };
    // Both tables need the same number of rows: the conditional yields an array the loop can walk
    // only if the two have the same type, length included.
    for (const Case& c : Is_Legacy ? legacy : service) {
        disp_log = c.disp_log;
        Log_Capture log;
        Show("PIN", "ET02");
        EXPECT_TRUE(Has(log.Text(), c.line)) << log.Text();
        // Without disp_log the text follows line by line.
        EXPECT_EQ(Has(log.Text(), "\n  'PIN'\n"), !c.disp_log) << log.Text();
    }
}

TEST_F(Display_Dialog, Expiry_Acks_Only_An_Open_Display_Event) {
    // No display event yet: the expiry has nothing to ACK.
    dev_res_ack = 1;
    EXPECT_EQ(Display_Expiry_Ack(), 0);
    EXPECT_EQ(Terminal_Acks(), 0u);
    EXPECT_FALSE(Display_Ack_Due());
}

// A display is compared by group, not by its exact text: "Working" after "Working..." is held
// back, yet it is forwarded again once "Insert card" has come in between. The order of the steps
// therefore matters. "Language selection" is expected to be held back even the first time.
TEST_F(Display_Dialog, Legacy_Repeated_Group_Is_Only_Acked) {
    if (!Is_Legacy) GTEST_SKIP() << "display groups are the legacy program's";
    Open_Pos_Main();
    Pos_Device_Up();
    disp_reduction = 1;
    Pos_Log_Brief = true;
    struct Step {
        std::string text;
        bool forwarded;
    };
    const Step steps[] = {
        {"Working...", true},       {"Working", false},           {"Please wait", true},
        {"\xC8" "ekejte", false},   {"Insert card", true},        {"Working", true},
        {"Language selection", false}, {"Language selection", false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.text);
        Log_Capture log;
        Show(s.text);
        EXPECT_EQ(Has(log.Text(), "<- POS CashierDisplay"), s.forwarded) << log.Text();
        // A forwarded display still owes its ACK at this point, while one held back is
        // acknowledged at once.
        EXPECT_EQ(Terminal_Acks(), s.forwarded ? 0u : 1u);
        // Settles the ACK a forwarded display left open; the read after it takes that ACK off the
        // line, so it is not counted in the next step.
        Display_Expiry_Ack();
        Terminal_Read();
        if (Pos_Device_A != 0) Channel_Close(&Pos_Device_A);
        // Takes a connection that a forwarded step left waiting, so it is not mistaken for a later
        // one. Steps held back have none, so the result is not checked.
        Pos_Accept(20);
    }
}

}  // namespace
