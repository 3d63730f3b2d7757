#pragma once
// Stand-in for the command dispatcher until its branch is merged: same declarations as the real
// header, so the shell compiles against the real interface.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace ardentis {

struct Responder {
    std::function<void(std::string json)> resolve;
    std::function<void(std::string message)> reject;
};

struct Command {
    std::string name;
    std::variant<nlohmann::json, std::vector<std::uint8_t>> args;
    Responder responder;
};

bool dispatch_command(Command command);

}  // namespace ardentis
