#pragma once

#include "commands/command.hpp"
#include "records/records.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ardentis {

// One of the commands of the contract (commands/contract.hpp): answers exactly once through the
// responder, returns true. Any other name: sends nothing, returns false (the channel then rejects
// with command_not_found_text). Every error text it rejects with is made safe to show here, once:
// the runner's and the script's, and those quoting the page's own input.
bool dispatch_command(Command command);

// Whether `value` is a head kept outside the machine, as verify_log takes it: {"id": an entry id
// (text, not empty), "value": its chain value (64 hex digits)}; other keys are ignored.
bool is_log_anchor(const nlohmann::json& value);

// The runner that dispatch_command uses is run_service_script; tests put their own in its place.
using ServiceRunner = std::function<std::expected<nlohmann::json, std::string>(
    std::string_view command, const std::vector<std::string>& extra_args)>;

bool dispatch_command_with(Command command, const ServiceRunner& runner);

// The runner dispatch_command uses: the service script.
ServiceRunner service_script_runner();

// For callers that wait (the command-line tool): the command's one answer, the record's JSON
// text or the error text; for a name not in the table, command_not_found_text.
std::expected<std::string, std::string> dispatch_and_wait(std::string name,
                                                          nlohmann::json arguments,
                                                          const ServiceRunner& runner);

// Why a command gave no record: the error text, made safe to show as the page would get it, and
// whether it was the operator's cancel that ended it (see cancel_service_scripts_on_interrupt).
struct CommandFailure {
    std::string text;
    bool cancelled = false;
};

// For callers that judge the state themselves (ardentis-cli check, remediate-all): runs a command
// that answers with a SecurityState, exactly as dispatch_command would, and gives the record the
// page would have got.
std::expected<SecurityState, CommandFailure> run_state_command(std::string_view name,
                                                               nlohmann::json arguments,
                                                               const ServiceRunner& runner);

}  // namespace ardentis
