#pragma once

#include "commands/command.hpp"

#include <expected>
#include <functional>
#include <optional>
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

// The runner dispatch_command uses: the service script.
ServiceRunner service_script_runner();

// For callers that wait (the command-line tool): the command's one answer, the record's JSON
// text or the error text; nothing for a name not in the table.
std::optional<std::expected<std::string, std::string>> dispatch_and_wait(
    std::string name, nlohmann::json arguments, const ServiceRunner& runner);

}  // namespace ardentis
