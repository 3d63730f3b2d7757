#include "cli/cli.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ardentis/version.h"
#include "cli/exit_status.hpp"
#include "cli/fleet.hpp"
#include "commands/contract.hpp"
#include "commands/dispatcher.hpp"
#include "doctor/doctor.hpp"
#include "elevation/elevation.hpp"
#include "records/bounded_json.hpp"
#include "text/utf8.hpp"

namespace ardentis {
namespace {

using contract::ArgumentKey;
using contract::CommandRow;
using contract::ValueKind;

// The value a key takes, as the usage shows it: "html" | "csv", 1-500, 产品键.
std::string shown_value(const ArgumentKey& key) {
    if (!key.values.empty()) {
        std::string text;
        for (const std::string_view value : key.values) {
            text.append(text.empty() ? "" : " | ").append("\"").append(value).append("\"");
        }
        return text;
    }
    if (key.kind == ValueKind::integer) {
        return std::to_string(key.minimum) + "-" + std::to_string(key.maximum);
    }
    if (key.kind == ValueKind::integer_list) {
        return "[" + std::string(key.shown) + "]";
    }
    return std::string(key.shown);
}

// A command's arguments as the usage shows them: {"name": 产品键}, [{"before": …, "limit": …}]
// when every key may be left out; empty when it takes none.
std::string shown_arguments(const CommandRow& row) {
    const auto keys = contract::argument_keys(row.argument);
    if (keys.empty()) {
        return {};
    }
    std::string text = "{";
    bool any_required = false;
    for (const ArgumentKey& key : keys) {
        text.append(text.size() > 1 ? ", " : "").append("\"").append(key.key).append("\": ");
        text.append(shown_value(key));
        any_required = any_required || key.required;
    }
    text.push_back('}');
    return any_required ? text : "[" + text + "]";
}

struct UsageLine {
    std::string left;
    std::string_view right;
};

// Commands and options, then their texts in one column; a left part too long for it puts its
// text on the next line.
void append_usage_lines(std::string& text, const std::vector<UsageLine>& lines) {
    constexpr std::size_t kColumn = 29;
    for (const UsageLine& line : lines) {
        std::string entry = "  " + line.left;
        if (entry.size() + 2 > kColumn) {
            entry.append("\n").append(kColumn, ' ');
        } else {
            entry.append(kColumn - entry.size(), ' ');
        }
        text.append(entry).append(line.right).append("\n");
    }
}

// One text for --help and every misuse: each command of the contract with its arguments, the
// deployment tools' commands, doctor, and the exit statuses.
std::string usage_text() {
    std::string text =
        "用法: ardentis-cli 命令 [参数JSON]\n"
        "      ardentis-cli check | remediate-all\n"
        "      ardentis-cli doctor [--json]\n"
        "      ardentis-cli --help | --version\n"
        "\n"
        "命令（参数JSON 是一个 JSON 对象，省略时为 {}；[…] 内的键都可省略，未列出的键不接受）:\n";
    std::vector<UsageLine> lines;
    for (const CommandRow& row : contract::kCommands) {
        const std::string arguments = shown_arguments(row);
        lines.push_back({std::string(row.name) + (arguments.empty() ? "" : " " + arguments),
                         row.summary.empty() ? row.action : row.summary});
    }
    lines.push_back({"check", "检测各基线项目，输出合规摘要（一行 JSON）"});
    lines.push_back({"remediate-all", "依次执行不合规项目的整改，遇到失败即停止，再输出合规摘要"});
    lines.push_back({"remediate-all --plan [--json]",
                     "只列出将执行的整改步骤及其改动，不做任何改动（0 无需整改, 3 有步骤将执行）"});
    lines.push_back({"doctor [--json]", "逐项诊断本机：通过 / 警告 / 失败，附处理建议（只读）"});
    lines.push_back({"-h, --help", "显示本说明"});
    lines.push_back({"--version", "显示版本"});
    append_usage_lines(text, lines);
    text +=
        "例如: ardentis-cli install_security_software '{\"name\":\"huorong\"}'\n"
        "      ardentis-cli list_logs '{\"limit\":50}'，再以所得最后一条的 id 作 before 取下一页\n"
        "      ardentis-cli export_report '{\"format\":\"html\"}'（\"csv\": "
        "操作日志表格；\"xccdf\": XCCDF 1.2 检测结果）\n"
        "      ardentis-cli add_waiver "
        "'{\"item\":\"ports\",\"ports\":[445],\"reason\":\"部门文件共享\","
        "\"approver\":\"张三\",\"expires\":\"2027-06-30\"}'\n"
        "\n"
        "退出码:\n";
    for (const ExitStatusRow& row : kExitStatuses) {
        text.append("  ").append(std::to_string(row.status)).append("  ").append(row.meaning);
        text.push_back('\n');
    }
    return text;
}

// Deployment tools' commands: no arguments, their own exit statuses.
using FleetCommand = int (*)(std::ostream&, std::ostream&, const ServiceRunner&);

FleetCommand fleet_command(std::string_view name) {
    if (name == "check") {
        return &run_check;
    }
    if (name == "remediate-all") {
        return &run_remediate_all;
    }
    return nullptr;
}

int usage(std::ostream& err, std::string_view problem = {}) {
    if (!problem.empty()) {
        // The problem quotes the caller's own input, which may hold terminal controls.
        err << text::sanitize_error_text(problem) << '\n';
    }
    err << usage_text();
    err.flush();
    return kExitMisuse;
}

// A value quoted as JSON, as the caller wrote it.
std::string as_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string key_list(std::span<const ArgumentKey> keys) {
    std::string text;
    for (const ArgumentKey& key : keys) {
        text.append(text.empty() ? "" : "、").append(key.key);
    }
    return text;
}

// Whether `value` is an integer from `minimum` to `maximum`; the reader keeps non-negative
// integers unsigned.
bool within(const nlohmann::json& value, std::int64_t minimum, std::int64_t maximum) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return (minimum <= 0 || number >= static_cast<std::uint64_t>(minimum)) && maximum >= 0 &&
               number <= static_cast<std::uint64_t>(maximum);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        return number >= minimum && number <= maximum;
    }
    return false;
}

