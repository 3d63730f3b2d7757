/*
 * Takes a named command through the contract table to the service script and turns the script's
 * JSON into one answer. The row found for the name decides both how the arguments are checked and
 * packed for the script and which strict reader the script's value goes through. Each step hands
 * its failure on as an error string, and exceptions are brought into the same form, so a caller
 * gets either a record or one text, sanitized on its way out. dispatch_and_wait goes through
 * dispatch_command_with, while run_state_command shares run_row but keeps the typed record instead
 * of JSON text.
 */
#include "commands/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>

#include "ardentis/version.h"
#include "commands/contract.hpp"
#include "records/records.hpp"
#include "runner/runner.hpp"
#include "text/utf8.hpp"

namespace ardentis {
namespace {

using contract::Argument;
using contract::CommandRow;
using contract::Record;

using Conversion = std::expected<std::string, std::string> (*)(const nlohmann::json&);

// Reads the script's value into its record, strictly, and writes the record back out: the
// page gets only what the record holds.
template <auto Read, auto Write>
std::expected<std::string, std::string> reread(const nlohmann::json& value) {
    auto record = Read(value);
    if (!record) {
        return std::unexpected(std::move(record.error()));
    }
    return Write(*record);
}

// Has no default label, so a compiler that warns about unhandled enumerators points here when
// Record gains one. security_state leaves by break and shares the final return, which gives the
// function a result on every path.
constexpr Conversion conversion_of(Record record) {
    switch (record) {
        case Record::action_logs:
            return &reread<read_action_logs, write_action_logs>;
        case Record::log_verification:
            return &reread<read_log_verification, write_log_verification>;
        case Record::exported_report:
            return &reread<read_exported_report, write_exported_report>;
        case Record::security_state:
            break;
    }
    return &reread<read_security_state, write_security_state>;
}

// kExpected in read_log_page spells this bound out as 500, so the two have to change together.
constexpr std::int64_t kMaxPageSize = contract::kMaxLogPage;

// For key `limit` of `list_logs` the text begins "invalid args `limit` for command `list_logs`: "
// and `why` follows. It may quote raw input, which is sanitized only when the answer leaves the
// dispatcher.
std::string argument_fault(std::string_view key, std::string_view command, std::string_view why) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(why);
    return text;
}

// Reads a required text argument the way the command channel does.
std::expected<std::string, std::string> read_text_argument(const Command& command,
                                                           std::string_view key) {
    const std::string& name = command.name;
    // Ruled out first, because std::get below would throw std::bad_variant_access on a bytes
    // payload and the page would get that text instead of an argument error.
    if (std::holds_alternative<std::vector<std::uint8_t>>(command.args)) {
        return std::unexpected(argument_fault(key, name,
                                              "command " + name + " expected a value for key " +
                                                  std::string(key) +
                                                  " but the IPC call used a bytes payload"));
    }
    const auto& args = std::get<nlohmann::json>(command.args);
    const auto found = args.is_object() ? args.find(std::string(key)) : args.end();
    // A payload that is not an object, such as null or an array, is reported as a missing key, the
    // same as an object without that key.
    if (!args.is_object() || found == args.end()) {
        return std::unexpected(argument_fault(
            key, name, "command " + name + " missing required key " + std::string(key)));
    }
    if (!found->is_string()) {
        return std::unexpected(argument_fault(key, name, describe_wrong_type(*found, "a string")));
    }
    std::string text = found->get<std::string>();
    // The script would get the text cut at the NUL: "360\u0000anything" would install 360.
    if (text.find('\0') != std::string::npos) {
        return std::unexpected(argument_fault(
            key, name, "invalid value: string contains NUL (U+0000), expected a string"));
    }
    return text;
}

// `list_logs` takes an optional page, {"before": entry id, "limit": 1 to 500}; the script gets
// it as one JSON argument. Without either key it answers the newest page.
std::expected<std::vector<std::string>, std::string> read_log_page(const Command& command) {
    const auto* args = std::get_if<nlohmann::json>(&command.args);
    // Both keys are optional, so a bytes payload or a value that is not an object counts as asking
    // for the newest page and is no error.
    if (args == nullptr || !args->is_object()) {
        return std::vector<std::string>{};
    }
    // Built afresh instead of passing the page's object on, so keys other than `before` and
    // `limit` do not reach the script.
    nlohmann::json page = nlohmann::json::object();
    if (const auto before = args->find("before"); before != args->end()) {
        // The key is known to be there, so what can still fail is a value that is not text, null
        // included, or text with a NUL.
        auto id = read_text_argument(command, "before");
        if (!id) {
            return std::unexpected(std::move(id.error()));
        }
        page["before"] = std::move(*id);
    }
    if (const auto limit = args->find("limit"); limit != args->end()) {
        constexpr std::string_view kExpected = "an integer from 1 to 500";
        // 20.0 is parsed as a floating-point number and is refused here, just as the text "20" is.
        if (!limit->is_number_integer()) {
            return std::unexpected(
                argument_fault("limit", command.name, describe_wrong_type(*limit, kExpected)));
        }
        // The parser stores integers without a minus sign as unsigned and negative ones as signed,
        // so each is compared in its own type. Read as signed, 18446744073709551615 would turn
        // into -1; read as unsigned, -5 would turn into a huge number.
        const bool in_range =
            limit->is_number_unsigned()
                ? limit->get<std::uint64_t>() <= kMaxPageSize && limit->get<std::uint64_t>() >= 1
                : limit->get<std::int64_t>() >= 1 && limit->get<std::int64_t>() <= kMaxPageSize;
        if (!in_range) {
            return std::unexpected(
                argument_fault("limit", command.name, describe_invalid_value(*limit, kExpected)));
        }
        page["limit"] = *limit;
    }
    // An object that is empty or holds only other keys gives no argument at all, not the text {}.
    if (page.empty()) {
        return std::vector<std::string>{};
    }
    // {"limit": 20, "before": "a1", "x": 1} reaches the script as {"before":"a1","limit":20},
    // since nlohmann::json keeps its keys sorted.
    return std::vector<std::string>{page.dump()};
}

// `export_report` takes {"format": "html" | "csv" | "xccdf"}; the script gets it as one JSON
// argument with the program's version added, which the report names.
std::expected<std::vector<std::string>, std::string> read_report_format(const Command& command) {
    auto format = read_text_argument(command, contract::argument_key(Argument::report_format));
    if (!format) {
        return std::unexpected(std::move(format.error()));
    }
    // The match is exact and case counts: "csv" is taken, "CSV" is refused.
    if (std::ranges::find(contract::kReportFormats, *format) ==
        std::end(contract::kReportFormats)) {
        return std::unexpected(argument_fault(
            "format", command.name,
            describe_invalid_value(nlohmann::json(*format), "`html`, `csv` or `xccdf`")));
    }
    // The version comes from the build; a `version` key sent by the page is not read.
    return std::vector<std::string>{
        nlohmann::json{{"format", *format}, {"version", ARDENTIS_VERSION}}.dump()};
}

}  // namespace

