#pragma once

// What every fuzz target checks besides "no crash": a broken promise stops the run at once, in
// the fuzzer and in the corpus replay alike.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "text/utf8.hpp"

namespace ardentis::fuzz {

inline void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

// An error text as every caller shows it: valid UTF-8, capped, no control character but LF
// and tab.
inline void require_safe_text(std::string_view text) {
    require(text::is_valid_utf8(text), "error text is valid UTF-8");
    require(text.size() <= text::kMaxErrorTextBytes, "error text within the cap");
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        require(byte >= 0x20 || c == '\n' || c == '\t', "no control character in error text");
        require(byte != 0x7F, "no DEL in error text");
    }
}

}  // namespace ardentis::fuzz
