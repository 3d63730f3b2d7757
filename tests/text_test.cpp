/*
 * Checks lossy UTF-8 decoding, white-space trimming, and the escaping and capping of error text.
 * Each test loops over a table of inputs and exact expected outputs, and prints the input or the
 * case name when one fails. Some rules are also checked across a whole table, such as valid UTF-8
 * output within the cap.
 */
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
    // Bytes that could still begin a valid character are replaced together: `E4 B8` gives one
    // U+FFFD. `ED A0` already fails at its second byte, so the three bytes of `ED A0 80` give
    // three.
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
        // Text is valid exactly when decoding leaves it unchanged, so one expected value serves
        // both functions.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected)
            << ::testing::PrintToString(c.input);
    }
}

TEST(TrimUnicodeWhiteSpace, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Trimming goes by whole characters, not bytes: U+3000 takes three bytes and U+0085 two.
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

TEST(SanitizeErrorText, ControlsEscapedInvalidBytesReplacedLongTextsCapped) {
    struct Case {
        const char* name;
        std::string input;
        std::size_t cap;
        std::string expected;
    };
    const std::string e = "…";  // 3 bytes
    // The cap counts output bytes, ellipsis included: eleven `x` with a cap of 10 keep seven, as 7
    // + 3 = 10. In `ab中文字`, `ab中` takes 5 bytes and the next character would make 8, more than the
    // 7 available.
    const Case cases[] = {
        {"plain", "端口被占用", 4096, "端口被占用"},
        {"newline_and_tab_kept", "a\n\tb", 4096, "a\n\tb"},
        {"crlf_becomes_lf_lone_cr_escaped", "a\r\nb\rc", 4096, "a\nb\\x0dc"},
        {"osc_title_and_csi", "\x1b]0;x\x07\x1b[31m", 4096, "\\x1b]0;x\\x07\\x1b[31m"},
        {"nul_and_del", std::string("a\0b\x7f", 4), 4096, "a\\x00b\\x7f"},
        {"c1_csi_escaped",
         "\xC2\x9b"
         "1m",
         4096,
         "\\u009b"
         "1m"},
        {"invalid_utf8_replaced", "a\xFF\xE4\xB8", 4096, "a" + r(2)},
        {"exactly_the_cap", std::string(10, 'x'), 10, std::string(10, 'x')},
        {"one_past_the_cap", std::string(11, 'x'), 10, std::string(7, 'x') + e},
        {"cut_before_a_character_that_does_not_fit", "ab中文字", 10, "ab中" + e},
        {"escape_never_split", "abcd\x1b", 8, "abcd\\x1b"},
        {"escape_past_the_cap_dropped_whole", "abcde\x1bz", 9, "abcde" + e},
        {"cap_applies_to_the_escaped_form", std::string(3000, '\x01'), 4096,
         [] {
             std::string s;
             // 4096 less 3 for the ellipsis leaves 4093 bytes. 1023 escapes of four bytes take
             // 4092, so another does not fit.
             for (int i = 0; i < 1023; ++i) {
                 s += "\\x01";
             }
             return s + "…";
         }()},
    };
    for (const Case& c : cases) {
        const std::string out = sanitize_error_text(c.input, c.cap);
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_LE(out.size(), c.cap) << c.name;
        EXPECT_TRUE(is_valid_utf8(out)) << c.name;
        // This holds only because a backslash is not escaped itself: a written-out `\x1b` is plain
        // text the second time.
        EXPECT_EQ(sanitize_error_text(out, c.cap), out) << c.name << ": applied twice";
    }
}

}  // namespace
}  // namespace ardentis::text
