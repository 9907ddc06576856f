#pragma once
// GoogleTest's printer for the fixed-capacity texts (Text<N>, and so every
// record field and Path_Text built on it): a failing comparison shows the
// text, quoted and escaped, instead of the bytes of the whole slot. Text lives
// at global scope, where argument-dependent lookup finds this PrintTo.
// test_support.h includes it, and every test file includes test_support.h,
// so every test prints a Text the same way.
#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>

#include "platform/text.h"

template <size_t N>
void PrintTo(const Text<N>& text, std::ostream* os) {
    *os << ::testing::PrintToString(std::string(text.c_str()));
}

// GoogleTest prints a C string compared with anything but a std::string as a
// pointer. Compared with a Text (EXPECT_EQ(text, "literal")) it is a text too,
// so the failure shows both texts.
namespace testing::internal {

template <size_t N>
class FormatForComparison<const char*, Text<N>> {
public:
    static std::string Format(const char* value) { return ::testing::PrintToString(value); }
};

template <size_t N>
class FormatForComparison<char*, Text<N>> {
public:
    static std::string Format(const char* value) { return ::testing::PrintToString(value); }
};

}  // namespace testing::internal
