#include "commands/dispatcher.hpp"

#include <array>
#include <exception>
#include <optional>
#include <utility>

#include "records/records.hpp"
#include "runner/runner.hpp"

namespace ardentis {
namespace {

enum class Answer { security_state, action_logs };

struct CommandRow {
    std::string_view name;
    // The one named argument passed on to the script, if the command has one.
    std::optional<std::string_view> argument;
    Answer answer;
    std::string_view conversion_fault;  // followed by the reader's description
};

constexpr std::array kCommands{
    CommandRow{"inspect_state", std::nullopt, Answer::security_state, "解析系统状态失败: "},
    CommandRow{"fix_remote_port", std::nullopt, Answer::security_state, "解析端口整改结果失败: "},
    CommandRow{"enable_firewall", std::nullopt, Answer::security_state, "解析防火墙结果失败: "},
    CommandRow{"block_dangerous_ports", std::nullopt, Answer::security_state,
               "解析端口封禁结果失败: "},
    CommandRow{"install_security_software", "name", Answer::security_state, "解析安装结果失败: "},
    CommandRow{"list_logs", std::nullopt, Answer::action_logs, "解析日志结果失败: "},
};

std::string argument_fault(std::string_view key, std::string_view command, std::string_view why) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(why);
    return text;
}

// Reads a required text argument the way the command channel does.
std::expected<std::string, std::string> read_text_argument(const Command& command,
                                                           std::string_view key) {
    const std::string& name = command.name;
    if (std::holds_alternative<std::vector<std::uint8_t>>(command.args)) {
        return std::unexpected(argument_fault(key, name,
                                              "command " + name + " expected a value for key " +
                                                  std::string(key) +
                                                  " but the IPC call used a bytes payload"));
    }
    const auto& args = std::get<nlohmann::json>(command.args);
    const auto found = args.is_object() ? args.find(std::string(key)) : args.end();
    if (!args.is_object() || found == args.end()) {
        return std::unexpected(argument_fault(
            key, name, "command " + name + " missing required key " + std::string(key)));
    }
    if (!found->is_string()) {
        return std::unexpected(argument_fault(key, name, describe_wrong_type(*found, "a string")));
    }
    return found->get<std::string>();
}

std::expected<std::string, std::string> convert(const CommandRow& row,
                                                const nlohmann::json& value) {
    const auto fault = [&](std::string description) {
        return std::unexpected(std::string(row.conversion_fault) + description);
    };
    if (row.answer == Answer::action_logs) {
        auto logs = read_action_logs(value);
        if (!logs) {
            return fault(std::move(logs.error()));
        }
        return write_action_logs(*logs);
    }
    auto state = read_security_state(value);
    if (!state) {
        return fault(std::move(state.error()));
    }
    return write_security_state(*state);
}

std::expected<std::string, std::string> run_and_convert(const CommandRow& row,
                                                        const Command& command,
                                                        const ServiceRunner& runner) {
    std::vector<std::string> extra_args;
    if (row.argument) {
        auto value = read_text_argument(command, *row.argument);
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        extra_args.push_back(std::move(*value));
    }
    auto output = runner(row.name, extra_args);
    if (!output) {
        return std::unexpected(std::move(output.error()));
    }
    return convert(row, *output);
}

}  // namespace

bool dispatch_command_with(Command command, const ServiceRunner& runner) {
    const CommandRow* row = nullptr;
    for (const CommandRow& candidate : kCommands) {
        if (candidate.name == command.name) {
            row = &candidate;
            break;
        }
    }
    if (row == nullptr) {
        return false;
    }

    std::expected<std::string, std::string> answer;
    try {
        answer = run_and_convert(*row, command, runner);
    } catch (const std::exception& error) {
        // Out of memory for a huge answer, say: the page still gets an answer, not a hang.
        answer = std::unexpected(std::string(kStartFailedPrefix) + error.what());
    }
    if (answer) {
        command.responder.resolve(std::move(*answer));
    } else {
        command.responder.reject(std::move(answer.error()));
    }
    return true;
}

bool dispatch_command(Command command) {
    return dispatch_command_with(
        std::move(command), [](std::string_view name, const std::vector<std::string>& extra_args) {
            return run_service_script(name, extra_args);
        });
}

}  // namespace ardentis
