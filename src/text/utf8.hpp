#pragma once

#include <string>
#include <string_view>

namespace ardentis::text {

// Decodes bytes as UTF-8, putting one U+FFFD in place of each maximal invalid sequence
// (the Unicode "maximal subpart" practice), so the result is always valid UTF-8.
std::string decode_utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Removes Unicode White_Space characters (U+3000 included) from both ends of valid UTF-8 text.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace ardentis::text
