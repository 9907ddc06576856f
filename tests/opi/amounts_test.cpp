/*
 * Checks the conversions between amount texts and minor units, and the formatting of a time as ISO
 * text. Tables pin the single cases, then a round trip sends numbers through Minor_To_Amount and
 * back through both the lenient Amount_To_Minor and the strict Amount_Parse, which have to agree.
 * The fixture resets the shared state before and after each test, so no test depends on the order
 * they run in.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "opi/amounts.h"
#include "tests/support/test_support.h"

namespace {

class Amounts : public ::testing::Test {
protected:
    void SetUp() override { Reset_All(); }
    void TearDown() override { Reset_All(); }
};

TEST_F(Amounts, AmountToMinor) {
    struct Case {
        const char* text;
        int32_t minor;
    } cases[] = {
        {"12.50", 1250},
        {"12,5", 1250},
        {"7", 700},
        {"0.05", 5},
        {"-1.50", -150},
        {"-0.5", -50},
        {"12.999", 1299},
        {"", 0},
        {"12.", 1200},
        {"0,05", 5},
        {"-3", -300},
        {" 4.20", 420},
        {"+4.20", 420},
        // The two characters after the separator are taken whatever they are.
        {"12.5 EUR", 125},
        {"1,234.56", 1},
        {"abc", 0},
        // Held to the 32-bit range.
        {"21474836.47", INT32_MAX},
        {"21474836.48", INT32_MAX},
        {"-21474836.48", INT32_MIN},
        {"-99999999999999999999999.99", INT32_MIN},
        {"99999999999999999999999999999999999999.99", INT32_MAX},
    };
    // The lenient reading truncates instead of rounding: "12.999" gives 1299, while a single digit
    // at the end of the text is padded, so "12,5" gives 1250.
    for (const Case& c : cases) EXPECT_EQ(Amount_To_Minor(c.text), c.minor) << "'" << c.text << "'";
}

TEST_F(Amounts, AmountParseAcceptsOnlyPlainAmounts) {
    struct Case {
        const char* text;
        bool ok;
        int32_t minor;
    } cases[] = {
        {"12.50", true, 1250},
        {"12,5", true, 1250},
        {"7", true, 700},
        {"0.05", true, 5},
        {"-1.50", true, -150},
        {"+1.50", true, 150},
        {"12.500", true, 1250},
        {" 12.50\n", true, 1250},
        {"21474836.47", true, INT32_MAX},
        {"-21474836.48", true, INT32_MIN},
        {"0", true, 0},
        // Refused.
        {"12.5 EUR", false, 0},
        {"1,234.56", false, 0},
        {"12.345", false, 0},
        {"12.", false, 0},
        {".5", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"-", false, 0},
        {"1 2", false, 0},
        {"12..5", false, 0},
        {"0x10", false, 0},
        {"1e3", false, 0},
        {"--1", false, 0},
        {"21474836.48", false, 0},
        {"-21474836.49", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        // The start value shows that a refused text leaves the output untouched; a zero could not
        // be told from a written result.
        int32_t minor = -777;
        EXPECT_EQ(Amount_Parse(c.text, minor), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(minor, c.ok ? c.minor : -777) << "'" << c.text << "'";
    }
}

TEST_F(Amounts, MinorToAmount) {
    struct Case {
        int32_t minor;
        const char* text;
    } cases[] = {
        {0, "0.00"},        {5, "0.05"},        {-5, "-0.05"},          {42, "0.42"},
        {-42, "-0.42"},     {100, "1.00"},      {12345, "123.45"},      {-12345, "-123.45"},
        {-10000, "-100.00"}, {INT32_MAX, "21474836.47"}, {INT32_MIN, "-21474836.48"},
    };
    for (const Case& c : cases) {
        Text<Amount_Text_Capacity> out;
        EXPECT_STREQ(Minor_To_Amount(c.minor, out), c.text) << c.minor;
    }
}

TEST_F(Amounts, RoundTripOverTheWholeRange) {
    // Every value from -2147483647 to 2147483647 comes back; a stride through
    // the range plus the edges keeps the run short.
    Text<Amount_Text_Capacity> out;
    // A failed ASSERT returns from this lambda only, so the loops below go on with their next
    // value.
    auto check = [&](int32_t v) {
        Minor_To_Amount(v, out);
        ASSERT_EQ(Amount_To_Minor(out.s), v) << out.s;
        int32_t strict = 0;
        ASSERT_TRUE(Amount_Parse(out.s, strict)) << out.s;
        ASSERT_EQ(strict, v);
    };
    // The counter is 64-bit because the last step passes INT32_MAX. The stride ends at 2147478560,
    // which is why the upper edge is checked by itself below.
    for (int64_t v = -2147483647; v <= 2147483647; v += 9973) check(static_cast<int32_t>(v));
    for (int32_t v = -1000; v <= 1000; ++v) check(v);
    check(2147483647);
    check(-2147483647);
}

TEST_F(Amounts, FormatIsoTime) {
    tm local{};
    local.tm_year = 2020 - 1900;
    local.tm_mon = 3;
    local.tm_mday = 17;
    local.tm_hour = 9;
    local.tm_min = 5;
    local.tm_sec = 3;
    local.tm_isdst = -1;
    // mktime reads the fields as local time, with months counted from 0 (3 is April) and tm_isdst
    // -1 leaving daylight saving to the library.
    const int64_t t = mktime(&local);
    char out[Iso_Time_Capacity + 1];
    EXPECT_EQ(Format_Iso_Time(t, out, Iso_Time_Capacity), 19u);
    EXPECT_STREQ(out, "2020-04-17T09:05:03");
}

}  // namespace