// Why `arguments` do not suit the command's row, in the caller's terms; none when they do.
std::optional<std::string> misuse_of(const CommandRow& row, const nlohmann::json& arguments) {
    const std::string name(row.name);
    const auto keys = contract::argument_keys(row.argument);
    for (const auto& item : arguments.items()) {
        const auto known = std::ranges::find(keys, item.key(), &ArgumentKey::key);
        if (known == keys.end()) {
            return name + " 不接受参数 " + as_json(item.key()) +
                   (keys.empty() ? "（它不带参数）" : "（可用: " + key_list(keys) + "）");
        }
    }
    for (const ArgumentKey& key : keys) {
        const std::string label = name + " 的参数 " + as_json(std::string(key.key));
        const auto found = arguments.find(std::string(key.key));
        if (found == arguments.end()) {
            if (key.required) {
                return name + " 缺少参数 " + as_json(std::string(key.key)) + "，应为 " +
                       shown_arguments(row);
            }
            continue;
        }
        if (key.kind == ValueKind::anchor) {
            if (!is_log_anchor(*found)) {
                return label + " 应为 " + std::string(key.shown) +
                       "（校验值为 64 位十六进制），而不是 " + as_json(*found);
            }
            continue;
        }
        if (key.kind == ValueKind::integer) {
            if (!within(*found, key.minimum, key.maximum)) {
                return label + " 应为 " + std::to_string(key.minimum) + " 到 " +
                       std::to_string(key.maximum) + " 的整数，而不是 " + as_json(*found);
            }
            continue;
        }
        if (key.kind == ValueKind::integer_list) {
            const bool each_within =
                found->is_array() && !found->empty() &&
                std::ranges::all_of(*found, [&](const nlohmann::json& element) {
                    return within(element, key.minimum, key.maximum);
                });
            if (!each_within) {
                return label + " 应为非空的列表，每项为 " + std::to_string(key.minimum) + " 到 " +
                       std::to_string(key.maximum) + " 的整数，而不是 " + as_json(*found);
            }
            continue;
        }
        if (!found->is_string()) {
            return label + " 应为文本，而不是 " + as_json(*found);
        }
        const std::string value = found->get<std::string>();
        if (value.find('\0') != std::string::npos) {
            return label + " 含有 NUL 字符（U+0000）";
        }
        if (!key.values.empty() && std::ranges::find(key.values, value) == key.values.end()) {
            return label + " 应为 " + shown_value(key) + " 之一，而不是 " + as_json(*found);
        }
    }
    return std::nullopt;
}

// The tool's own reading of its arguments: the bounded reader's fault in the caller's terms.
std::string unreadable_arguments(const std::string& fault) {
    constexpr std::string_view kRepeated = "repeated key ";
    if (fault.starts_with(kRepeated)) {
        return "参数JSON 中的键 " + fault.substr(kRepeated.size()) + " 出现了不止一次";
    }
    return "参数JSON 无法解析: " + fault;
}

