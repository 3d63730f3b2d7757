/*
 * Turns a command line into one action and an exit status. run_cli tries the forms in a fixed
 * order: the trailing answer option, help and version, doctor, the fleet commands, and last a
 * contract command with optional JSON arguments. Misuse goes through usage, which explains on the
 * error stream and gives 2. Command names are not checked against the contract here, so an unknown
 * one goes on to dispatch_and_wait and comes back as a failed answer. Output is flushed explicitly
 * because the stream behind it may hold text until then.
 */
#include "commands/cli.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

#include "ardentis/version.h"
#include "commands/contract.hpp"
#include "commands/dispatcher.hpp"
#include "commands/doctor.hpp"
#include "commands/elevation.hpp"
#include "commands/fleet.hpp"
#include "records/bounded_json.hpp"
#include "text/utf8.hpp"

namespace ardentis {
namespace {

// The commands of the contract, after "命令: ", wrapped before 80 columns.
std::string command_list() {
    // Counts screen columns, not bytes. The two Chinese characters take two columns each and the
    // colon and blank one each, so the heading is 6 columns wide though 8 bytes long, the same as
    // the indent. That is why `column` starts at the indent's size.
    constexpr std::string_view kIndent = "      ";
    constexpr std::size_t kColumns = 80;
    std::string text = "命令: ";
    std::size_t column = kIndent.size();
    for (std::size_t i = 0; i < contract::kCommands.size(); ++i) {
        const std::string_view name = contract::kCommands[i].name;
        const bool last = i + 1 == contract::kCommands.size();
        // Counts the blank before the name and, except for the last name, the comma after it. At
        // column 70 a name of 8 letters gives 70 + 1 + 8 + 1 = 80 and stays; one of 9 moves to the
        // next line. The first name always stays beside the heading.
        if (i > 0 && column + 1 + name.size() + (last ? 0 : 1) > kColumns) {
            text.append("\n").append(kIndent);
            column = kIndent.size();
        } else if (i > 0) {
            text.push_back(' ');
            ++column;
        }
        text.append(name);
        column += name.size();
        if (!last) {
            text.push_back(',');
            ++column;
        }
    }
    text.push_back('\n');
    return text;
}

constexpr std::string_view kUsageHead = "用法: ardentis-cli 命令 [参数JSON]\n";

constexpr std::string_view kUsageTail =
    "      doctor [--json]  诊断本机：运行环境、解释器、安装与证据（只读）\n"
    "参数JSON 默认为 {}，例如: ardentis-cli install_security_software '{\"name\":\"huorong\"}'\n"
    "导出报表: ardentis-cli export_report '{\"format\":\"html\"}'（\"csv\": "
    "操作日志表格），存入文档文件夹\n";

constexpr std::string_view kFleetUsage =
    "\n"
    "用法: ardentis-cli check | remediate-all\n"
    "  check          检测各基线项目，输出合规摘要（JSON）\n"
    "  remediate-all  依次执行不合规项目的整改，遇到失败即停止，再输出合规摘要\n"
    "  退出码: 0 全部合规, 3 存在不合规项目, 1 出错或整改失败, 2 用法错误\n";

constexpr std::string_view kToolUsage =
    "\n"
    "用法: ardentis-cli doctor [--json] | --help | --version\n"
    "  doctor         逐项检查本机，每项一行：通过 / 警告 / 失败，附处理建议；--json 输出 JSON\n"
    "                 退出码: 0 无失败项, 1 存在失败项, 2 用法错误\n"
    "  -h, --help     显示本说明\n"
    "  --version      显示版本\n";

// Deployment tools' commands: no arguments, their own exit statuses.
using FleetCommand = int (*)(std::ostream&, std::ostream&, const ServiceRunner&);

// A null result means the name is no fleet command. run_cli uses the pointer to run one, and
// answer_elsewhere uses it to refuse one.
FleetCommand fleet_command(std::string_view name) {
    if (name == "check") {
        return &run_check;
    }
    if (name == "remediate-all") {
        return &run_remediate_all;
    }
    return nullptr;
}

// Returns the misuse status itself, so a caller can report and leave in one statement. With no
// problem given, only the help text is printed.
int usage(std::ostream& err, std::string_view problem = {}) {
    if (!problem.empty()) {
        // The problem quotes the caller's own input, which may hold terminal controls.
        err << text::sanitize_error_text(problem) << '\n';
    }
    err << kUsageHead << command_list() << kUsageTail << kFleetUsage << kToolUsage;
    err.flush();
    return 2;
}

// `COMMAND [ARGS_JSON] --answer ID`, as the desktop program starts the tool elevated: the
// answer goes to the file the program waits for instead of the streams.
int answer_elsewhere(std::span<const std::string> args, const std::string& id, std::ostream& err) {
    // Fleet commands and doctor write to the streams themselves and have their own exit statuses,
    // so they have no single answer to put in a file.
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
    // The whole result goes into the document, failure included, so the waiting program learns of
    // a failed command too. Status 1 stands for either a failed command or an answer that could
    // not be left.
    const auto answer = dispatch_and_wait(args[0], std::move(arguments), service_script_runner());
    if (auto left = leave_answer(id, answer_document(id, answer)); !left) {
        err << text::sanitize_error_text(left.error()) << '\n' << std::flush;
        return 1;
    }
    return answer ? 0 : 1;
}

}  // namespace

int run_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    // The option must be second to last with a command before it, hence at least three arguments.
    // It is tested first, so `doctor --json --answer ID` is refused by answer_elsewhere instead of
    // running doctor.
    if (args.size() >= 3 && args[args.size() - 2] == kAnswerOption) {
        // Checked before anything is dispatched, so a bad identifier leaves the machine unchanged.
        if (!is_answer_id(args.back())) {
            return usage(err, "结果标识无效");
        }
        return answer_elsewhere(args.first(args.size() - 2), args.back(), err);
    }
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        out << kUsageHead << command_list() << kUsageTail << kFleetUsage << kToolUsage
            << std::flush;
        // The stream is tested after the flush, when a failed write has shown itself.
        return out ? 0 : 1;
    }
    if (args.size() == 1 && args[0] == "--version") {
        out << "ardentis-cli " ARDENTIS_VERSION "\n" << std::flush;
        return out ? 0 : 1;
    }
    // Stands before the limit of two arguments, so doctor's own parser judges its options and
    // words the complaint.
    if (!args.empty() && args[0] == "doctor") {
        const auto options = doctor::parse_options(args.subspan(1));
        if (!options) {
            return usage(err, options.error());
        }
        return doctor::run(*options, out, err);
    }
    if (args.empty() || args.size() > 2) {
        return usage(err);
    }
    if (const FleetCommand fleet = fleet_command(args[0])) {
        if (args.size() != 1) {
            return usage(err, args[0] + " 不接受参数");
        }
        return fleet(out, err, service_script_runner());
    }
    nlohmann::json arguments = nlohmann::json::object();
    if (args.size() == 2) {
        // Repeated keys are refused, so `{"name":"a","name":"b"}` is reported as an error rather
        // than run with one of the two values.
        auto parsed = parse_json(args[1], {.refuse_repeated_keys = true});
        if (!parsed) {
            return usage(err, "参数JSON 无法解析: " + parsed.error());
        }
        arguments = std::move(*parsed);
        // Valid JSON is not enough: `[]` parses but holds no named arguments.
        if (!arguments.is_object()) {
            return usage(err, "参数JSON 必须是 JSON 对象");
        }
    }

    auto answer = dispatch_and_wait(args[0], std::move(arguments), service_script_runner());
    if (!answer) {
        std::string failure = std::move(answer.error());
        failure.push_back('\n');
        err << failure << std::flush;
        return 1;
    }
    std::string line = std::move(*answer);
    line.push_back('\n');
    out << line << std::flush;
    if (!out) {
        // A caller that gets status 0 must also have got the answer.
        err << "写入标准输出失败\n" << std::flush;
        return 1;
    }
    return 0;
}

}  // namespace ardentis
