// Customer recognition, polling and PreFinish as far as they stand without
// the POS: what goes into the request, and the answer each state gives.
#include <gtest/gtest.h>

#include <string>

#include "channels/channels.h"
#include "engine/customer.h"
#include "engine/menu.h"
#include "engine/transaction_state.h"
#include "legacy/variant.h"
#include "opi/opi_message.h"
#include "shell/settings.h"
#include "tests/support/dialog_queued_ack_fixture.h"
#include "tests/support/test_support.h"

namespace {

// The brief EFT log is switched on after Reset_All, so the reset cannot undo it. The tests then
// look for parts of the log text, as there is no POS or terminal to read an answer from.
class Customer_Parts : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_All();
        Eft_Log_Brief = true;
    }
    Fake_Clock clock;
};

// Blanks around a value are dropped, so " 30 " gives "30", and a longer value is cut to ten
// characters: 12345678901234 becomes 1234567890. The literals are split after \x1C because a
// following E would be read as part of the hex escape.
TEST_F(Customer_Parts, TimeoutIsCutToItsSlotAndJsonTakenFromFieldPlus) {
    struct Case {
        std::string data;
        const char* timeout;
        const char* json;
    } cases[] = {
        {Dialog_Queued_Ack_Fixture::Event("C\x1C" "EET09\x1Co12345678901234"), "1234567890", ""},
        {Dialog_Queued_Ack_Fixture::Event("C\x1C" "EET09\x1Co 30 ", "\x1B+\x1CJ {\"a\":1} "), "30", "{\"a\":1}"},
        {Dialog_Queued_Ack_Fixture::Event("C"), "", ""},
    };
    for (const Case& c : cases) {
        // The last case has neither field and expects both empty, so what the case before left in
        // the record must be gone first.
        Opi_Area_Clear(Opi_Device_Request);
        Log_Capture log;
        EXPECT_EQ(CustomerRecognition_Req(c.data.data(), c.data.size()), 0);
        EXPECT_STREQ(Opi_Device_Request.Timeout.c_str(), c.timeout);
        EXPECT_STREQ(Opi_Device_Request.JSON.c_str(), c.json);
        EXPECT_STREQ(Opi_Device_Request.RequestType.c_str(), "CustomerRecognitionEvent");
        // The POS is not connected: the terminal is answered at once.
        EXPECT_NE(log.Text().find("POS == ERROR: CHANNEL IS CLOSED (0)\n"), std::string::npos) << log.Text();
    }
}

// The rows fix which cause wins when two apply. With the POS closed and the device failed, the
// service reports the closed POS, while the legacy program reports DEVICE ABORT.
TEST_F(Customer_Parts, PreFinishAnswerByState) {
    struct Case {
        bool pos_open, device_failed, disconnected;
        const char* main_line;
        const char* legacy_line;
    } cases[] = {
        {true, false, false, "PreFinish Res #0 (0)", "PreFinish Res #0\n"},
        {false, false, false, "PreFinish Res #-1, POS IS CLOSED ! (0)", "PreFinish Res #-1, ABORT !\n"},
        {true, true, false, "PreFinish Res #-1, DEVICE ABORT ! (0)", "PreFinish Res #-1, DEVICE ABORT !\n"},
        {true, false, true, "PreFinish Res #-1, ABORT ! (0)", "PreFinish Res #-1, ABORT !\n"},
        {false, true, false, "PreFinish Res #-1, POS IS CLOSED ! (0)", "PreFinish Res #-1, DEVICE ABORT !\n"},
    };
    for (const Case& c : cases) {
        Pos_Main = c.pos_open ? 5 : 0;  // only its state is read
        Device_Failed = c.device_failed;
        Waiting_Request.connection_lost = c.disconnected;
        Log_Capture log;
        PreFinish();
        // Taken back before the check, so that no later step takes the made-up 5 for an open
        // channel.
        Pos_Main = 0;
        EXPECT_NE(log.Text().find(Is_Legacy ? c.legacy_line : c.main_line), std::string::npos) << log.Text();
    }
}

TEST_F(Customer_Parts, PollingWithThePosClosedAnswersNotBusy) {
    Log_Capture log;
    EXPECT_EQ(Event_Pooling(), 0);
    EXPECT_NE(log.Text().find(Is_Legacy ? "-> EFT Event Pooling\n" : "EFT -> Event Pooling\n"), std::string::npos)
        << log.Text();
    EXPECT_NE(log.Text().find(Is_Legacy ? "<- EFT Pooling Res #1\n" : "EFT <- Pooling Res #1\n"), std::string::npos)
        << log.Text();
}

// The key list is read in pairs of hex digits. "0D1B" holds 1B and is answered with it, and "3031"
// is answered with 30. "D1B0" contains the characters 1B, but across two pairs, so the answer is
// -1, as it is for "0D" alone.
TEST_F(Customer_Parts, MenuWithThePosClosedIsAnsweredFromItsKeyList) {
    struct Case {
        const char* keys;
        const char* code;
    } cases[] = {{"0D1B", "1B"}, {"3031", "30"}, {"0D", "-1"}, {"D1B0", "-1"}};
    for (const Case& c : cases) {
        const std::string data = Dialog_Queued_Ack_Fixture::Event(std::string("M\x1CM") + c.keys + "\x1CLText");
        Log_Capture log;
        MenuReq(data.data(), data.size());
        const std::string want = Is_Legacy ? std::string("EFT MenuRes #") + c.code + "\n"
                                           : std::string("EFT <- MenuRes #") + c.code + " (0)\n";
        EXPECT_NE(log.Text().find(want), std::string::npos) << c.keys << "\n" << log.Text();
    }
}

}  // namespace
