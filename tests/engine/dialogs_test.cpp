// The dispatch of the terminal's events, the routing of the POS's
// DeviceResponses, and the steps the dialogs share, against a scripted
// terminal on a pseudo-terminal and a POS on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channels/channels.h"
#include "channels/tcp.h"
#include "engine/dialogs.h"
#include "engine/display.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "link/dispatcher.h"
#include "opi/opi_message.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "shell/timers.h"
#include "tests/channels/net_peer.h"
#include "tests/support/dialog_stepwise_fixture.h"
#include "tests/support/link_script.h"
#include "shell/pmg_note.h"

namespace {

using namespace dialog_stepwise_fixture;

// Looks for a part of the text, so time stamps and other lines in the same capture do not disturb
// a check.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// "EFT ->" in the service, "-> EFT" in the legacy program.
std::string Tagged(const char* tag, const char* marker) {
    return Is_Legacy ? std::string(marker) + " " + tag : std::string(tag) + " " + marker;
}

// ------------------------------------------------------------ event table

struct Kind_Case {
    // For a kind that is not known here, the timer rule and dialog are mere fillers: the loop goes
    // on to the next case before it compares them.
    char kind;
    bool known;  // in this program
    Eft_T1_Rule t1;
    Dialog_Kind dialog;
};

// Kinds are told apart by case: 'L' is the display event, but 'l' has no row. DIALOG_KINDS as the
// dialog stands for none, as with 'Q' and 'a', which instead restart the OPI timer along with T1.
TEST(Event_Req_Table, Every_Kind_Has_Its_Row_And_Timer_Rule) {
    const Kind_Case cases[] = {
        {'C', !Is_Legacy, Eft_T1_Rule::Stop, DIALOG_CUSTOMER},
        {'L', true, Eft_T1_Rule::Restart, DIALOG_DISPLAY},
        {'M', true, Eft_T1_Rule::Stop, DIALOG_MENU},
        {'P', true, Eft_T1_Rule::Restart, DIALOG_POLLING},
        {'Q', true, Eft_T1_Rule::Restart_With_Opi_T1, DIALOG_KINDS},
        {'T', true, Eft_T1_Rule::Stop, DIALOG_PRINT},
        {'a', true, Eft_T1_Rule::Restart_With_Opi_T1, DIALOG_KINDS},
        {'l', false, Eft_T1_Rule::Stop, DIALOG_KINDS},
        {'Z', false, Eft_T1_Rule::Stop, DIALOG_KINDS},
        {'\0', false, Eft_T1_Rule::Stop, DIALOG_KINDS},
    };
    for (const Kind_Case& c : cases) {
        SCOPED_TRACE(std::string("kind ") + c.kind);
        const Event_Req_Row* row = Event_Req_Row_Of(c.kind);
        // Stops the test on a mismatch. Past this line a null row is an expected one, and the next
        // line skips it before it is dereferenced.
        ASSERT_EQ(row != nullptr, c.known);
        if (row == nullptr) continue;
        EXPECT_EQ(row->Kind, c.kind);
        EXPECT_NE(row->Handler, nullptr);
        EXPECT_EQ(row->T1, c.t1);
        EXPECT_EQ(row->Dialog, c.dialog);
    }
}

class Event_Dispatch : public Dialog_Stepwise_Test {};

// A timer holds the second it was started, and 0 means stopped. The four small values therefore
// stand for running timers: activity moves T1 and the OPI T1 to the present second and stops T2
// and the no-message timer.
TEST_F(Event_Dispatch, Activity_Gets_The_Ack_And_Restarts_Running_Timers) {
    Eft_Log_Brief = true;
    t_EftT1 = 5;
    t_OpiT1 = 6;
    t_EftT2 = 7;
    t_NoMessage = 8;
    Log_Capture log;
    EXPECT_EQ(Dispatch_Event(Event_Data("a", {})), 0);
    EXPECT_EQ(Terminal_Read(), Ack_Frame);
    int64_t now = clock->Now_Ms() / 1000;
    EXPECT_EQ(t_EftT1, now);
    EXPECT_EQ(t_OpiT1, now);
    EXPECT_EQ(t_EftT2, 0);
    EXPECT_EQ(t_NoMessage, 0);
    EXPECT_TRUE(Has(log.Text(), Tagged("EFT", "->") + " Activity\n"));
}

// The pause is taken on the fake clock, which adds up what was slept, so the test does not really
// wait 40 ms.
TEST_F(Event_Dispatch, Ack_Pauses_Ack_Delay_First) {
    ack_delay = 40;
    EXPECT_EQ(Dispatch_Event(Event_Data("a", {})), 0);
    EXPECT_EQ(clock->Slept_Ms(), 40);
    EXPECT_EQ(Terminal_Acks(), 1u);
}

// Restarting applies to a running timer. One that stands at 0 must not be started by an activity
// event, or it could run out with nothing to wait for.
TEST_F(Event_Dispatch, Stopped_Timers_Stay_Stopped_On_Activity) {
    EXPECT_EQ(Dispatch_Event(Event_Data("a", {})), 0);
    EXPECT_EQ(t_EftT1, 0);
    EXPECT_EQ(t_OpiT1, 0);
}

struct Unknown_Case {
    const char* name;
    std::string data;
    std::string shown;  // the character in the log line
};

// An event that cannot be dispatched returns -1, sends no ACK and leaves T1 alone. Without field e
// there is no kind, so the log shows a NUL character, which needs the counted string constructor
// because a plain literal would end before it.
TEST_F(Event_Dispatch, Unknown_Kind_And_Missing_Field_E_Are_Logged_Unanswered) {
    const Unknown_Case cases[] = {
        {"unknown kind", Event_Data("Z", {"Ltext"}), "Z"},
        {"missing field e", "\x1B" "A100\x1B" "B7", std::string(1, '\0')},
        {"empty message", "", std::string(1, '\0')},
    };
    for (const Unknown_Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fills both records with old text, so that the checks below can tell emptying from never
        // having been filled.
        Opi_Device_Response.OutResult = "left over";
        Opi_Device_Request.RequestType = "left over";
        t_EftT1 = 5;
        std::string text;
        {
            Log_Capture log;
            EXPECT_EQ(Dispatch_Event(c.data), -1);
            text = log.Text();
        }
        EXPECT_TRUE(Has(text, Tagged("EFT", "->") + " UNKNOWN EVENT REQUEST: '" + c.shown + "' !!!\n")) << text;
        EXPECT_EQ(Terminal_Read(), "");
        // The records are emptied for every event, known or not.
        EXPECT_TRUE(Opi_Device_Response.OutResult.empty());
        EXPECT_TRUE(Opi_Device_Request.RequestType.empty());
        EXPECT_EQ(t_EftT1, 5);
    }
}

TEST_F(Event_Dispatch, Kind_C_Is_Unknown_To_The_Legacy_Program) {
    if (!Is_Legacy) GTEST_SKIP() << "the service has customer recognition";
    Log_Capture log;
    EXPECT_EQ(Dispatch_Event(Event_Data("C", {"Ex"})), -1);
    EXPECT_TRUE(Has(log.Text(), "UNKNOWN EVENT REQUEST: 'C' !!!"));
}

// The note is written under pmg_msg 1 and not under 0. It is cleared in between, since otherwise
// the text from the first event would still be there and hide the difference.
TEST_F(Event_Dispatch, Closed_Pos_Is_Noted_For_The_Gateway) {
    pmg_msg = 1;
    Dispatch_Event(Event_Data("a", {}));
    EXPECT_EQ(std::string(Pmg_Note.c_str()), "OPI_CLOSE");
    Pmg_Note.clear();
    pmg_msg = 0;
    Dispatch_Event(Event_Data("a", {}));
    EXPECT_TRUE(Pmg_Note.empty());
}

TEST_F(Event_Dispatch, Display_Event_Reaches_The_Display_Dialog) {
    // POS closed: the display dialog only ACKs, with T2.
    timeout_eft_t2 = 30;
    t_EftT1 = 5;
    EXPECT_EQ(Dispatch_Event(Event_Data("L", {"LPIN"})), 0);
    EXPECT_EQ(Terminal_Read(), Ack_Frame);
    EXPECT_EQ(t_EftT2, clock->Now_Ms() / 1000);
    EXPECT_EQ(t_EftT1, clock->Now_Ms() / 1000);
}

// Ending the old wait concerns the kind of the new event alone: the display flag falls, and a menu
// that is still waiting for its POS response keeps its flag.
TEST_F(Event_Dispatch, A_New_Event_Of_A_Kind_Ends_Its_Previous_Wait) {
    Dialog_Pending[DIALOG_DISPLAY] = true;
    Dialog_Pending[DIALOG_MENU] = true;
    Dispatch_Event(Event_Data("L", {"L"}));
    EXPECT_FALSE(Dialog_Pending[DIALOG_DISPLAY]);
    EXPECT_TRUE(Dialog_Pending[DIALOG_MENU]);
}

// ------------------------------------------------------- response routing

struct Route_Case {
    const char* request_type;
    const char* out_target;
    const char* in_target;
    const char* event_type;
    Dialog_Kind service;
    Dialog_Kind legacy;
};

// The order of the rules decides where several fit. A printer target wins over an input target,
// and an input target wins over a display target, so CashierDisplay with CashierKeyboard goes to
// the menu. Names are compared with case and "MenuX" is no menu. KitchenPrinter counts as a
// printer in the service but not in the legacy program.
TEST(DeviceRes_Routing, First_Matching_Rule_Chooses_The_Dialog) {
    const Route_Case cases[] = {
        {"CustomerRecognitionEvent", "", "", "", DIALOG_CUSTOMER, DIALOG_EVENT},
        {"Output", "PrinterReceipt", "", "", DIALOG_PRINT, DIALOG_PRINT},
        {"Output", "Printer", "", "", DIALOG_PRINT, DIALOG_PRINT},
        {"Output", "KitchenPrinter", "", "", DIALOG_PRINT, DIALOG_KINDS},
        {"Input", "Printer", "CashierKeyboard", "", DIALOG_PRINT, DIALOG_PRINT},
        {"Input", "", "", "", DIALOG_MENU, DIALOG_MENU},
        {"", "", "CashierKeyboard", "", DIALOG_MENU, DIALOG_MENU},
        {"", "", "CashierTerminal", "", DIALOG_MENU, DIALOG_MENU},
        {"", "", "Menu", "", DIALOG_MENU, DIALOG_MENU},
        {"", "", "MenuX", "", DIALOG_KINDS, DIALOG_KINDS},
        {"Output", "CashierDisplay", "CashierKeyboard", "", DIALOG_MENU, DIALOG_MENU},
        {"Output", "CashierDisplay", "", "", DIALOG_DISPLAY, DIALOG_DISPLAY},
        {"Output", "CustomerDisplay", "", "", DIALOG_DISPLAY, DIALOG_DISPLAY},
        {"Output", "cashierdisplay", "", "", DIALOG_KINDS, DIALOG_KINDS},
        {"Event", "", "", "GetCustomerInputInProgress", DIALOG_POLLING, DIALOG_POLLING},
        {"Event", "", "", "Keep Alive", DIALOG_EVENT, DIALOG_EVENT},
        {"SomeEvent", "", "", "", DIALOG_EVENT, DIALOG_EVENT},
        {"Output", "", "", "", DIALOG_KINDS, DIALOG_KINDS},
        {"", "", "", "", DIALOG_KINDS, DIALOG_KINDS},
    };
    for (const Route_Case& c : cases) {
        SCOPED_TRACE(std::string(c.request_type) + "/" + c.out_target + "/" + c.in_target + "/" + c.event_type);
        Opi_Device_Response_Area r{};
        r.RequestType = c.request_type;
        r.OutDeviceTarget = c.out_target;
        r.InDeviceTarget = c.in_target;
        r.EventType = c.event_type;
        EXPECT_EQ(DeviceRes_Route(r), Is_Legacy ? c.legacy : c.service);
    }
}

class DeviceRes_Test : public Dialog_Stepwise_Test {
protected:
    // The base set-up runs first, and the device channel is opened on top of it. Pos_Device_A is
    // the program's end, and pos_device_fd keeps the far end so that the connection stays up
    // during the test.
    void SetUp() override {
        Dialog_Stepwise_Test::SetUp();
        Pos_Log_Brief = true;
        pos_device_fd = net_peer::Open_Role(&Pos_Device_A);
    }
};

TEST_F(DeviceRes_Test, Response_That_Fits_No_Dialog_Is_Logged) {
    dev_res_close = true;
    Opi_Device_Response.RequestType = "Output";
    Log_Capture log;
    EXPECT_EQ(DeviceRes(&Pos_Device_A), 0);
    EXPECT_TRUE(Has(log.Text(), Tagged("POS", "->") + " ERROR DEVICE TYPE !\n")) << log.Text();
    // Only the closing under dev_res_close follows (not in the legacy program).
    EXPECT_EQ(Pos_Device_A == 0, !Is_Legacy);
    EXPECT_EQ(Terminal_Read(), "");
}

// With no dialog marked as pending, the response is routed to its dialog by target but stops
// there. The terminal must see nothing, because a late or repeated response would otherwise answer
// a question it is no longer asking.
TEST_F(DeviceRes_Test, Response_Nobody_Waits_For_Is_Logged_Not_Forwarded) {
    dev_res_close = false;
    struct Case {
        const char* out_target;
        const char* in_target;
        const char* name;
    };
    const Case cases[] = {{"CashierDisplay", "", "Display"}, {"", "CashierKeyboard", "Menu"}, {"Printer", "", "Print"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Opi_Area_Clear(Opi_Device_Response);
        Opi_Device_Response.OutDeviceTarget = c.out_target;
        Opi_Device_Response.InDeviceTarget = c.in_target;
        Opi_Device_Response.OverallResult = "Success";
        // A marker value. The display handler sets this timer to 0, as the next test shows, so a 9
        // that survives proves that the handler was not entered.
        t_OpiT3D = 9;
        Log_Capture log;
        EXPECT_EQ(DeviceRes(&Pos_Device_A), 0);
        EXPECT_TRUE(Has(log.Text(), Tagged("POS", "->") + " DeviceRes " + c.name + " NOT AWAITED, IGNORED (" +
                                        std::to_string(Pos_Device_A) + ")\n"))
            << log.Text();
        EXPECT_EQ(Terminal_Read(), "");
        EXPECT_EQ(t_OpiT3D, 9);  // the dialog's handler did not run
    }
}

// The handler stops the T3 timer, starts the OPI T1 and takes the dialog off the waiting list.
// That last step is what makes the second, identical response an unawaited one.
TEST_F(DeviceRes_Test, Awaited_Display_Response_Runs_Its_Handler_Once) {
    // Keeps the device channel open after the first response, because the same channel is used for
    // the second one.
    dev_res_close = false;
    timeout_opi_t1 = 10;
    Dialog_Pending[DIALOG_DISPLAY] = true;
    Opi_Device_Response.OutDeviceTarget = "CashierDisplay";
    Opi_Device_Response.SequenceID = "4";
    Opi_Device_Response.OverallResult = "Success";
    t_OpiT3D = 9;
    {
        Log_Capture log;
        DeviceRes(&Pos_Device_A);
        if (Is_Legacy)
            EXPECT_TRUE(Has(log.Text(), "-> POS CashierDisplay /Success (")) << log.Text();
        else
            EXPECT_TRUE(Has(log.Text(), "POS -> CashierDisplay SequenceID=4 Success (" + std::to_string(Pos_Device_A) +
                                            ")\n"))
                << log.Text();
    }
    EXPECT_EQ(t_OpiT3D, 0);
    EXPECT_EQ(t_OpiT1, clock->Now_Ms() / 1000);
    EXPECT_FALSE(Dialog_Pending[DIALOG_DISPLAY]);
    // The same response again is not awaited any more.
    t_OpiT1 = 0;
    Log_Capture log;
    DeviceRes(&Pos_Device_A);
    EXPECT_TRUE(Has(log.Text(), "NOT AWAITED"));
    EXPECT_EQ(t_OpiT1, 0);
}

// The route must not take the dialog off the waiting list before its
// handler runs: the menu and print handlers check that flag themselves.
TEST_F(DeviceRes_Test, Awaited_Menu_And_Print_Responses_Answer_The_Terminal) {
    dev_res_close = false;
    struct Case {
        Dialog_Kind dialog;
        const char* request_type;
        const char* out_target;
        const char* in_target;
        const char* event_res_start;
    };
    const Case cases[] = {
        {DIALOG_PRINT, "Output", "Printer", "", "\x1B" "eT"},
        {DIALOG_MENU, "Input", "", "CashierKeyboard", "\x1B" "eM"},
    };
    for (const Case& c : cases) {
        // Skips the escape character, so that a failure message shows the readable eT or eM.
        SCOPED_TRACE(c.event_res_start + 1);
        Opi_Area_Clear(Opi_Device_Response);
        Opi_Device_Response.RequestType = c.request_type;
        Opi_Device_Response.OutDeviceTarget = c.out_target;
        Opi_Device_Response.InDeviceTarget = c.in_target;
        Opi_Device_Response.OverallResult = "Success";
        Opi_Device_Response.OutResult = "Success";
        // Set anew for each case, since a finished dialog clears its own flag and a response
        // without it would be ignored.
        Dialog_Pending[c.dialog] = true;
        // Queued before the call: DeviceRes sends the EVENT_RES and takes the ACK within the same
        // call, and nobody else in this test could supply it meanwhile.
        terminal.Send(Ack_Frame);  // the terminal acknowledges the EVENT_RES
        Log_Capture log;
        DeviceRes(&Pos_Device_A);
        EXPECT_FALSE(Has(log.Text(), "WAITING")) << log.Text();
        EXPECT_TRUE(Has(Terminal_Read(), c.event_res_start)) << log.Text();
        EXPECT_FALSE(Dialog_Pending[c.dialog]);
    }
}

// The event type is left unset, so the response falls to the general event rule and not to
// polling. It has no dialog waiting, yet it is not reported as unawaited.
TEST_F(DeviceRes_Test, Event_Response_Is_Only_Logged) {
    Opi_Device_Response.RequestType = "Event";
    Log_Capture log;
    EXPECT_EQ(DeviceRes(&Pos_Device_A), 0);
    EXPECT_TRUE(Has(log.Text(), Tagged("POS", "->") + " DeviceRes Event (")) << log.Text();
    EXPECT_EQ(Terminal_Read(), "");
}

// ------------------------------------------------------------ common steps

TEST(Dialog_Steps, Sequence_Id_Wraps_After_999_And_Counts_Unsent_Requests) {
    // This test has no fixture to reset the program, so it does so itself. The counter is stepped
    // before it is handed out, hence the first number is 1.
    Reset_All();
    EXPECT_EQ(Sequence_Next(), 1);
    // From 998 the next number is 999, and the one after that is 1, so 0 is not given out at the
    // wrap. Nothing is sent between the calls: a number is used up by asking for it.
    Sequence_Counter = 998;
    EXPECT_EQ(Sequence_Next(), 999);
    EXPECT_EQ(Sequence_Next(), 1);
    EXPECT_EQ(Sequence_Counter, 1);
}

class Device_Channel : public Dialog_Stepwise_Test {};

struct Open_Case {
    Dialog_Kind kind;
    int64_t slept_ms;  // the request pause after a new connection
};

// The delays are all different, so a wrong one shows in the sum. The menu has no delay of its own
// here and falls back to dev_req_delay, giving 3, while display and print use their own 7 and 11.
// In the service the open delays add nothing to a first connection.
TEST_F(Device_Channel, Connect_Pauses_The_Dialogs_Request_Delay) {
    Pos_Device_Up();
    dev_reopen = false;
    disp_req_delay = 7;
    menu_req_delay = 0;
    print_req_delay = 11;
    dev_req_delay = 3;
    disp_open_delay = 13;
    menu_open_delay = 17;
    print_open_delay = 19;
    const Open_Case service[] = {{DIALOG_DISPLAY, 7}, {DIALOG_MENU, 3},    {DIALOG_PRINT, 11},
                                 {DIALOG_CUSTOMER, 0}, {DIALOG_POLLING, 0}, {DIALOG_EVENT, 0}};
    // The legacy program pauses only its open delay after a new connection.
    const Open_Case legacy[] = {{DIALOG_DISPLAY, 13}, {DIALOG_MENU, 17}, {DIALOG_PRINT, 19}, {DIALOG_POLLING, 0}};
    // A failed ASSERT inside the lambda leaves just that run, and the loop goes on with the next
    // dialog.
    auto run = [&](const Open_Case& c) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        // Starts as failed to show that a successful open clears it. Polling starts with false, so
        // for that dialog nothing is said about clearing.
        Device_Failed = c.kind != DIALOG_POLLING;
        int64_t before = clock->Slept_Ms();
        ASSERT_TRUE(Device_Channel_Open(c.kind));
        EXPECT_GT(Pos_Device_A, 0);
        EXPECT_TRUE(Pos_Accept());
        EXPECT_EQ(clock->Slept_Ms() - before, c.slept_ms);
        EXPECT_FALSE(Device_Failed);
        // Open already, no reopen: no new connection, no pause.
        before = clock->Slept_Ms();
        ASSERT_TRUE(Device_Channel_Open(c.kind));
        EXPECT_FALSE(Pos_Connect_Waiting());
        EXPECT_EQ(clock->Slept_Ms(), before);
        // Closed so that the next dialog has to connect anew. With the channel still open there
        // would be neither a connection nor a pause to measure.
        Channel_Close(&Pos_Device_A);
    };
    if constexpr (Is_Legacy)
        for (const Open_Case& c : legacy) run(c);
    else
        for (const Open_Case& c : service) run(c);
}

// With dev_reopen an open channel is dropped and connected again. The display has no reopen delay
// of its own and takes the common 5, then come its open delay of 20 and its request delay of 7, 32
// in all. The legacy program sleeps just the 20.
TEST_F(Device_Channel, Reopen_Closes_And_Connects_Again_With_Its_Pauses) {
    Pos_Device_Up();
    dev_reopen = true;
    disp_reopen_delay = 0;
    dev_reopen_delay = 5;
    disp_open_delay = 20;
    disp_req_delay = 7;
    ASSERT_TRUE(Device_Channel_Open(DIALOG_DISPLAY));
    ASSERT_TRUE(Pos_Accept());
    // Kept because the legacy log line names the channel that was closed, and Pos_Device_A may
    // hold another number after the reopening.
    Channel first = Pos_Device_A;
    // Taken after the first connection, so its own request pause is not counted in the sum for the
    // reopening.
    int64_t before = clock->Slept_Ms();
    Log_Capture log;
    ASSERT_TRUE(Device_Channel_Open(DIALOG_DISPLAY));
    EXPECT_TRUE(Pos_Accept());  // a second connection came
    if (Is_Legacy) {
        EXPECT_TRUE(Has(log.Text(), "== POS REOPEN CONNECTION (" + std::to_string(first) + ")\n")) << log.Text();
        EXPECT_EQ(clock->Slept_Ms() - before, 20);
    } else {
        EXPECT_EQ(clock->Slept_Ms() - before, 5 + 20 + 7);
    }
    // The polling dialog never reopens.
    before = clock->Slept_Ms();
    ASSERT_TRUE(Device_Channel_Open(DIALOG_POLLING));
    EXPECT_FALSE(Pos_Connect_Waiting());
    EXPECT_EQ(clock->Slept_Ms(), before);
}

// A failed connect leaves the channel at 0 in either case. For a dialog with a request it also
// sets Device_Failed, while polling leaves the flag as it was, so a failed poll does not count as
// a failed device.
TEST_F(Device_Channel, Failed_Connect_Sets_Device_Failed_But_Not_For_Polling) {
    Pos_Device_Down();
    timeout_connect = 1;
    EXPECT_FALSE(Device_Channel_Open(DIALOG_DISPLAY));
    EXPECT_TRUE(Device_Failed);
    EXPECT_EQ(Pos_Device_A, 0);
    Device_Failed = false;
    EXPECT_FALSE(Device_Channel_Open(DIALOG_POLLING));
    EXPECT_FALSE(Device_Failed);
}

struct Close_Case {
    Dialog_Kind kind;
    bool sent;
    bool req_close;
    bool disp_close;
    bool event_close;
    bool closed;
    int64_t slept_ms;
};

// Display and print close only after a request that was sent, menu and customer even after one
// that was not. Polling keeps the channel whatever is set, and the keep-alive event listens to
// device_event_close alone. The common delay of 3 is added to the dialog's own: 8 for the display,
// 10 for the menu, and 3 for print, whose own is 0. The legacy program sleeps just the 3.
TEST_F(Device_Channel, Close_After_Request_Follows_Each_Dialogs_Rule) {
    dev_req_close_delay = 3;
    disp_close_delay = 5;
    menu_close_delay = 7;
    print_close_delay = 0;
    const Close_Case service[] = {
        {DIALOG_DISPLAY, true, false, true, false, true, 3 + 5},
        {DIALOG_DISPLAY, true, true, false, false, true, 3 + 5},
        {DIALOG_DISPLAY, false, true, true, false, false, 0},
        {DIALOG_DISPLAY, true, false, false, false, false, 0},
        {DIALOG_MENU, false, true, false, false, true, 3 + 7},
        {DIALOG_PRINT, true, true, false, false, true, 3},
        {DIALOG_PRINT, false, true, false, false, false, 0},
        {DIALOG_CUSTOMER, false, true, false, false, true, 3},
        {DIALOG_POLLING, true, true, true, true, false, 0},
        {DIALOG_EVENT, true, true, false, false, false, 0},
        {DIALOG_EVENT, true, false, false, true, true, 3},
    };
    const Close_Case legacy[] = {
        {DIALOG_DISPLAY, true, false, true, false, true, 3},
        {DIALOG_MENU, false, true, false, false, true, 3},
        {DIALOG_PRINT, false, true, false, false, false, 0},
    };
    auto run = [&](const Close_Case& c) {
        SCOPED_TRACE(std::to_string(c.kind) + (c.sent ? " sent" : " not sent"));
        // Each row gets a fresh connection, since the row before may have closed its own. The far
        // end is held here and closed at the end of the row.
        int far = net_peer::Open_Role(&Pos_Device_A);
        dev_req_close = c.req_close;
        dev_disp_close = c.disp_close;
        device_event_close = c.event_close;
        int64_t before = clock->Slept_Ms();
        Device_Channel_Close_After_Request(c.kind, c.sent);
        EXPECT_EQ(Pos_Device_A == 0, c.closed);
        EXPECT_EQ(clock->Slept_Ms() - before, c.slept_ms);
        // Rows that expect the channel to stay open close it here, so the next row does not
        // overwrite a channel number still in use.
        if (Pos_Device_A != 0) Channel_Close(&Pos_Device_A);
        Plat_Fd_Close(far);
    };
    if constexpr (Is_Legacy)
        for (const Close_Case& c : legacy) run(c);
    else
        for (const Close_Case& c : service) run(c);
}

// -------------------------------------------------------------- EVENT_RES

TEST_F(Event_Dispatch, Event_Res_Frames_Kind_Fields_And_Code) {
    // Both settings get the same value, so the expected pause is 25 in either program, and using
    // both would show as 50.
    dev_res_delay = 25;
    DevResDelay = 25;
    // A null code leaves the u field out, so the data is just the kind. The true asks for the
    // pause before sending. The later call passes false, and the slept total must stay at 25.
    EXPECT_GT(Event_Res_Send('C', "", nullptr, true, Event_Res_Mode::Write_Once), 0);
    EXPECT_EQ(clock->Slept_Ms(), 25);
    std::string data = "\x1B" "eC";
    static Dravik_Msg msg;
    Msg_Build(&msg, DRAVIK_EVENT_RES, data.c_str());
    // The expected frame takes the data and the four bytes beyond it from Msg_Build and sets them
    // between STX and ETX. The length is given explicitly, so a zero byte among them would not cut
    // the string short.
    std::string frame = "\x02" + std::string(reinterpret_cast<const char*>(msg.raw), data.size() + 4) + "\x03";
    EXPECT_EQ(Terminal_Read(), frame);

    // The order within the data is fixed: first the kind, then the ready-made fields, last the
    // code behind u.
    data = "\x1B" "eM\x1B" "A100\x1B" "u0D";
    Msg_Build(&msg, DRAVIK_EVENT_RES, data.c_str());
    frame = "\x02" + std::string(reinterpret_cast<const char*>(msg.raw), data.size() + 4) + "\x03";
    EXPECT_GT(Event_Res_Send('M', "\x1B" "A100", "0D", false, Event_Res_Mode::Write_Once), 0);
    EXPECT_EQ(clock->Slept_Ms(), 25);
    EXPECT_EQ(Terminal_Read(), frame);
}

TEST_F(Event_Dispatch, Event_Res_Send_Wait_Takes_The_Terminals_Ack) {
    terminal.Send(Ack_Frame);  // the terminal's answer is already on the line
    // Send_Wait also reads the terminal's answer, so a positive result here means that the queued
    // ACK was taken. A code of "-1" is sent as text like any other.
    int rc = Event_Res_Send('T', "", "-1", false, Event_Res_Mode::Send_Wait);
    EXPECT_GT(rc, 0);
    std::string data = "\x1B" "eT\x1B" "u-1";
    static Dravik_Msg msg;
    Msg_Build(&msg, DRAVIK_EVENT_RES, data.c_str());
    std::string frame = "\x02" + std::string(reinterpret_cast<const char*>(msg.raw), data.size() + 4) + "\x03";
    EXPECT_EQ(Terminal_Read(), frame);
}

TEST_F(Event_Dispatch, Event_Res_Not_Sent_When_Closed_Or_Too_Long) {
    // The filler alone has the size of Dravik_Max_Data, so with the kind and code added the data
    // cannot fit. It is refused as a whole with -1 and not sent cut off.
    std::string huge(Dravik_Max_Data, 'x');
    Log_Capture log;
    EXPECT_EQ(Event_Res_Send('M', huge.c_str(), "-1", false, Event_Res_Mode::Write_Once), -1);
    EXPECT_TRUE(Has(log.Text(), "ERROR EVENT_RES M TOO LONG"));
    EXPECT_EQ(Terminal_Read(), "");
    Channel_Close(&Eft_Link);
    // A closed link gives 0, which lets a caller tell it from the -1 for data that is too long.
    EXPECT_EQ(Event_Res_Send('T', "", "0", true, Event_Res_Mode::Write_Once), 0);
}

TEST_F(Event_Dispatch, Summary_Line_Begins_With_Stamp_Tag_And_Name) {
    Dialog_Log_Begin("MenuReq");
    std::string line(Log_Line_Buf);
    EXPECT_TRUE(Has(line, Tagged("EFT", "->") + " MenuReq")) << line;
    // Log_Line_Ptr must equal the length of the text so far, because the rest of the summary line
    // is added at that position. A wrong value would leave a gap or overwrite the beginning.
    EXPECT_EQ(line.size(), Log_Line_Ptr);
}

// ------------------------------------------------------- keep-alive Event

class Keep_Alive_Event : public Dialog_Stepwise_Test {};

// The legacy program has no such event and returns -1 straight away. The service tries the device
// channel, marks it as failed and writes two lines, one for the main channel and one for the event
// that was not sent.
TEST_F(Keep_Alive_Event, Unreachable_Pos_Fails_With_Its_Lines) {
    if (Is_Legacy) {
        EXPECT_EQ(DevReq_Event("Keep Alive"), -1);
        return;
    }
    Pos_Device_Down();
    Log_Capture log;
    EXPECT_EQ(DevReq_Event("Keep Alive"), -1);
    EXPECT_TRUE(Device_Failed);
    EXPECT_TRUE(Has(log.Text(), "MAIN CHANNEL IS CLOSED (0)\n")) << log.Text();
    EXPECT_TRUE(Has(log.Text(), "POS == ERROR SEND EVENT, CHANNEL IS CLOSED (0)\n")) << log.Text();
}

// A closed main channel is no obstacle as long as the device channel can be opened. The counter
// goes from 41 to 42, and the request must carry that same 42.
TEST_F(Keep_Alive_Event, Sent_While_The_Main_Channel_Is_Closed) {
    if (Is_Legacy) GTEST_SKIP() << "no keep-alive Event in the legacy program";
    Pos_Device_Up();
    sequence_id = true;
    Sequence_Counter = 41;
    Pos_Log_Brief = true;
    device_event_close = true;
    Log_Capture log;
    int sent = DevReq_Event("Keep Alive");
    EXPECT_FALSE(Device_Failed);
    EXPECT_EQ(Sequence_Counter, 42);
    // The connection is accepted after the call has returned: the system completes it in the
    // listen queue, so sending does not need the test to act. Accepting must come before the XML
    // is read.
    EXPECT_TRUE(Pos_Accept());
    EXPECT_TRUE(Has(log.Text(), "POS <- Event Keep Alive (")) << log.Text();
    EXPECT_GT(sent, 0);
    std::string xml = Pos_Read_Xml();
    EXPECT_TRUE(Has(xml, "RequestType=\"Event\"")) << xml;
    EXPECT_TRUE(Has(xml, "SequenceID=\"42\"")) << xml;
    EXPECT_TRUE(Has(xml, "Keep Alive")) << xml;
    EXPECT_EQ(Pos_Device_A, 0);  // device_event_close
}

// --------------------------------------------------------- gateway pre-open

struct Event_2_Case {
    const char* event_type;
    const char* et02;
    const char* text;
    bool event_2;
};

// The event type must be ET with the number 2, with or without the leading zero: ET12 and E2 do
// not count. Otherwise the display text decides if it contains the ET02 setting, so "Enter PIN OK"
// matches "PIN OK" but the shorter "PIN" does not.
TEST(Gateway_Pre_Open, Event_2_By_Event_Type_Or_Text) {
    Reset_All();
    const Event_2_Case cases[] = {
        {"ET02", "", "x", true},  {"ET2", "", "x", true},    {"ET12", "", "x", false},
        {"E2", "", "x", false},   {"", "", "x", false},      {"ET05", "PIN OK", "Enter PIN OK", true},
        {"", "PIN OK", "PIN", false},
    };
    for (const Event_2_Case& c : cases) {
        SCOPED_TRACE(std::string(c.event_type) + "|" + c.et02 + "|" + c.text);
        ET02 = c.et02;
        EXPECT_EQ(Display_Is_Event_2(c.event_type, c.text), c.event_2);
    }
}

class Pre_Open : public Dialog_Stepwise_Test {
protected:
    void SetUp() override {
        Dialog_Stepwise_Test::SetUp();
        tmt_pmg_rw = 500;
        timeout_connect = 1;
        timeout_pmg_preopen = 25;
    }
    // Points the program at a listening port, or at one where nobody listens so that the connect
    // fails. The listener is set up first because its port number is known only then.
    void Gateway(bool up) {
        uint16_t port = 0;
        if (up) {
            gateway_fd = net_peer::Listen(&port);
            ASSERT_GE(gateway_fd, 0);
        } else {
            port = net_peer::Closed_Port();
        }
        link_script::Configure_Gateway(port);
    }
    // The program's side is taken down first and the listener after it. The descriptor starts at
    // -1, since 0 would be a valid one, and stays there in tests that have no gateway running.
    void TearDown() override {
        Dialog_Stepwise_Test::TearDown();
        if (gateway_fd >= 0) Plat_Fd_Close(gateway_fd);
    }
    int gateway_fd = -1;
};

// The result is true only for the call that really opens the link. An earlier failure blocks the
// attempt under pmg_auto_can, and an open link ends the call before the pre-open timer is touched,
// which is why the timer is zeroed before the last call.
TEST_F(Pre_Open, Opens_Only_When_Allowed) {
    if (Is_Legacy) {
        EXPECT_FALSE(Pmg_Pre_Open());
        return;
    }
    Gateway(true);
    pmg_auto_can = 1;
    Pmg_Open_Failed = true;
    EXPECT_FALSE(Pmg_Pre_Open());
    EXPECT_EQ(Pmg_Link, 0);
    Pmg_Open_Failed = false;
    EXPECT_TRUE(Pmg_Pre_Open());
    EXPECT_GT(Pmg_Link, 0);
    EXPECT_EQ(t_PmgPreOpen, clock->Now_Ms() / 1000);
    // Open already: nothing more.
    t_PmgPreOpen = 0;
    EXPECT_FALSE(Pmg_Pre_Open());
    EXPECT_EQ(t_PmgPreOpen, 0);
}

// The failure sets the flag that the test above uses to block an attempt. The timer stays at 0, as
// there is no open link whose time it could measure.
TEST_F(Pre_Open, Failed_Open_Blocks_The_Next_Under_Auto_Can) {
    if (Is_Legacy) GTEST_SKIP() << "no pre-open in the legacy program";
    Gateway(false);
    pmg_auto_can = 1;
    EXPECT_FALSE(Pmg_Pre_Open());
    EXPECT_TRUE(Pmg_Open_Failed);
    EXPECT_EQ(t_PmgPreOpen, 0);
}

TEST_F(Pre_Open, Et02_Under_Mode_2_Acks_First_And_Opens_After_The_Request_Reached_The_Pos) {
    if (Is_Legacy) GTEST_SKIP() << "no pre-open in the legacy program";
    Gateway(true);
    // With the main channel closed, the display dialog would just acknowledge the event, and no
    // request would go to the POS device.
    Open_Pos_Main();
    pmg_pre_open = 2;
    dev_res_ack = 1;
    timeout_eft_t2 = 30;

    // POS device channel down: the early ACK, and no gateway.
    Pos_Device_Down();
    // The terminal gets its ACK although the request cannot be delivered, and T2 runs from there.
    // The gateway stays closed, because in this mode it waits for a request that really went out.
    EXPECT_EQ(Dispatch_Event(Event_Data("L", {"EET02", "LPlease wait"})), 0);
    EXPECT_EQ(Terminal_Acks(), 1u);
    EXPECT_EQ(t_EftT2, clock->Now_Ms() / 1000);
    EXPECT_EQ(Pmg_Link, 0);
    // A listening socket becomes readable when a connection is waiting, so this checks from the
    // gateway's side that nobody has tried to connect.
    EXPECT_FALSE(net_peer::Readable(gateway_fd, 50));

    // POS up: the request goes out and then the gateway opens.
    Pos_Device_Up();
    int sent = Dispatch_Event(Event_Data("L", {"EET02", "LPlease wait"}));
    EXPECT_TRUE(Pos_Accept());
    EXPECT_EQ(Terminal_Acks(), 1u);
    EXPECT_GT(sent, 0);
    EXPECT_TRUE(Has(Pos_Read_Xml(), "<TextLine>Please wait</TextLine>"));
    EXPECT_GT(Pmg_Link, 0);
    EXPECT_TRUE(net_peer::Readable(gateway_fd, 500));
    EXPECT_EQ(t_PmgPreOpen, clock->Now_Ms() / 1000);
    // The response brings no second ACK.
    Opi_Device_Response.OutDeviceTarget = "CashierDisplay";
    DeviceRes(&Pos_Device_A);
    // Terminal_Acks counts what has arrived since it was last asked, so 0 means that the response
    // added no ACK to the early one.
    EXPECT_EQ(Terminal_Acks(), 0u);
}

// In this mode the event merely sets a mark, and the display response acts on it and clears it.
// Without the clearing, a later display response could open the gateway again.
TEST_F(Pre_Open, Mode_1_Opens_When_The_Display_Response_Arrives) {
    if (Is_Legacy) GTEST_SKIP() << "no pre-open in the legacy program";
    Gateway(true);
    pmg_pre_open = 1;
    // POS closed: the display is only ACKed, but the open is marked.
    EXPECT_EQ(Dispatch_Event(Event_Data("L", {"EET02", "LWait"})), 0);
    EXPECT_TRUE(Pmg_Open_After_Display);
    EXPECT_EQ(Pmg_Link, 0);
    // The handler is called directly, past DeviceRes and its check for a waiting dialog.
    DevRes_Display();
    EXPECT_GT(Pmg_Link, 0);
    EXPECT_FALSE(Pmg_Open_After_Display);
}

}  // namespace
