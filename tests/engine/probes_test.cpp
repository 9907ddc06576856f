// The timing probes, driven the way the main loop, the request side, the
// dialogs and the result side call them during one payment.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "engine/probes.h"
#include "legacy/variant.h"
#include "opi/opi_message.h"
#include "shell/settings.h"
#include "tests/support/test_support.h"
#include "shell/pmg_note.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The log's lines without their time stamps (the first 21 characters).
std::string Unstamped(const std::string& log) {
    // A line of 22 characters or fewer is kept whole, and a longer one loses its first 22. Each
    // line read gets a newline back, so the result ends in one even when the log does not.
    std::istringstream in(log);
    std::string line, out;
    while (std::getline(in, line)) out += (line.size() > 22 ? line.substr(22) : line) + "\n";
    return out;
}

// The probes, the settings and the note are globals, so the fixture resets them on both sides of a
// test. The skip in SetUp keeps the test body from running, while TearDown still runs.
class Probes : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_All();
        if constexpr (Is_Legacy) GTEST_SKIP() << "the legacy program has no timing probes";
    }
    void TearDown() override { Reset_All(); }

    // The callers switch T0 only with scan 3 or more.
    void T0(bool on) {
        if (scan >= 3) Timing_T0_Switch(on);
    }
    // One payment: the times between the steps are chosen so that every
    // probe has its own value.
    void Payment() {
        // Timeline in ms from the connection: T4 runs from 150 to 350 (200), T1 from 500 to 800
        // (300), T5 from 900 to 1150 (250). T2 starts with T1, and the summary at 1500 ends T2
        // (1000) and T3 (1500). T0 runs from the connection and adds up 100 + 40 + 30 = 170.
        Timing_Reset();                             // POS connects
        clock.Advance_Ms(100);
        T0(false);                                  // request accepted
        clock.Advance_Ms(50);
        Timing_T4_Start();                          // TRN_REQ sent
        clock.Advance_Ms(200);
        Timing_Event_Probe("ET02", "Insert card");  // display event 2
        clock.Advance_Ms(10);
        T0(true);                                   // display request sent
        clock.Advance_Ms(40);
        T0(false);                                  // its response
        clock.Advance_Ms(100);
        Timing_Event_Probe("ET05", "Connecting");
        clock.Advance_Ms(300);
        Timing_Event_Probe("ET06", "Connected");
        clock.Advance_Ms(100);
        Timing_Event_Probe("ET07", "Recognising");
        clock.Advance_Ms(250);
        T0(true);                                   // customer recognition sent
        Timing_T5_Stop();
        clock.Advance_Ms(30);
        T0(false);                                  // its response
        clock.Advance_Ms(320);
        // T0 is already off here, so this call adds nothing: with the last 320 ms counted, the
        // total would be 490 instead of 170.
        T0(false);                                  // the transaction result
        Timing_Summary();
    }
    Fake_Clock clock;
};

