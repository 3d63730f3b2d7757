#pragma once

#include "commands/command.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ardentis {

// One of the commands of its table: answers exactly once through the responder, returns true.
// Any other name: sends nothing, returns false (the channel then rejects with
// "Command {name} not found").
bool dispatch_command(Command command);

// The runner that dispatch_command uses is run_service_script; tests put their own in its place.
using ServiceRunner = std::function<std::expected<nlohmann::json, std::string>(
    std::string_view command, const std::vector<std::string>& extra_args)>;

bool dispatch_command_with(Command command, const ServiceRunner& runner);

}  // namespace ardentis
