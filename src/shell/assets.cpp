/*
 * Turns a request path into the bytes and media type of an embedded page file. The path is
 * percent-decoded and repaired to valid UTF-8, then tried as several keys in the sorted table,
 * ending with the page document. The first entry found is decompressed, and its type comes from
 * its content if that looks like HTML, otherwise from the extension in the path. No state is kept
 * between requests, so each one decompresses its file again.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <utility>

namespace ardentis {
namespace {

constexpr std::string_view page_entry = "index.html";

// Gives -1 for a character that is not a hex digit, which lets the caller check an escape before
// decoding it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Reads the UTF-8 sequence at the start of `bytes` by the Unicode table of well-formed sequences
// (no overlongs, no surrogates, nothing above U+10FFFF). Returns how many bytes it spans and
// whether it is complete; an incomplete one spans its maximal ill-formed subpart (at least 1).
std::pair<std::size_t, bool> utf8_sequence(std::string_view bytes) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {1, true};
    }
    std::size_t length = 0;
    // The range allowed for the next byte. Some lead bytes narrow it for the second byte only.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // E0 80 80 would be an overlong form, so E0 needs A0 or more next; ED A0 80 would be the
        // surrogate U+D800, so ED stops at 9F.
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // F0 90 80 80 is U+10000, the first code point that needs four bytes, and F4 8F BF BF is
        // U+10FFFF, the last there is.
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        // A stray continuation byte, C0, C1 or anything from F5 up can't start a sequence.
        return {1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size() || byte(i) < low || byte(i) > high) {
            // The offending byte is left out of the span and read again as a new start: E2 82 41
            // gives one replacement for the first two bytes, then the letter A.
            return {i, false};
        }
        low = 0x80;
        high = 0xbf;
    }
    return {length, true};
}

// Replaces each maximal ill-formed subpart with U+FFFD, as browsers do.
std::string utf8_lossy(std::string_view bytes) {
    constexpr std::string_view replacement = "\xef\xbf\xbd";
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto [length, complete] = utf8_sequence(bytes);
        if (complete) {
            out.append(bytes.substr(0, length));
        } else {
            out.append(replacement);
        }
        bytes.remove_prefix(length);
    }
    return out;
}

// Gives nothing when the stream is corrupt or ends early. The whole input is handed over at once,
// so a decoder asking for more input means a truncated entry.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 64 * 1024> chunk{};
    const std::uint8_t* next_in = compressed.data();
    std::size_t available_in = compressed.size();
    for (;;) {
        // The output chunk is reused on each round, while next_in and available_in carry the
        // decoder's position in the input forward.
        std::uint8_t* next_out = chunk.data();
        std::size_t available_out = chunk.size();
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // The decoder has moved next_out past the last byte it wrote, so only the filled part of
        // the chunk is copied, also on the final round.
        out.insert(out.end(), chunk.data(), next_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            return out;
        }
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            return std::nullopt;
        }
    }
}

// Skips a UTF-8 byte order mark and leading white space, then looks for a doctype or html tag in
// either case. A fragment or a file that opens with a comment doesn't count.
bool starts_as_html(std::span<const std::uint8_t> bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.starts_with("\xef\xbb\xbf")) {
        text.remove_prefix(3);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    auto starts_with_nocase = [&](std::string_view prefix) {
        return text.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) ==
                          std::tolower(static_cast<unsigned char>(b));
               });
    };
    return starts_with_nocase("<!doctype html") || starts_with_nocase("<html");
}

std::string media_type_for_path(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {"css", "text/css"},
        {"gif", "image/gif"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"js", "text/javascript"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"mjs", "text/javascript"},
        {"otf", "font/otf"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"ttf", "font/ttf"},
        {"txt", "text/plain"},
        {"wasm", "application/wasm"},
        {"webp", "image/webp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
    };
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    // Cutting at the slash first keeps a dot in a directory name from passing for an extension.
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return "application/octet-stream";
    }
    std::string extension(name.substr(dot + 1));
    std::ranges::transform(extension, extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [known, type] : types) {
        if (extension == known) {
            return std::string(type);
        }
    }
    return "application/octet-stream";
}

const AssetEntry* find(AssetTable table, std::string_view key) {
    // A binary search: an unsorted table would make entries that exist go unfound.
    const auto it = std::ranges::lower_bound(table, key, {}, &AssetEntry::key);
    return it != table.end() && it->key == key ? &*it : nullptr;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An incomplete or malformed escape, such as "%4" at the end or "%zz", stays in the text
        // as it is.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    // Repair waits until all escapes are decoded, because one character may span several: "%C3%A9"
    // is a single é.
    return utf8_lossy(bytes);
}

std::optional<Asset> resolve_asset(AssetTable table, std::string_view request_path) {
    // Done before decoding, so only a literal slash is dropped, not an encoded "%2F". "/" becomes
    // empty here and then the page document.
    if (request_path.ends_with('/')) {
        request_path.remove_suffix(1);
    }
    std::string path = percent_decode_lossy(request_path);
    if (path.empty()) {
        path = page_entry;
    } else if (path.starts_with('/')) {
        path.erase(0, 1);
    }

    const auto key_for = [&path](std::string_view suffix) {
        std::string key(1, '/');
        key.append(path).append(suffix);
        return key;
    };
    std::string page_key(1, '/');
    page_key.append(page_entry);
    // Tried in order, exact file first. "/about/" looks for "/about", "/about.html",
    // "/about/index.html" and then "/index.html".
    const std::string candidates[] = {
        key_for(""),
        key_for(".html"),
        key_for("/index.html"),
        page_key,
    };
    for (const auto& key : candidates) {
        if (const AssetEntry* entry = find(table, key)) {
            auto bytes = decompress(entry->compressed);
            // A damaged entry ends the request; the later candidates aren't tried in its place.
            if (!bytes) {
                return std::nullopt;
            }
            // Content goes first because a fallback path may have no useful extension: "/about"
            // answered with the page document would otherwise be application/octet-stream.
            std::string media_type =
                starts_as_html(*bytes) ? std::string("text/html") : media_type_for_path(path);
            return Asset{std::move(*bytes), std::move(media_type)};
        }
    }
    return std::nullopt;
}

}  // namespace ardentis
