#pragma once

#include <cstddef>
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

// Error texts come from outside (the script's streams, the user's own input) and end up in a
// terminal and on the page.
inline constexpr std::size_t kMaxErrorTextBytes = 4096;

// Makes such a text safe to show: invalid UTF-8 becomes U+FFFD, CR LF becomes LF, every other
// control character except LF and tab is written as an escape ("\x1b", "\u009b"), and a text
// longer than `max_bytes` is cut on a character boundary and ends with "…", within the cap.
std::string sanitize_error_text(std::string_view bytes, std::size_t max_bytes = kMaxErrorTextBytes);

}  // namespace ardentis::text