// The scan level and log_scan decide how much is logged, not what T1 to T5 measure: these come out
// the same in all four rows. T0 joins the summary at scan 3. The ON and OFF lines appear at scan
// 2, or at scan 3 with log_scan set.
TEST_F(Probes, PaymentSummaryByScan) {
    struct Case {
        int scan;
        bool log_scan;
        const char* summary;
        bool event_lines;
    } cases[] = {
        {1, false, "--- -- Time: T1=300 T2=1000 T3=1500 T4=200 T5=250\n", false},
        {2, false, "--- -- Time: T1=300 T2=1000 T3=1500 T4=200 T5=250\n", true},
        {3, false, "--- -- Time: T0=170 T1=300 T2=1000 T3=1500 T4=200 T5=250\n", false},
        {3, true, "--- -- Time: T0=170 T1=300 T2=1000 T3=1500 T4=200 T5=250\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scan);
        Reset_All();
        scan = c.scan;
        log_scan = c.log_scan;
        Log_Capture log;
        Payment();
        std::string text = Unstamped(log.Text());
        EXPECT_TRUE(Has(text, c.summary)) << text;
        EXPECT_EQ(Has(text, "--- -- Time: T3=ON\n"), c.event_lines) << text;
        if (c.event_lines) {
            // The text is searched as one piece, which checks the order of the lines and that
            // nothing stands between them.
            std::string events =
                "--- -- Time: T4=ON\n--- -- Time: T4=OFF\n" +
                std::string(c.scan >= 3 ? "--- -- Time: T0=ON\n--- -- Time: T0=OFF (40 ms)\n" : "") +
                "--- -- Time: T1=ON\n--- -- Time: T2=ON\n--- -- Time: T1=OFF\n--- -- Time: T5=ON\n";
            EXPECT_TRUE(Has(text, events)) << text;
            // T5=OFF is looked for alone: at scan 3 the T0=ON line of the customer recognition
            // comes between T5=ON and T5=OFF.
            EXPECT_TRUE(Has(text, "--- -- Time: T5=OFF\n")) << text;
            EXPECT_TRUE(Has(text, "--- -- Time: T2=OFF\n--- -- Time: T3=OFF\n")) << text;
        }
        EXPECT_FALSE(Has(text, "MISSING")) << text;
        EXPECT_EQ(Has(text, "T0="), c.scan >= 3) << text;
    }
}

// The note gets the results with pmg_msg 2 and stays as it was with 1. Text already in it is kept
// in front, and an empty RequestID or STAN leaves out its whole item, not just the value.
TEST_F(Probes, TimeNoteUnderPmgMsg2) {
    struct Case {
        int pmg_msg;
        const char* before;
        const char* request_id;
        const char* stan;
        const char* after;
    } cases[] = {
        {2, "", "", "", "TIME T1=300;T2=1000;T3=1500;T4=200;T5=250"},
        {2, "Started", "42", "000123", "Started TIME RequestID=42 STAN=000123 T1=300;T2=1000;T3=1500;T4=200;T5=250"},
        {1, "Started", "42", "000123", "Started"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        Reset_All();
        scan = 1;
        pmg_msg = c.pmg_msg;
        Pmg_Note = c.before;
        Opi_Response.RequestID = c.request_id;
        Opi_Response.STAN = c.stan;
        Log_Capture log;
        Payment();
        EXPECT_STREQ(Pmg_Note.c_str(), c.after);
    }
}

// The note lists T1 to T5 even when they are 0, while the log summary leaves out a probe without a
// result, as OnlyEvent5 shows. Here T3 alone has run: 700 ms from the connection to the summary.
TEST_F(Probes, ReferenceNumberAndZeroResultsInTheNote) {
    scan = 1;
    pmg_msg = 2;
    Opi_Response.ReferenceNumber = "R9";
    Log_Capture log;
    Timing_Reset();
    clock.Advance_Ms(700);
    Timing_Summary();
    EXPECT_STREQ(Pmg_Note.c_str(), "TIME ReferenceNumber=R9 T1=0;T2=0;T3=700;T4=0;T5=0");
}

// ET05 at 150 ms starts T1 and T2, and the summary comes at 550: T2 = 400, T3 = 550, T4 = 50 - 20
// = 30. T1 was started but not stopped, so it gets a line of its own; T5 was not started and is
// passed over silently.
TEST_F(Probes, OnlyEvent5) {
    scan = 1;
    Log_Capture log;
    Timing_Reset();
    clock.Advance_Ms(20);
    Timing_T4_Start();
    clock.Advance_Ms(30);
    Timing_Event_Probe("ET02", "PIN");
    clock.Advance_Ms(100);
    Timing_Event_Probe("ET05", "Connecting");
    clock.Advance_Ms(400);
    Timing_Summary();
    std::string text = Unstamped(log.Text());
    EXPECT_EQ(text, "--- -- Time: T1 STOP MISSING\n--- -- Time: T2=400 T3=550 T4=30\n");
}

TEST_F(Probes, EventNumberAndTexts) {
    scan = 1;
    ET06 = "Approved";
    Timing_Reset();
    Timing_T4_Start();
    clock.Advance_Ms(10);
    // Event 2 with an empty text is ignored.
    Timing_Event_Probe("ET02", "");
    Timing_Event_Probe("ET02", nullptr);
    EXPECT_EQ(Timing_Probes.T[4].Stop, 0);
    // A short EventType has no number; the text alone decides.
    Timing_Event_Probe("E5", "nothing known");
    EXPECT_EQ(Timing_Probes.T[1].Start, 0);
    Timing_Event_Probe("ET5", "");  // number 5 counts without a text
    EXPECT_NE(Timing_Probes.T[1].Start, 0);
    clock.Advance_Ms(15);
    Timing_Event_Probe("", "Payment Approved");  // ET06's text stops T1
    EXPECT_EQ(Timing_Probes.T[1].Stop - Timing_Probes.T[1].Start, 15);
    // T5 stops only once, and only when it was started.
    Timing_T5_Stop();
    EXPECT_EQ(Timing_Probes.T[5].Stop, 0);
    Timing_Event_Probe("ET07", "");
    clock.Advance_Ms(5);
    // ET08 stops T5 after 5 ms. The Timing_T5_Stop 5 ms later must leave that stop alone, or the
    // result would be 10.
    Timing_Event_Probe("ET08", "");
    clock.Advance_Ms(5);
    Timing_T5_Stop();
    EXPECT_EQ(Timing_Probes.T[5].Stop - Timing_Probes.T[5].Start, 5);
}

TEST_F(Probes, NeverStartedProbesShowZero) {
    scan = 3;
    log_scan = true;
    Log_Capture log;
    // T0 switched off without a start, T4 stopped before any TRN_REQ.
    Timing_T0_Switch(false);
    Timing_Event_Probe("ET02", "Insert card");
    Timing_Summary();
    EXPECT_EQ(Unstamped(log.Text()), "--- -- Time: T0=OFF (0 ms)\n");
    EXPECT_EQ(Timing_Probes.T0_Total, 0);
    EXPECT_EQ(Timing_Probes.T[4].Result, 0);
}

// T1 runs from 0 to 100, T4 from 100 to 150, and the first summary ends T2 and T3 at 150. The
// second one comes 1000 ms later and must not measure them again, which would give 1150.
TEST_F(Probes, SecondResultKeepsT1ToT3AndMeasuresT4Again) {
    scan = 1;
    Log_Capture log;
    Timing_Reset();
    Timing_Event_Probe("ET05", "");
    clock.Advance_Ms(100);
    Timing_Event_Probe("ET06", "");
    Timing_T4_Start();
    clock.Advance_Ms(50);
    Timing_Event_Probe("ET02", "x");
    Timing_Summary();
    EXPECT_EQ(Timing_Probes.T[4].Result, 50);
    EXPECT_EQ(Timing_Probes.T[3].Result, 150);
    clock.Advance_Ms(1000);
    Timing_Summary();
    EXPECT_EQ(Timing_Probes.T[1].Result, 100);
    EXPECT_EQ(Timing_Probes.T[2].Result, 150);
    EXPECT_EQ(Timing_Probes.T[3].Result, 150);
    // The next connection starts again from zero.
    Timing_Reset();
    EXPECT_EQ(Timing_Probes.T[1].Result, 0);
    EXPECT_EQ(Timing_Probes.T[4].Start, 0);
    // Timing_Reset clears the old values and at once starts T3 for the new connection, so this
    // start is not zero.
    EXPECT_NE(Timing_Probes.T[3].Start, 0);
}

TEST_F(Probes, NothingWithoutScanOrWithoutResults) {
    Log_Capture log;
    scan = 0;
    pmg_msg = 2;
    // At scan 0 these calls start no probe: the summary made after scan is switched on finds
    // nothing left by this payment.
    Payment();
    EXPECT_EQ(log.Text(), "");
    EXPECT_STREQ(Pmg_Note.c_str(), "");
    // With scan on but no connection seen, no probe has a result.
    scan = 1;
    Timing_Summary();
    EXPECT_EQ(log.Text(), "");
    EXPECT_STREQ(Pmg_Note.c_str(), "");
}

TEST_F(Probes, ItemThatDoesNotFitIsLeftOut) {
    scan = 1;
    pmg_msg = 2;
    // Ten free characters are fewer than the 41 of "TIME T1=300;T2=1000;T3=1500;T4=200;T5=250".
    // The item is dropped whole, not cut, and the log says so.
    std::string full(Pmg_Note_Capacity - 10, 'n');
    Pmg_Note = full.c_str();
    Log_Capture log;
    Payment();
    EXPECT_EQ(Pmg_Note.size(), full.size());
    EXPECT_TRUE(Has(log.Text(), "--- -- Time: NO ROOM IN NOTE\n")) << log.Text();
}

// A plain TEST, because the Probes fixture would skip it in the legacy program. It therefore
// resets the globals itself at both ends. The settings ask for full output, so silence shows that
// the calls do nothing there.
TEST(Probes_Legacy, LegacyHasNoProbes) {
    if constexpr (!Is_Legacy) GTEST_SKIP() << "Zanther has timing probes";
    Reset_All();
    Fake_Clock clock;
    scan = 3;
    log_scan = true;
    pmg_msg = 2;
    Log_Capture log;
    Timing_Reset();
    Timing_T0_Switch(true);
    Timing_T4_Start();
    clock.Advance_Ms(100);
    Timing_Event_Probe("ET05", "x");
    Timing_Summary();
    EXPECT_EQ(log.Text(), "");
    EXPECT_STREQ(Pmg_Note.c_str(), "");
    Reset_All();
}

}  // namespace
