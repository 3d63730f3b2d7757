/*
 * Checks how dispatch_command_with turns a command's name and arguments into at most one script
 * call and one answer, with a fake in place of the script runner. Each Case holds a request, the
 * fake's answer and the outcome expected, and one parameterized test runs the rows of both tables.
 * Arguments are judged first, and a refusal must come before the runner is called; then the
 * runner's JSON is converted to a record and sent back as text, or a fault is rejected. Two
 * separate tests cover a runner that throws and names that are no command. The fakes are read as
 * soon as the call returns, so the answer must have arrived by then.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ardentis/version.h"
#include "commands/dispatcher.hpp"

namespace ardentis {
namespace {

using nlohmann::json;

// The key "ignored" belongs to no record and must be gone from the answer. "readingNotes" is left
// out on purpose of the expected text too: a state without it converts, and the answer does not
// add it.
const json kState = json::parse(R"({
    "terminalName": "PC", "remoteDesktopPort": 3389, "targetRemoteDesktopPort": 33899,
    "remoteDesktopRuleReady": true, "firewallEnabled": true, "dangerousPorts": [],
    "softwares": [], "logs": [], "lastScanAt": "t", "ignored": 1})");
// The answer expected for kState. It is compared as text, so the order of the fields and the
// absence of spaces are checked along with the values.
constexpr std::string_view kStateText =
    R"({"terminalName":"PC","remoteDesktopPort":3389,"targetRemoteDesktopPort":33899,)"
    R"("remoteDesktopRuleReady":true,"firewallEnabled":true,"dangerousPorts":[],)"
    R"("softwares":[],"logs":[],"lastScanAt":"t"})";
const json kLog = json::parse(
    R"({"id": "1", "timestamp": "t", "category": "c", "status": "success", "message": "m"})");
// Starts with "id", although a json object keeps its keys sorted and would print "category" first.
// An answer that merely dumped the script's JSON would therefore fail.
constexpr std::string_view kLogText =
    R"({"id":"1","timestamp":"t","category":"c","status":"success","message":"m"})";

// Stands in for the service runner: records each call and answers with a set value.
struct FakeRunner {
    // The default serves tests that expect no call at all; the parameterized test sets its row's
    // answer instead.
    std::expected<json, std::string> answer = kState;
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;

    // The callable keeps a pointer to this object and records into it, so the FakeRunner must
    // outlive the dispatch and stay where it is. The answer is copied on each call, so repeated
    // calls get the same one.
    ServiceRunner runner() {
        return [this](std::string_view command, const std::vector<std::string>& extra) {
            calls.emplace_back(std::string(command), extra);
            return answer;
        };
    }
};

// Everything sent back through one command's responder.
struct Answers {
    // Lists rather than single values, so that a second answer is seen and not just written over
    // the first.
    std::vector<std::string> resolved;
    std::vector<std::string> rejected;

    // The first callback takes the result, the second the fault; swapping them would turn each
    // answer into its opposite. Both point into this object, which has to live until the command
    // has answered.
    Responder responder() {
        return {[this](std::string text) { resolved.push_back(std::move(text)); },
                [this](std::string text) { rejected.push_back(std::move(text)); }};
    }
};

using Args = std::variant<json, std::vector<std::uint8_t>>;

// Rows are filled by position, so a field added or moved here changes the meaning of each row in
// both tables. In the optional fields an empty {} means none, which differs from an empty string:
// "runner_empty_error_unchanged" expects a rejection whose text is "".
struct Case {
    // Becomes the last part of the gtest name, so it may hold only letters, digits and underscores
    // and must be unique within its table.
    const char* name;
    std::string command;
    // Either JSON or raw bytes. Bytes are refused where the command reads a key, and ignored where
    // it reads nothing, as for enable_firewall.
    Args args;
    // What the fake returns: JSON to convert, or an unexpected text standing for a failed run.
    // Rows refused before a script runs still have to fill this place, but the value is not used
    // there.
    std::expected<json, std::string> script_answer;
    // The script call expected, or none when no script may run.
    std::optional<std::vector<std::string>> extra_args;
    std::optional<std::string> resolved;
    std::optional<std::string> rejected;
};

// Both tables below feed this one fixture; their prefixes, Waivers and Table, keep the test names
// apart, as in Waivers/Dispatch.AnswersOnceThroughTheResponder/revoke_waiver.
class Dispatch : public ::testing::TestWithParam<Case> {};

TEST_P(Dispatch, AnswersOnceThroughTheResponder) {
    const Case& c = GetParam();
    FakeRunner fake{c.script_answer, {}};
    Answers answers;
    // True says that the name is a command, not that it succeeded: rows that end in a rejection
    // expect it as well.
    EXPECT_TRUE(dispatch_command_with({c.command, c.args, answers.responder()}, fake.runner()));

    if (c.extra_args) {
        // ASSERT stops here on a wrong count, since the next lines index the first call.
        ASSERT_EQ(fake.calls.size(), 1u);
        EXPECT_EQ(fake.calls[0].first, c.command);
        EXPECT_EQ(fake.calls[0].second, *c.extra_args);
    } else {
        // A refused argument must be caught before the script starts; a rejection sent after the
        // run would fail here.
        EXPECT_TRUE(fake.calls.empty());
    }
    // Counts both lists together, so no answer, two of a kind, or a result followed by a fault all
    // fail, whichever text the row expects.
    EXPECT_EQ(answers.resolved.size() + answers.rejected.size(), 1u);
    if (c.resolved) {
        ASSERT_EQ(answers.resolved.size(), 1u);
        EXPECT_EQ(answers.resolved[0], *c.resolved);
    }
    if (c.rejected) {
        ASSERT_EQ(answers.rejected.size(), 1u);
        EXPECT_EQ(answers.rejected[0], *c.rejected);
    }
}

// Despite its name this does expect a script call: put into extra_args it makes an optional that
// holds an empty list, so the script must run with no further arguments. A row where no script may
// run has std::nullopt or {} there.
const std::vector<std::string> kNone;
const json kReport = {{"format", "html"}, {"path", "/home/u/文档/Ardentis 报表/r.html"}};
constexpr std::string_view kReportText =
    R"({"format":"html","path":"/home/u/文档/Ardentis 报表/r.html"})";
// The script gets one argument, a JSON text with the format and the program's own version.
// ARDENTIS_VERSION is a string literal that the compiler joins to its neighbours, so it cannot be
// replaced by a variable. The html row sends "version": "9.9.9" and still expects this text, so a
// version from the caller does not get through.
std::vector<std::string> report_args(std::string_view format) {
    return {R"({"format":")" + std::string(format) + R"(","version":")" ARDENTIS_VERSION R"("})"};
}
// The part shared by the refusals of a format; the reason follows the colon. The wording is
// checked to the letter, so a change to the dispatcher's messages has to be made here too.
std::string format_fault(std::string_view why) {
    return std::string("invalid args `format` for command `export_report`: ").append(why);
}
std::string args_fault(std::string_view why) {
    return std::string("invalid args `name` for command `install_security_software`: ").append(why);
}

// A valid waiver from which the refused ones differ in a single point, so that each row can fail
// for one reason only. The inner {445} becomes a JSON array with one number, because a braced list
// turns into an object only when its elements are pairs that begin with a string.
const json kWaiver = {{"item", "ports"},
                      {"ports", {445}},
                      {"reason", "共享"},
                      {"approver", "张三"},
                      {"expires", "2027-03-01"}};
// Works on a copy, so kWaiver stays valid for the other rows. A key already there is replaced, as
// with "reason" set to 1, and a new one is added, as with "note", which tests the refusal of
// unknown keys.
json waiver_with(const char* key, json value) {
    json out = kWaiver;
    out[key] = std::move(value);
    return out;
}
// Also a copy; the result lacks just the one key, for the fault about a missing argument.
json waiver_without(const char* key) {
    json out = kWaiver;
    out.erase(key);
    return out;
}

// The waiver commands take their whole object and pass it on as one JSON argument, with the keys
// in sorted order as dump() writes them. They are stricter than the commands in the next table: an
// unknown key is refused, not dropped. In the refused rows the first {} means that no script may
// run and the second that nothing is resolved. The text with a NUL is built with its length, 3,
// since a plain literal would end after "a" and the row would test an ordinary string.
INSTANTIATE_TEST_SUITE_P(Waivers, Dispatch,
                         ::testing::Values(Case{"add_waiver_passes_the_object_on_whole",
                                                "add_waiver",
                                                kWaiver,
                                                kState,
                                                std::vector<std::string>{kWaiver.dump()},
                                                std::string(kStateText),
                                                {}},
                                           Case{"revoke_waiver",
                                                "revoke_waiver",
                                                json{{"waiver", "W-1A2B3C4D"}},
                                                kState,
                                                std::vector<std::string>{
                                                    R"({"waiver":"W-1A2B3C4D"})"},
                                                std::string(kStateText),
                                                {}},
                                           Case{"add_waiver_not_an_object",
                                                "add_waiver",
                                                json::array(),
                                                kState,
                                                {},
                                                {},
                                                "参数无效：命令 add_waiver 需要一个 JSON 对象参数"},
                                           Case{"add_waiver_bytes",
                                                "add_waiver",
                                                std::vector<std::uint8_t>{1, 2},
                                                kState,
                                                {},
                                                {},
                                                "参数无效：命令 add_waiver 需要一个 JSON 对象参数"},
                                           Case{"add_waiver_unknown_key",
                                                "add_waiver",
                                                waiver_with("note", "x"),
                                                kState,
                                                {},
                                                {},
                                                "参数无效：命令 add_waiver 不接受参数 note"},
                                           Case{"add_waiver_reason_missing",
                                                "add_waiver",
                                                waiver_without("reason"),
                                                kState,
                                                {},
                                                {},
                                                "参数无效：命令 add_waiver 缺少参数 reason"},
                                           Case{"add_waiver_reason_a_number",
                                                "add_waiver",
                                                waiver_with("reason", 1),
                                                kState,
                                                {},
                                                {},
                                                "参数无效：参数 reason 须为不含 NUL 的文本"},
                                           Case{"add_waiver_approver_with_nul",
                                                "add_waiver",
                                                waiver_with("approver", std::string("a\0b", 3)),
                                                kState,
                                                {},
                                                {},
                                                "参数无效：参数 approver 须为不含 NUL 的文本"},
                                           Case{"add_waiver_ports_as_text",
                                                "add_waiver",
                                                waiver_with("ports", "445"),
                                                kState,
                                                {},
                                                {},
                                                "参数无效：参数 ports 须为端口号列表"},
                                           Case{"revoke_waiver_without_id",
                                                "revoke_waiver",
                                                json::object(),
                                                kState,
                                                {},
                                                {},
                                                "参数无效：命令 revoke_waiver 缺少参数 waiver"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Here keys a command does not know are dropped: {"limit": 20, "before": "e-9", "x": 1} reaches
// the script as {"before":"e-9","limit":20}. The limit runs from 1 to 500, so 500 passes and 501
// is refused. An empty name is still text and is passed on, while a missing one is refused. The
// conversion rows give each command its own prefix, even where the record is the same, and one bad
// entry in a log list fails the whole list, naming its index. Strings with a NUL carry their
// length, as in 12 for "360", the NUL and "anything".
INSTANTIATE_TEST_SUITE_P(
    Table, Dispatch,
    ::testing::Values(
        Case{"inspect_state",
             "inspect_state",
             json::object(),
             kState,
             kNone,
             std::string(kStateText),
             {}},
        Case{"fix_remote_port",
             "fix_remote_port",
             json::object(),
             kState,
             kNone,
             std::string(kStateText),
             {}},
        Case{"enable_firewall",
             "enable_firewall",
             json::object(),
             kState,
             kNone,
             std::string(kStateText),
             {}},
        Case{"block_dangerous_ports",
             "block_dangerous_ports",
             json::object(),
             kState,
             kNone,
             std::string(kStateText),
             {}},
        Case{"install_security_software",
             "install_security_software",
             json{{"name", "huorong"}, {"other", 1}},
             kState,
             std::vector<std::string>{"huorong"},
             std::string(kStateText),
             {}},
        Case{"list_logs",
             "list_logs",
             json::object(),
             json::array({kLog, kLog}),
             kNone,
             std::string("[").append(kLogText).append(",").append(kLogText).append("]"),
             {}},
        Case{"list_logs_empty", "list_logs", json::object(), json::array(), kNone, "[]", {}},
        Case{"arguments_of_commands_without_one_ignored",
             "inspect_state",
             json{{"name", 360}, {"x", nullptr}},
             kState,
             kNone,
             std::string(kStateText),
             {}},
        Case{"bytes_payload_ignored_where_nothing_is_read",
             "enable_firewall",
             std::vector<std::uint8_t>{1, 2},
             kState,
             kNone,
             std::string(kStateText),
             {}},
        Case{"empty_name_passed_on",
             "install_security_software",
             json{{"name", ""}},
             kState,
             std::vector<std::string>{""},
             std::string(kStateText),
             {}},
        Case{"name_missing",
             "install_security_software",
             json::object(),
             kState,
             std::nullopt,
             {},
             args_fault("command install_security_software missing required key name")},
        Case{"arguments_not_an_object",
             "install_security_software",
             json(nullptr),
             kState,
             std::nullopt,
             {},
             args_fault("command install_security_software missing required key name")},
        Case{"name_not_text",
             "install_security_software",
             json{{"name", 360}},
             kState,
             std::nullopt,
             {},
             args_fault("invalid type: integer `360`, expected a string")},
        Case{"name_as_bytes_payload",
             "install_security_software",
             std::vector<std::uint8_t>{'3', '6', '0'},
             kState,
             std::nullopt,
             {},
             args_fault("command install_security_software expected a value for key name but "
                        "the IPC call used a bytes payload")},
        Case{"name_with_nul_refused_before_anything_runs",
             "install_security_software",
             json{{"name", std::string("360\0anything", 12)}},
             kState,
             std::nullopt,
             {},
             args_fault("invalid value: string contains NUL (U+0000), expected a string")},
        Case{"log_page_passed_on_as_one_json_argument",
             "list_logs",
             json{{"limit", 20}, {"before", "e-9"}, {"x", 1}},
             json::array(),
             std::vector<std::string>{R"({"before":"e-9","limit":20})"},
             "[]",
             {}},
        Case{"log_page_limit_alone",
             "list_logs",
             json{{"limit", 500}},
             json::array(),
             std::vector<std::string>{R"({"limit":500})"},
             "[]",
             {}},
        Case{"log_page_limit_out_of_range",
             "list_logs",
             json{{"limit", 501}},
             json::array(),
             std::nullopt,
             {},
             "invalid args `limit` for command `list_logs`: invalid value: integer `501`, "
             "expected an integer from 1 to 500"},
        Case{"log_page_limit_not_an_integer",
             "list_logs",
             json{{"limit", "20"}},
             json::array(),
             std::nullopt,
             {},
             "invalid args `limit` for command `list_logs`: invalid type: string \"20\", "
             "expected an integer from 1 to 500"},
        Case{"log_page_before_with_nul",
             "list_logs",
             json{{"before", std::string("a\0b", 3)}},
             json::array(),
             std::nullopt,
             {},
             "invalid args `before` for command `list_logs`: invalid value: string contains "
             "NUL (U+0000), expected a string"},
        Case{"export_report_html",
             "export_report",
             json{{"format", "html"}, {"version", "9.9.9"}},
             kReport,
             report_args("html"),
             std::string(kReportText),
             {}},
        Case{"export_report_csv",
             "export_report",
             json{{"format", "csv"}},
             json{{"format", "csv"}, {"path", "/r.csv"}},
             report_args("csv"),
             R"({"format":"csv","path":"/r.csv"})",
             {}},
        Case{"export_report_format_missing",
             "export_report",
             json::object(),
             kReport,
             std::nullopt,
             {},
             format_fault("command export_report missing required key format")},
        Case{"export_report_format_unknown",
             "export_report",
             json{{"format", "pdf"}},
             kReport,
             std::nullopt,
             {},
             format_fault("invalid value: string \"pdf\", expected `html`, `csv` or `xccdf`")},
        Case{"export_report_format_not_text",
             "export_report",
             json{{"format", json::array({"html"})}},
             kReport,
             std::nullopt,
             {},
             format_fault("invalid type: array, expected a string")},
        Case{"export_report_format_with_nul",
             "export_report",
             json{{"format", std::string("csv\0x", 5)}},
             kReport,
             std::nullopt,
             {},
             format_fault("invalid value: string contains NUL (U+0000), expected a string")},
        Case{"export_report_bytes_payload",
             "export_report",
             std::vector<std::uint8_t>{'c', 's', 'v'},
             kReport,
             std::nullopt,
             {},
             format_fault("command export_report expected a value for key format but the IPC "
                          "call used a bytes payload")},
        Case{"export_report_conversion_fault",
             "export_report",
             json{{"format", "csv"}},
             json{{"format", "csv"}, {"path", ""}},
             report_args("csv"),
             {},
             "解析报表导出结果失败: invalid value: empty string, expected the report's path at "
             "`path`"},
        Case{"script_error_with_terminal_controls_escaped",
             "enable_firewall",
             json::object(),
             std::unexpected(std::string("\x1b]0;owned\x07\x1b[2J原因\r\n下一行\xC2\x9b\x9b")),
             kNone,
             {},
             "\\x1b]0;owned\\x07\\x1b[2J原因\n下一行\\u009b\xEF\xBF\xBD"},
        Case{"long_script_error_capped",
             "enable_firewall",
             json::object(),
             std::unexpected(std::string(5000, 'a')),
             kNone,
             {},
             std::string(4093, 'a') + "…"},
        Case{"runner_error_unchanged",
             "block_dangerous_ports",
             json::object(),
             std::unexpected(std::string("需要管理员权限")),
             kNone,
             {},
             "需要管理员权限"},
        Case{"runner_empty_error_unchanged",
             "list_logs",
             json::object(),
             std::unexpected(std::string()),
             kNone,
             {},
             ""},
        Case{"state_conversion_fault",
             "fix_remote_port",
             json::object(),
             json("done"),
             kNone,
             {},
             "解析端口整改结果失败: invalid type: string \"done\", expected struct SecurityState"},
        Case{"inspect_conversion_fault",
             "inspect_state",
             json::object(),
             json::object(),
             kNone,
             {},
             "解析系统状态失败: missing field `terminalName`"},
        Case{"firewall_conversion_fault",
             "enable_firewall",
             json::object(),
             json(1),
             kNone,
             {},
             "解析防火墙结果失败: invalid type: integer `1`, expected struct SecurityState"},
        Case{"ports_conversion_fault",
             "block_dangerous_ports",
             json::object(),
             json::array(),
             kNone,
             {},
             "解析端口封禁结果失败: invalid length 0, expected struct SecurityState with 9 "
             "elements"},
        Case{"install_conversion_fault",
             "install_security_software",
             json{{"name", "360"}},
             json(nullptr),
             std::vector<std::string>{"360"},
             {},
             "解析安装结果失败: invalid type: null, expected struct SecurityState"},
        Case{"verify_log",
             "verify_log",
             json{{"ignored", true}},
             json::parse(R"({"headHash": ")" + std::string(64, 'e') +
                         R"(", "entryCount": 5, "firstMismatchId": "e-3", "intact": false})"),
             kNone,
             R"({"intact":false,"entryCount":5,"firstMismatchId":"e-3","headHash":")" +
                 std::string(64, 'e') + R"("})",
             {}},
        Case{"verify_log_anchor_passed_on_as_one_json_argument",
             "verify_log",
             json{{"anchor", {{"id", "e-3"}, {"value", std::string(64, 'e')}, {"x", 1}}}},
             json::parse(R"({"headHash": ")" + std::string(64, 'e') +
                         R"(", "entryCount": 5, "firstMismatchId": null, "intact": true,)"
                         R"( "anchor": {"id": "e-3", "value": ")" +
                         std::string(64, 'e') + R"(", "found": true, "holds": true}})"),
             std::vector<std::string>{R"({"anchor":{"id":"e-3","value":")" + std::string(64, 'e') +
                                      R"("}})"},
             R"({"intact":true,"entryCount":5,"firstMismatchId":null,"headHash":")" +
                 std::string(64, 'e') + R"(","anchor":{"id":"e-3","value":")" +
                 std::string(64, 'e') + R"(","found":true,"holds":true}})",
             {}},
        Case{
            "verify_log_anchor_without_its_value_refused_before_anything_runs",
            "verify_log",
            json{{"anchor", {{"id", "e-3"}, {"value", "abc"}}}},
            kState,
            std::nullopt,
            {},
            R"(invalid args `anchor` for command `verify_log`: invalid value: object, expected an )"
            R"(object {"id": entry id, "value": 64 hex digits})"},
        Case{"verify_log_contradiction_refused",
             "verify_log",
             json::object(),
             json::parse(R"({"headHash": ")" + std::string(64, 'e') +
                         R"(", "entryCount": 5, "firstMismatchId": "e-3", "intact": true})"),
             kNone,
             {},
             "解析日志校验结果失败: invalid value: `firstMismatchId` must be null when `intact` "
             "is true"},
        Case{"logs_object",
             "list_logs",
             json::object(),
             kState,
             kNone,
             {},
             "解析日志结果失败: invalid type: object, expected a sequence"},
        Case{"logs_one_bad_entry_fails_all",
             "list_logs",
             json::object(),
             json::array({kLog, 7}),
             kNone,
             {},
             "解析日志结果失败: invalid type: integer `7`, expected struct ActionLog at `[1]`"}),
    [](const auto& info) { return std::string(info.param.name); });

// An exception must not leave the dispatcher, because the caller would then get no answer; it has
// to arrive as a single rejection.
TEST(DispatchFailure, ExceptionBelowStillAnswersOnce) {
    Answers answers;
    // The return type is spelled out because the body only throws: deduced, it would be void, and
    // the lambda would not fit a runner that returns a result.
    const ServiceRunner throwing =
        [](std::string_view, const std::vector<std::string>&) -> std::expected<json, std::string> {
        throw std::bad_alloc();
    };
    EXPECT_TRUE(
        dispatch_command_with({"inspect_state", json::object(), answers.responder()}, throwing));
    EXPECT_TRUE(answers.resolved.empty());
    // After the prefix comes the exception's what(). That wording belongs to the standard library;
    // the one expected here is what libstdc++ and libc++ give.
    EXPECT_EQ(answers.rejected, std::vector<std::string>{"执行 Python 服务失败: std::bad_alloc"});
}

// Names are compared byte for byte, with no trimming and no folding of case: a trailing space or a
// capital letter is enough to make a name unknown.
TEST(DispatchUnknown, NameMatchedExactlyOrNotHandled) {
    for (const std::string name : {"Inspect_state", "inspect_state ", " list_logs", "", "main",
                                   "INSTALL_SECURITY_SOFTWARE"}) {
        // New for each name, so that a call or answer caused by one cannot be blamed on the next.
        FakeRunner fake;
        Answers answers;
        // False tells the caller that the request was not taken. The responder must then be
        // untouched, because a rejection sent here as well would contradict the return value.
        EXPECT_FALSE(
            dispatch_command_with({name, json::object(), answers.responder()}, fake.runner()))
            << name;
        EXPECT_TRUE(fake.calls.empty()) << name;
        EXPECT_TRUE(answers.resolved.empty() && answers.rejected.empty()) << name;
    }
}

}  // namespace
}  // namespace ardentis