// A verdict whose chain is not intact: the answer is printed, the status says so.
bool reports_broken_chain(const CommandRow& row, const std::string& answer) {
    if (row.record != contract::Record::log_verification) {
        return false;
    }
    const auto verdict = nlohmann::json::parse(answer, nullptr, false);
    return !verdict.is_object() || verdict.value("intact", false) != true;
}

// `COMMAND [ARGS_JSON] --answer ID`, as the desktop program starts the tool elevated: the
// answer goes to the file the program waits for instead of the streams.
int answer_elsewhere(std::span<const std::string> args, const std::string& id, std::ostream& err) {
    if (args.empty() || args.size() > 2 || fleet_command(args[0]) != nullptr ||
        args[0] == "doctor") {
        return usage(err);
    }
    nlohmann::json arguments = nlohmann::json::object();
    if (args.size() == 2) {
        auto parsed = parse_json(args[1]);
        if (!parsed || !parsed->is_object()) {
            return usage(err, "参数JSON 必须是 JSON 对象");
        }
        arguments = std::move(*parsed);
    }
    // Where no answer could be trusted, none is worth a change to the machine: checked before
    // the remediation runs, not after.
    if (auto ready = prepare_answer_place(); !ready) {
        err << text::sanitize_error_text(ready.error()) << '\n' << std::flush;
        return 1;
    }
    const auto answer = dispatch_and_wait(args[0], std::move(arguments), service_script_runner());
    if (auto left = leave_answer(id, answer_document(id, answer)); !left) {
        err << text::sanitize_error_text(left.error()) << '\n' << std::flush;
        return kExitFailed;
    }
    return answer ? kExitAnswered : kExitFailed;
}

}  // namespace

int run_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    if (args.size() >= 3 && args[args.size() - 2] == kAnswerOption) {
        if (!is_answer_id(args.back())) {
            return usage(err, "结果标识无效");
        }
        return answer_elsewhere(args.first(args.size() - 2), args.back(), err);
    }
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        out << usage_text() << std::flush;
        return out ? kExitAnswered : kExitFailed;
    }
    if (args.size() == 1 && args[0] == "--version") {
        out << "ardentis-cli " ARDENTIS_VERSION "\n" << std::flush;
        return out ? kExitAnswered : kExitFailed;
    }
    if (!args.empty() && args[0] == "doctor") {
        const auto options = doctor::parse_options(args.subspan(1));
        if (!options) {
            return usage(err, options.error());
        }
        return doctor::run(*options, out, err);
    }
    if (args.empty()) {
        return usage(err);
    }
    if (args[0] == "remediate-all" && args.size() > 1 && args[1] == "--plan") {
        if (args.size() > 3 || (args.size() == 3 && args[2] != "--json")) {
            return usage(err, "remediate-all --plan 只接受 --json");
        }
        return run_remediation_plan(out, err, service_script_runner(), args.size() == 3);
    }
    if (const FleetCommand fleet = fleet_command(args[0])) {
        if (args.size() != 1) {
            return usage(err, args[0] + " 不接受参数");
        }
        return fleet(out, err, service_script_runner());
    }
    const CommandRow* row = contract::find_command(args[0]);
    if (row == nullptr) {
        return usage(err, "未知的命令: " + args[0]);
    }
    if (args.size() > 2) {
        return usage(err, args[0] + " 只接受一个参数JSON，多出了 " + args[2]);
    }
    nlohmann::json arguments = nlohmann::json::object();
    if (args.size() == 2) {
        auto parsed = parse_json(args[1], {.refuse_repeated_keys = true});
        if (!parsed) {
            return usage(err, unreadable_arguments(parsed.error()));
        }
        arguments = std::move(*parsed);
        if (!arguments.is_object()) {
            return usage(err, "参数JSON 必须是 JSON 对象");
        }
    }
    if (auto misuse = misuse_of(*row, arguments)) {
        return usage(err, *misuse);
    }

    auto answer = dispatch_and_wait(args[0], std::move(arguments), service_script_runner());
    if (!answer && answer.error().starts_with(contract::kArgumentFault)) {
        // The script refused the values before anything was done (a date in the past, a port
        // outside the baseline, an entry that is no remediation's success).
        return usage(err, answer.error());
    }
    if (!answer) {
        std::string failure = std::move(answer.error());
        failure.push_back('\n');
        err << failure << std::flush;
        return kExitFailed;
    }
    const int status = reports_broken_chain(*row, *answer) ? kExitLogNotIntact : kExitAnswered;
    std::string line = std::move(*answer);
    line.push_back('\n');
    out << line << std::flush;
    if (!out) {
        // A caller that gets an answer's status must also have got the answer.
        err << "写入标准输出失败\n" << std::flush;
        return kExitFailed;
    }
    return status;
}

}  // namespace ardentis