bool is_log_anchor(const nlohmann::json& value) {
    if (!value.is_object()) {
        return false;
    }
    const auto id = value.find("id");
    const auto hash = value.find("value");
    // Both members must be known to be strings before get_ref takes references to them, because
    // get_ref throws type_error on any other kind of value.
    if (id == value.end() || !id->is_string() || hash == value.end() || !hash->is_string()) {
        return false;
    }
    const auto& id_text = id->get_ref<const std::string&>();
    const auto& hex = hash->get_ref<const std::string&>();
    // Length and digit set are both tested, so 63 digits fail, and so do 64 characters that start
    // with 0x. Upper and lower case digits both pass.
    return !id_text.empty() && id_text.find('\0') == std::string::npos && hex.size() == 64 &&
           hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

namespace {

// `verify_log` takes an optional {"anchor": {"id": entry id, "value": 64 hex digits}}, a head a
// collector kept; the script gets it as one JSON argument. Without it, the bare check.
std::expected<std::vector<std::string>, std::string> read_log_anchor(const Command& command) {
    const auto* args = std::get_if<nlohmann::json>(&command.args);
    if (args == nullptr || !args->is_object()) {
        return std::vector<std::string>{};
    }
    const auto anchor = args->find("anchor");
    // An explicit null counts as no anchor, unlike `before` of `list_logs`, where null is refused
    // as not being text.
    if (anchor == args->end() || anchor->is_null()) {
        return std::vector<std::string>{};
    }
    constexpr std::string_view kExpected = R"(an object {"id": entry id, "value": 64 hex digits})";
    // Kept apart from the next test so that the error can tell a wrong type, such as a bare
    // string, from an object with wrong contents.
    if (!anchor->is_object()) {
        return std::unexpected(
            argument_fault("anchor", command.name, describe_wrong_type(*anchor, kExpected)));
    }
    if (!is_log_anchor(*anchor)) {
        return std::unexpected(
            argument_fault("anchor", command.name, describe_invalid_value(*anchor, kExpected)));
    }
    // Only the two checked members are copied, which drops other keys of the anchor. The nested
    // braces become {"anchor":{"id":...,"value":...}}, because nlohmann::json makes an object of a
    // list of pairs that start with a string. The at calls find their keys because is_log_anchor
    // has passed.
    return std::vector<std::string>{
        nlohmann::json{{"anchor", {{"id", anchor->at("id")}, {"value", anchor->at("value")}}}}
            .dump()};
}

std::string object_fault(std::string_view why) {
    std::string text(contract::kArgumentFault);
    text.append(why);
    return text;
}

// A JSON object argument (the waivers): an object of the row's keys only, those it requires
// present, each of its kind; the script gets exactly those keys as one JSON argument and judges
// the values against the baseline and the date.
std::expected<std::vector<std::string>, std::string> read_object_argument(const CommandRow& row,
                                                                          const Command& command) {
    const auto keys = contract::argument_keys(row.argument);
    const std::string& name = command.name;
    const auto* args = std::get_if<nlohmann::json>(&command.args);
    // Here an argument object is a must, unlike for the log page and the anchor, where its absence
    // selects the default.
    if (args == nullptr || !args->is_object()) {
        return std::unexpected(object_fault("命令 " + name + " 需要一个 JSON 对象参数"));
    }
    // The first loop shows that nothing unknown or malformed is present, the second that nothing
    // required is absent. Both must pass before the object is dumped as it stands at the end.
    for (const auto& [key, value] : args->items()) {
        const auto known =
            std::ranges::find(keys, std::string_view(key), &contract::ArgumentKey::key);
        // An unknown key is refused rather than dropped. Past this test `key` equals one from the
        // table, so the later errors can quote it directly.
        if (known == keys.end()) {
            return std::unexpected(
                object_fault("命令 " + name + " 不接受参数 " + text::sanitize_error_text(key)));
        }
        const bool list = known->kind == contract::ValueKind::integer_list;
        // For a list, [] and [80, 443] pass while [80.5] and ["80"] do not; no range is applied to
        // the numbers. For text, is_string guards the get_ref after it.
        const bool well_formed =
            list ? value.is_array() && std::ranges::all_of(value,
                                                           [](const nlohmann::json& element) {
                                                               return element.is_number_integer();
                                                           })
                 : value.is_string() &&
                       value.get_ref<const std::string&>().find('\0') == std::string::npos;
        if (!well_formed) {
            return std::unexpected(
                object_fault("参数 " + key + (list ? " 须为端口号列表" : " 须为不含 NUL 的文本")));
        }
    }
    for (const contract::ArgumentKey& key : keys) {
        // Presence is enough to test: a required key holding null has already failed in the loop
        // above.
        if (key.required && !args->contains(key.key)) {
            return std::unexpected(
                object_fault("命令 " + name + " 缺少参数 " + std::string(key.key)));
        }
    }
    return std::vector<std::string>{args->dump()};
}

// Gives the script at most one extra argument. A product name goes as bare text, the other kinds
// as JSON text, and an empty list runs the command by its name alone.
std::expected<std::vector<std::string>, std::string> read_arguments(const CommandRow& row,
                                                                    const Command& command) {
    switch (row.argument) {
        case Argument::product_name: {
            auto value = read_text_argument(command, contract::argument_key(row.argument));
            if (!value) {
                return std::unexpected(std::move(value.error()));
            }
            return std::vector<std::string>{std::move(*value)};
        }
        case Argument::log_page:
            return read_log_page(command);
        case Argument::report_format:
            return read_report_format(command);
        case Argument::log_anchor:
            return read_log_anchor(command);
        case Argument::waiver:
        case Argument::waiver_id:
        case Argument::log_entry:
            return read_object_argument(row, command);
        // Whatever the page sends with a command that takes no argument is ignored, not refused.
        case Argument::none:
            break;
    }
    return std::vector<std::string>{};
}

// The script's value for the command, or why there is none.
std::expected<nlohmann::json, std::string> run_row(const CommandRow& row, const Command& command,
                                                   const ServiceRunner& runner) {
    auto extra_args = read_arguments(row, command);
    // Faulty arguments end the command here, before the runner is called, so no script starts for
    // them.
    if (!extra_args) {
        return std::unexpected(std::move(extra_args.error()));
    }
    return runner(row.name, *extra_args);
}

std::expected<std::string, std::string> run_and_convert(const CommandRow& row,
                                                        const Command& command,
                                                        const ServiceRunner& runner) {
    auto output = run_row(row, command, runner);
    if (!output) {
        return std::unexpected(std::move(output.error()));
    }
    auto answer = conversion_of(row.record)(*output);
    // Only a reader's refusal gets the row's prefix; argument and runner errors have already
    // returned unchanged.
    if (!answer) {
        return std::unexpected(std::string(row.conversion_fault) + answer.error());
    }
    return answer;
}

// Out of memory for a huge answer, say: the caller still gets an answer, not a hang.
std::string thrown_text(const std::exception& error) {
    return std::string(kStartFailedPrefix) + error.what();
}

}  // namespace

bool dispatch_command_with(Command command, const ServiceRunner& runner) {
    const CommandRow* row = contract::find_command(command.name);
    if (row == nullptr) {
        return false;
    }

    std::expected<std::string, std::string> answer;
    // Covers argument reading, the runner and the conversion, but not the responder calls below:
    // an exception thrown by resolve must not lead to a reject as a second answer.
    try {
        answer = run_and_convert(*row, command, runner);
    } catch (const std::exception& error) {
        answer = std::unexpected(thrown_text(error));
    }
    if (answer) {
        command.responder.resolve(std::move(*answer));
    } else {
        // Texts from the runner or the script, or quoting the page's own input, are made safe to
        // show here, whichever way they came.
        command.responder.reject(text::sanitize_error_text(answer.error()));
    }
    return true;
}

ServiceRunner service_script_runner() {
    // Captures nothing, so the returned function depends on no object that could go out of scope
    // before it.
    return [](std::string_view name, const std::vector<std::string>& extra_args) {
        return run_service_script(name, extra_args);
    };
}

bool dispatch_command(Command command) {
    return dispatch_command_with(std::move(command), service_script_runner());
}

std::expected<std::string, std::string> dispatch_and_wait(std::string name,
                                                          nlohmann::json arguments,
                                                          const ServiceRunner& runner) {
    // The two callbacks write here through references, so this relies on dispatch_command_with
    // answering before it returns. A responder kept and called later would write to a variable
    // that is gone.
    std::optional<std::expected<std::string, std::string>> answer;
    // Copied before `name` is moved into the command, because the not-found text below still needs
    // it.
    const std::string asked = name;
    const bool known = dispatch_command_with(
        {std::move(name),
         std::move(arguments),
         {[&](std::string json) { answer.emplace(std::move(json)); },
          [&](std::string message) { answer.emplace(std::unexpect, std::move(message)); }}},
        runner);
    if (!known || !answer) {
        // The name quotes the caller's own input, which may hold terminal controls.
        return std::unexpected(text::sanitize_error_text(command_not_found_text(asked)));
    }
    // An error held here was already sanitized by dispatch_command_with and is passed on as it is.
    return std::move(*answer);
}

std::expected<SecurityState, CommandFailure> run_state_command(std::string_view name,
                                                               nlohmann::json arguments,
                                                               const ServiceRunner& runner) {
    const CommandRow* row = contract::find_command(name);
    // A known command that answers with another record is refused like an unknown name, before any
    // script runs, since its value could not be read as a SecurityState.
    if (row == nullptr || row->record != Record::security_state) {
        return std::unexpected(
            CommandFailure{text::sanitize_error_text(command_not_found_text(name))});
    }
    // The responder stays empty because this path returns its result instead of calling back.
    const Command command{std::string(name), std::move(arguments), {}};
    std::expected<SecurityState, std::string> state;
    try {
        auto output = run_row(*row, command, runner);
        // The cancel is recognised by the runner's exact text, so it is compared before
        // sanitizing. Conversion failures and exceptions take the path below and leave `cancelled`
        // false.
        if (!output) {
            // The runner's one answer to the operator's cancel.
            const bool cancelled = output.error() == kCancelled;
            return std::unexpected(
                CommandFailure{text::sanitize_error_text(output.error()), cancelled});
        }
        state = read_security_state(*output);
        if (!state) {
            state = std::unexpected(std::string(row->conversion_fault) + state.error());
        }
    } catch (const std::exception& error) {
        state = std::unexpected(thrown_text(error));
    }
    if (!state) {
        return std::unexpected(CommandFailure{text::sanitize_error_text(state.error())});
    }
    return std::move(*state);
}

}  // namespace ardentis
