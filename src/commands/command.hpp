#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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

// The one text for a name that is no command, wherever a command is looked up: the page's channel,
// the command-line tool and its fleet commands.
inline std::string command_not_found_text(std::string_view name) {
    std::string text = "Command ";
    text.append(name).append(" not found");
    return text;
}

}  // namespace ardentis
