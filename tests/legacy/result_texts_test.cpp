// The legacy program's texts of terminal result codes and its framed log
// lines.
#include <gtest/gtest.h>

#include <string>

#include "legacy/result_texts.h"
#include "legacy/variant.h"
#include "shell/log.h"
#include "tests/support/test_support.h"

namespace {

class Result_Texts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Is_Legacy) GTEST_SKIP() << "the legacy program's result-code texts";
        Reset_All();
    }
    void TearDown() override { Reset_All(); }
};

// The table takes codes from each group of texts and from the gaps between them. Codes 29, 114,
// 11000 and -2 fall back to UNKNOWN ERROR, while 995 gets a text with its own number in it. In the
// literals \x97 is a single byte, not UTF-8, and must be returned unchanged.
TEST_F(Result_Texts, CodesOfEveryRangeAndTheFallBacks) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {0, "Ok"},
        {3, "Ok petrol card wag"},
        {4, "O.K."},
        {7, "O.K."},
        {10, "O.K."},
        {11, "FAILURE"},
        {27, "STAN COMPARSION ERROR"},
        {29, "UNKNOWN ERROR"},
        {49, "WAGPREAUTH OK?"},
        {85, "INQUIRY NOT ALLOWED\x97NO BALANCES"},
        {91, "PROBLEM ACCESSING NEGATIVE CARD FILE"},
        {101, "UNABLE TO AUTHORIZE\x97ISSUE CALL 101"},
        {102, "UNABLE TO AUTHORIZE\x97ISSUE CALL 102"},
        {103, "PROBLEM ACCESSING NEGATIVE CARD FILE"},
        {114, "UNKNOWN ERROR"},
        {122, "UNABLE TO VALIDATE PIN; SECURITY MODULE IS DOWN"},
        {181, "PROVEDTE KONTAKT. PLATBU"},
        {251, "CASH BACK EXCEEDS DAILY LIMIT"},
        {400, "AUTHORIZATION REQUEST CRYPTOGRAM (ARQC) FAILURE"},
        {881, "DOWNLOAD RECEIVED SUCCESSFULLY AND THERE IS MORE DATA FOR THIS DOWNLOAD"},
        {899, "SEQUENCE ERROR\x97RESYNC"},
        {959, "ADMINISTRATIVE TRANSACTIONS NOT SUPPORTED"},
        {995, "ERROR CODE: 995"},
        {10000, "NO INIT"},
        {10203, "INCORRECT CARD HASH"},
        {11000, "UNKNOWN ERROR"},
        {20012, "DIFFEREND AMMONT"},
        {20014, "LAST TRANSACTION MISSING"},
        {-9024, "ICC MANDATORY DATA FAILED"},
        {-9000, "FALLBACK"},
        {-5001, "ERROR CONNECTION TO PMG"},
        {-1, "RESPONSE ERROR"},
        {-2, "UNKNOWN ERROR"},
    };
    for (const auto& c : cases) {
        // The trace names the code in a failure message, since the comparison itself shows only
        // the two texts.
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(Result_Code_Text(c.code), c.text);
    }
}

TEST_F(Result_Texts, FramedTextBetweenDashLines) {
    Log_Capture log;
    Log_Framed_Text("RC = 51 - EXPIRED CARD");
    // The dash lines are two longer than the text: 22 characters give 24 dashes. The text line
    // itself starts with one space.
    const std::string dashes(24, '-');
    EXPECT_EQ(log.Text(), "\n" + dashes + "\n RC = 51 - EXPIRED CARD\n" + dashes + "\n\n");
}

TEST_F(Result_Texts, LongFramedTextKeepsItsDashLinesAt198) {
    Log_Capture log;
    const std::string text(250, 'x');
    Log_Framed_Text(text.c_str());
    // By the same rule 250 characters would give 252 dashes, but the line stops at 198. Only the
    // dashes are limited; the text is logged in full, so it is longer than its frame.
    const std::string dashes(198, '-');
    EXPECT_EQ(log.Text(), "\n" + dashes + "\n " + text + "\n" + dashes + "\n\n");
}

}  // namespace
