#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace ardentis {

struct Responder {
    // The answer: compact JSON text of the record(s).
    std::function<void(std::string json)> resolve;
    // The error text, plain UTF-8 (the channel sends it to the page as a JSON string).
    std::function<void(std::string message)> reject;
};

struct Command {
    std::string name;
    // JSON object of named arguments, or a raw byte payload.
    std::variant<nlohmann::json, std::vector<std::uint8_t>> args;
    Responder responder;
};

}  // namespace ardentis
