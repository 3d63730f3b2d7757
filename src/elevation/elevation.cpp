/*
 * Decides for each command whether it runs directly or through the elevated command-line tool, and
 * carries the answer back across that boundary. The runner built here sends a machine-changing
 * command from an unelevated token to the tool with a fresh id, waits for it, then reads the
 * document left under that id. One function writes that document on the elevated side and another
 * takes it apart in the window, so the two must agree on its shape: the id plus either an answer
 * or an error.
 */
#include "elevation/elevation.hpp"

#include <system_error>
#include <utility>

#include "commands/contract.hpp"
#include "records/bounded_json.hpp"
#include "runner/process.hpp"

namespace ardentis {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The document the elevated side left, held to the id this window chose: a copy of another
// run's answer, or anything else, is refused.
std::expected<json, std::string> read_document(const std::string& text, const std::string& id) {
    auto document = parse_json(text);
    if (!document) {
        return std::unexpected(std::string(kUntrustedAnswerPrefix) +
                               "无法解析: " + document.error());
    }
    const auto found_id = document->is_object() ? document->find("id") : document->end();
    if (!document->is_object() || found_id == document->end() || *found_id != id) {
        return std::unexpected(std::string(kUntrustedAnswerPrefix) + "不是本次请求的结果");
    }
    const auto answer = document->find("answer");
    const auto error = document->find("error");
    // Exactly two members, the id and one other. A document with both answer and error has three
    // and falls through to the format refusal.
    if (document->size() == 2 && answer != document->end()) {
        return std::move(*answer);
    }
    // This is the command's own failure, so it goes on without the untrusted prefix, as a direct
    // run would report it.
    if (document->size() == 2 && error != document->end() && error->is_string()) {
        return std::unexpected(error->get<std::string>());
    }
    return std::unexpected(std::string(kUntrustedAnswerPrefix) + "格式不符");
}

std::expected<json, std::string> run_with_consent(const Elevation& elevation,
                                                  const contract::CommandRow& remediation,
                                                  const std::vector<std::string>& extra_args,
                                                  const std::optional<fs::path>& program_directory,
                                                  std::chrono::milliseconds timeout) {
    std::error_code error;
    const fs::path tool = program_directory ? *program_directory / "ardentis-cli.exe" : fs::path();
    // Checked before the launch, so an incomplete installation gives its own message instead of a
    // consent prompt that leads nowhere. An unknown program folder ends here too.
    if (tool.empty() || !fs::is_regular_file(tool, error)) {
        return std::unexpected(std::string(kNoCommandLineTool));
    }
    // The script gets the one named argument as its one extra argument; the tool takes it back
    // as ARGS_JSON.
    std::vector<std::string> arguments{std::string(remediation.name)};
    if (contract::is_object_argument(remediation.argument)) {
        // A JSON object argument: the dispatcher has checked it and passes it on whole.
        arguments.push_back(extra_args.empty() ? "{}" : extra_args.front());
    } else if (const std::string_view key = contract::argument_key(remediation.argument);
               !key.empty()) {
        // The dispatcher has read and checked the one argument already.
        arguments.push_back(
            json{{std::string(key), extra_args.empty() ? "" : extra_args.front()}}.dump());
    }
    const std::string id = elevation.new_answer_id();
    arguments.emplace_back(kAnswerOption);
    arguments.push_back(id);

    // With a bound of 5 minutes the window waits 6, so the tool can reach its own bound first and
    // still leave an answer.
    auto exit_code = elevation.launch({tool, std::move(arguments), timeout + kElevatedToolMargin});
    if (!exit_code) {
        switch (exit_code.error().kind) {
            case LaunchFailureKind::declined:
                return std::unexpected(std::string(kConsentDeclined));
            case LaunchFailureKind::timed_out:
                return std::unexpected(std::string(kTimedOut));
            case LaunchFailureKind::failed:
                break;
        }
        return std::unexpected(std::string(kConsentFailedPrefix) + exit_code.error().description);
    }
    auto text = elevation.read_answer(id);
    if (!text) {
        return std::unexpected(std::string(kUntrustedAnswerPrefix) + text.error());
    }
    // The exit code matters only here. When a document exists it decides the outcome, even if the
    // tool ended with a nonzero code.
    if (!*text) {
        return std::unexpected(std::string(kNoAnswer) + "（退出码 " + std::to_string(*exit_code) +
                               "）");
    }
    return read_document(**text, id);
}

}  // namespace

// The id becomes a file name, so the fixed length and alphabet also keep out separators, dots and
// the empty string. Upper-case digits are refused as well.
bool is_answer_id(std::string_view id) {
    if (id.size() != 32) {
        return false;
    }
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string answer_document(std::string_view id,
                            const std::expected<std::string, std::string>& answer) {
    json document{{"id", id}};
    if (!answer) {
        document["error"] = answer.error();
        return document.dump();
    }
    // Parsed so that the value is embedded as JSON and not as a quoted string: the text
    // {"ok":true} becomes "answer":{"ok":true}, which the window can return unchanged.
    auto value = parse_json(*answer);
    if (!value) {
        // The dispatcher writes its own records: this is a fault of ours, still an answer.
        document["error"] = "无法转交结果: " + value.error();
        return document.dump();
    }
    document["answer"] = std::move(*value);
    return document.dump();
}

ServiceRunner consenting_runner(ServiceRunner direct, std::optional<Elevation> elevation,
                                std::optional<fs::path> program_directory,
                                std::chrono::milliseconds timeout) {
    return [direct = std::move(direct), elevation = std::move(elevation),
            program_directory = std::move(program_directory), timeout](
               std::string_view command,
               const std::vector<std::string>& extra_args) -> std::expected<json, std::string> {
        const contract::CommandRow* remediation = contract::find_command(command);
        // The order matters: the row is tested before it is used, and so is elevation. An unknown
        // command goes to direct, which gives the reply. The token is asked about on each call
        // that gets this far.
        if (remediation == nullptr || !remediation->changes_machine() || !elevation ||
            elevation->token_is_elevated()) {
            return direct(command, extra_args);
        }
        return run_with_consent(*elevation, *remediation, extra_args, program_directory, timeout);
    };
}

ServiceRunner window_service_runner() {
    std::optional<fs::path> directory;
    // If the program's path cannot be found, directory stays empty. Direct runs still work, while
    // a command that needs consent is refused for want of the tool.
    if (auto program = process::executable_path(); program && program->has_parent_path()) {
        directory = program->parent_path();
    }
    return consenting_runner(service_script_runner(), platform_elevation(), std::move(directory));
}

}  // namespace ardentis
