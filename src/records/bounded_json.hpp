#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ardentis {

// What the service script may print is read into memory whole; these keep a hostile or broken
// answer from costing more than a small multiple of its own size. A real state of 500 log
// entries has 3 levels and about 3,100 values.
struct JsonLimits {
    std::size_t max_depth = 64;
    // Every value counts, object keys and containers included.
    std::size_t max_values = 200'000;
    // For a caller's own input (a command's arguments): {"name":"evil","name":"360"} names no
    // one product, so a key repeated within one object is a fault there. The script's answers
    // keep the JSON reader's rule, the last one wins.
    bool refuse_repeated_keys = false;
};

// Reads exactly one JSON value (white space around it allowed). On failure the text is the
// reader's description of the fault ("parse error at line 1, column 3: ..."), without prefix.
// A NUL byte anywhere is a fault: the reader would otherwise take it for the end of the text.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text,
                                                      const JsonLimits& limits = {});

}  // namespace ardentis
