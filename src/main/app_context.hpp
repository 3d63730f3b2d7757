#pragma once

#include "shell/shell.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ardentis {

// The first image of icons/icon.ico, decoded at build time.
extern const int window_icon_width;
extern const int window_icon_height;
extern const std::uint8_t window_icon_rgba[];
extern const std::size_t window_icon_size;

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

// Everything the shell needs, fixed at build time. Fails as a whole or not at all.
std::expected<AppContext, std::string> build_app_context(AssetTable assets);

}  // namespace ardentis
