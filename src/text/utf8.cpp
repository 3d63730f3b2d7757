/*
 * Reads UTF-8 one sequence at a time with a forward decoder that reports how many bytes to consume
 * and whether they are valid. Replacement, validation, trimming and escaping are loops over that
 * answer, and a code point is computed only where a character has to be classified. Each step
 * consumes at least one byte, even on invalid input, so the loops end. Trimming from the back is
 * the exception: it finds sequences by their continuation bytes and relies on the text being
 * valid.
 */
#include "text/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace ardentis::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Step {
    std::size_t length;  // bytes consumed
    bool valid;          // false: those bytes form one maximal invalid subpart
};

// Looks at one sequence starting at bytes[i]; an invalid one is cut at the first byte that
// can't continue it, which yields one replacement per maximal subpart.
Step next_sequence(std::string_view bytes, std::size_t i) {
    // char may be signed, so without the cast a byte such as 0xE4 could be negative and pass for
    // ASCII below.
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) {
        return {1, true};
    }
    std::size_t need = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // C0 and C1 could only begin overlong forms of ASCII. They fall through to the one-byte
    // invalid case, like stray continuation bytes and leads from F5 up.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        // Only the second byte has a narrower range. E0 80..9F would be overlong, and ED A0..BF
        // would encode surrogates.
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        // F0 90 80 80 is U+10000, the first value that needs four bytes; F4 8F BF BF is U+10FFFF,
        // the last one allowed.
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return {1, false};
    }
    std::size_t k = i + 1;
    for (std::size_t n = 0; n < need; ++n, ++k) {
        if (k >= bytes.size()) {
            return {k - i, false};
        }
        const std::uint8_t b = byte(k);
        const std::uint8_t lo = n == 0 ? low : 0x80;
        const std::uint8_t hi = n == 0 ? high : 0xBF;
        // The offending byte is not consumed, since it may start a sequence itself: E4 B8 41 gives
        // an invalid length of 2, and the next step reads 41 as "A".
        if (b < lo || b > hi) {
            return {k - i, false};
        }
    }
    return {need + 1, true};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the scalar value of a valid sequence of the given length.
char32_t scalar(std::string_view s) {
    const auto b = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<std::uint8_t>(s[k]));
    };
    switch (s.size()) {
        case 1:
            return b(0);
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        // For E4 B8 AD this is 0x4000 | 0xE00 | 0x2D, U+4E2D.
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
    }
}

// Length of the valid sequence that ends at text[end - 1], for text known to be valid UTF-8.
std::size_t last_sequence_length(std::string_view text, std::size_t end) {
    // Requires end > 0. Continuation bytes have the form 10xxxxxx, so the first byte of another
    // form, going backwards, is the lead.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    return end - start;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Step step = next_sequence(bytes, i);
        if (step.valid) {
            out.append(bytes.substr(i, step.length));
        } else {
            out.append(kReplacement);
        }
        i += step.length;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Step step = next_sequence(bytes, i);
        if (!step.valid) {
            return false;
        }
        i += step.length;
    }
    return true;
}

std::string_view trim_unicode_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Step step = next_sequence(text, begin);
        // Validity is tested first because scalar() trusts the length and bit patterns it is
        // given.
        if (!step.valid || !is_white_space(scalar(text.substr(begin, step.length)))) {
            break;
        }
        begin += step.length;
    }
    std::size_t end = text.size();
    // Stopping at begin keeps text made up entirely of white space from being trimmed twice; it
    // yields an empty view. The result points into the caller's buffer.
    while (end > begin) {
        const std::size_t length = last_sequence_length(text, end);
        if (!is_white_space(scalar(text.substr(end - length, length)))) {
            break;
        }
        end -= length;
    }
    return text.substr(begin, end - begin);
}

std::string sanitize_error_text(std::string_view bytes, std::size_t max_bytes) {
    static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(bytes.size(), max_bytes));
    std::string piece;
    // The longest prefix, at a piece boundary, that still leaves room for the ellipsis.
    std::size_t cut = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Step step = next_sequence(bytes, i);
        piece.clear();
        if (!step.valid) {
            piece = kReplacement;
        } else {
            const char32_t c = scalar(bytes.substr(i, step.length));
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
                i += step.length;
                continue;  // the LF that follows stands for the pair
            }
            // A lone CR is escaped too, as \x0d, because only a CR directly before an LF is
            // dropped above.
            if (c == '\n' || c == '\t' || !(c < 0x20 || (c >= 0x7F && c <= 0x9F))) {
                piece = bytes.substr(i, step.length);
            } else if (c < 0x80) {
                piece = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0F]};
            } else {
                piece = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
            }
        }
        i += step.length;
        out.append(piece);
        // Tested after appending, so text that fits exactly stays whole. With a cap of 10 and
        // eleven ASCII letters, cut stops at 7, and the eleventh letter triggers a cut to 7 bytes
        // plus the 3-byte ellipsis. Escapes are appended as whole pieces, so none is split.
        if (out.size() > max_bytes) {
            out.resize(cut);
            out.append(kEllipsis);
            return out;
        }
        if (out.size() + kEllipsis.size() <= max_bytes) {
            cut = out.size();
        }
    }
    return out;
}

}  // namespace ardentis::text
