#pragma once
// GoogleTest's printer for the fixed-capacity texts (Text<N>, and so every
// record field and Path_Text built on it): a failing comparison shows the
// text, quoted and escaped, instead of the bytes of the whole slot. Text lives
// at global scope, where argument-dependent lookup finds this PrintTo, the
// public way GoogleTest is taught to print a type.
// test_support.h includes it, and every test file includes test_support.h,
// so every test prints a Text the same way.
//
// GoogleTest shows the other side of EXPECT_EQ(text, literal) as the literal
// written in the test; a char pointer held in a variable (a table row's
// field, a ternary) it shows only as an address. Such a comparison is
// written EXPECT_STREQ(text.c_str(), pointer), which shows both texts.
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>

#include "platform/text.h"

template <size_t N>
void PrintTo(const Text<N>& text, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(text.c_str()));
}
