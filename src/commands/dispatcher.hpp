#pragma once

#include <cstdint>
#include <expected>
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

// One of the six commands: answers exactly once through the responder, returns true.
// Any other name: sends nothing, returns false (the channel then rejects with
// "Command {name} not found").
bool dispatch_command(Command command);

// The runner that dispatch_command uses is run_service_script; tests put their own in its place.
using ServiceRunner = std::function<std::expected<nlohmann::json, std::string>(
    std::string_view command, const std::vector<std::string>& extra_args)>;

bool dispatch_command_with(Command command, const ServiceRunner& runner);

}  // namespace ardentis
