#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ardentis {

// One page file as the build stored it: its URL path and its Brotli-compressed bytes.
struct AssetEntry {
    std::string_view key;
    std::span<const std::uint8_t> compressed;
};

// Sorted by key; fixed at build time.
using AssetTable = std::span<const AssetEntry>;

struct Asset {
    std::vector<std::uint8_t> bytes;
    std::string media_type;
};

// The table generated from the page's build output.
AssetTable embedded_asset_table();

// Answers one request path of the application origin. Anything that is not a file of the page
// falls back to the page document, so only a table without "/index.html" (or with a damaged entry)
// gives no answer.
std::optional<Asset> resolve_asset(AssetTable table, std::string_view request_path);

// Exposed for tests: decodes %XX escapes and replaces byte sequences that are not UTF-8.
std::string percent_decode_lossy(std::string_view text);

}  // namespace ardentis
