#include <gtest/gtest.h>

#include <string>

#include "text/utf8.hpp"

namespace ardentis::text {
namespace {

constexpr std::string_view R = "\xEF\xBF\xBD";  // U+FFFD

std::string r(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += R;
    }
    return out;
}

TEST(DecodeUtf8Lossy, OneReplacementPerMaximalInvalidSequence) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"plain ASCII", "plain ASCII"},
        {"中文 \xF0\x9F\x98\x80", "中文 \xF0\x9F\x98\x80"},
        {"\xFF", r(1)},
        {"\x80\xBF", r(2)},                     // lone continuation bytes: one each
        {"\xC0\xAF", r(2)},                     // overlong lead never valid
        {"\xE0\x80\xAF", r(3)},                 // overlong three-byte form
        {"\xED\xA0\x80", r(3)},                 // surrogate
        {"\xF4\x90\x80\x80", r(4)},             // past U+10FFFF
        {"\xE4\xB8", r(1)},                     // truncated at the end: one
        {"\xF0\x9F\x98x", r(1) + "x"},          // cut short by an ASCII byte
        {"\xE4\xB8\xE4\xB8\xAD", r(1) + "中"},  // cut short by a new sequence
        {"a\xF5\x80z",
         std::string("a").append(r(2)).append("z")},  // bytes that never start a sequence
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << ::testing::PrintToString(c.input);
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected)
            << ::testing::PrintToString(c.input);
    }
}

TEST(TrimUnicodeWhiteSpace, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"\u3000原因\u3000", "原因"},
        {"\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F x y \r\n", "x y"},
        {"a\u3000b", "a\u3000b"},                              // inside stays
        {"\u200Bzero width\u200B", "\u200Bzero width\u200B"},  // not White_Space
        {"\xEF\xBF\xBD ", "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_unicode_white_space(c.input), c.expected)
            << ::testing::PrintToString(c.input);
    }
}

}  // namespace
}  // namespace ardentis::text
