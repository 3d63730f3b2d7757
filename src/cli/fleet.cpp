#include "cli/fleet.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/compliance.hpp"
#include "records/records.hpp"
#include "runner/runner.hpp"
#include "text/utf8.hpp"

namespace ardentis {
namespace {

void line(std::ostream& err, std::string_view text) {
    std::string whole(text);
    whole.push_back('\n');
    err << whole << std::flush;
}

int print_summary(const ComplianceSummary& summary, std::ostream& out, std::ostream& err) {
    std::string text = write_compliance_summary(summary);
    text.push_back('\n');
    out << text << std::flush;
    if (!out) {
        // A deployment tool that gets 0 or 3 must also have got the summary.
        line(err, "写入标准输出失败");
        return kExitFailed;
    }
    return summary.compliant() ? kExitCompliant : kExitNotCompliant;
}

bool same_item(const ComplianceItem& a, const ComplianceItem& b) {
    return a.item == b.item && a.name == b.name;
}

// The item as the newest state shows it: an earlier remediation may have brought it in.
bool still_needed(const ComplianceItem& planned, const ComplianceSummary& latest) {
    for (const ComplianceItem& item : latest.items) {
        if (same_item(item, planned)) {
            return !item.compliant;
        }
    }
    return false;
}

// The summary of the state inspect_state answers with, or why there is none. The script is run
// as `check`, its inspect_state that also writes the verdict to the event log, so each check
// run by a deployment tool leaves a point of the machine's compliance over time.
std::expected<ComplianceSummary, std::string> inspect(const ServiceRunner& runner) {
    const ServiceRunner as_check = [&runner](std::string_view command,
                                             const std::vector<std::string>& extra_args) {
        return runner(command == "inspect_state" ? std::string_view("check") : command, extra_args);
    };
    auto state = run_state_command("inspect_state", nlohmann::json::object(), as_check);
    if (!state) {
        return std::unexpected(std::move(state.error().text));
    }
    return summarize_compliance(*state);
}

using Json = nlohmann::ordered_json;

std::string joined(const Json& ports) {
    std::string text;
    for (const Json& port : ports) {
        text += text.empty() ? "" : "、";
        text += port.dump();
    }
    return text;
}

std::string waived_text(const Waived& waived) {
    return "豁免 " + waived.id + "，理由：" + waived.reason + "，批准人：" + waived.approver +
           "，有效期至 " + waived.expires;
}

// What the remediation of `item` would change, in the words of its progress line.
std::vector<std::string> planned_changes(const ComplianceItem& item, bool& drops_sessions) {
    std::vector<std::string> changes;
    if (item.item == "remote") {
        const Json& port = item.current.at("port");
        const Json& target = item.expected.at("port");
        if (!item.current.value("ruleReady", false)) {
            changes.push_back("添加 " + target.dump() +
                              " 端口入站放行规则（TCP 与 UDP，仅限远程桌面服务）");
        }
        if (port != target) {
            changes.push_back("远程桌面端口由 " + port.dump() + " 改为 " + target.dump() +
                              "，并重启远程桌面服务：所有当前远程桌面会话都会断开，请改用 " +
                              target.dump() + " 端口重新连接");
            drops_sessions = true;
        }
    } else if (item.item == "firewall") {
        changes.push_back("开启 Windows 防火墙：域、专用、公用中未开启的网络配置文件均开启");
    } else if (item.item == "ports") {
        Json blocked = Json::array();
        for (const Json& port : item.current.at("unblocked")) {
            if (!item.waived_ports.contains(port.dump())) {
                blocked.push_back(port);
            }
        }
        changes.push_back("添加入站阻止规则，封禁高危端口 " + joined(blocked));
    } else {
        changes.push_back("从官方来源下载并运行 " + item.label + " 安装程序");
    }
    return changes;
}

}  // namespace

int run_remediation_plan(std::ostream& out, std::ostream& err, const ServiceRunner& runner,
                         bool json) {
    auto summary = inspect(runner);
    if (!summary) {
        line(err, summary.error());
        return kExitFailed;
    }
    Json steps = Json::array();
    Json left_alone = Json::array();
    std::string text = "整改计划（仅预览，不做任何改动，也不写入操作日志）：\n";
    int number = 0;
    for (const ComplianceItem& item : summary->items) {
        std::string notes;
        for (const auto& [port, waived] : item.waived_ports) {
            left_alone.push_back(Json{
                {"item", item.item}, {"port", std::stoi(port)}, {"waived", waived_json(waived)}});
            notes += "   - 不封禁高危端口 " + port + "（" + waived_text(waived) + "）\n";
        }
        if (item.waived) {
            Json entry{{"item", item.item}};
            if (item.item == "software") {
                entry["name"] = item.name;
            }
            entry["waived"] = waived_json(*item.waived);
            left_alone.push_back(std::move(entry));
            notes += "   - 不整改" + item.label + "（" + waived_text(*item.waived) + "）\n";
        }
        if (item.compliant) {
            if (!notes.empty()) {
                text += "   " + item.label + "：已豁免，不执行\n" + notes;
            }
            continue;
        }
        bool drops_sessions = false;
        const std::vector<std::string> changes = planned_changes(item, drops_sessions);
        Json step{{"item", item.item}};
        if (item.item == "software") {
            step["name"] = item.name;
        }
        step["command"] = item.command;
        step["arguments"] = item.arguments;
        step["action"] = item.action;
        step["changes"] = changes;
        if (item.item == "remote") {
            step["dropsRemoteSessions"] = drops_sessions;
        }
        steps.push_back(std::move(step));
        text += std::to_string(++number) + ". " + item.action + "\n";
        for (const std::string& change : changes) {
            text += "   - " + change + "\n";
        }
        text += notes;
    }
    if (number == 0) {
        text += "所有项目均已符合基线（或已豁免），remediate-all 不会执行任何整改。\n";
    }
    if (json) {
        const Json document{{"terminalName", summary->terminalName},
                            {"lastScanAt", summary->lastScanAt},
                            {"steps", std::move(steps)},
                            {"leftAlone", std::move(left_alone)}};
        text = document.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    } else {
        // The labels and reasons come from the script and the administrator.
        text = text::sanitize_error_text(text);
    }
    out << text << std::flush;
    if (!out) {
        line(err, "写入标准输出失败");
        return kExitFailed;
    }
    return number == 0 ? kExitCompliant : kExitNotCompliant;
}

int run_check(std::ostream& out, std::ostream& err, const ServiceRunner& runner) {
    auto summary = inspect(runner);
    if (!summary) {
        line(err, summary.error());
        return kExitFailed;
    }
    return print_summary(*summary, out, err);
}

int run_remediate_all(std::ostream& out, std::ostream& err, const ServiceRunner& runner) {
    auto latest = inspect(runner);
    if (!latest) {
        line(err, latest.error());
        return kExitFailed;
    }
    const ComplianceSummary before = *latest;
    if (before.compliant()) {
        line(err, "所有项目均已符合基线，无需整改。");
        return print_summary(before, out, err);
    }

    bool failed = false;
    for (const ComplianceItem& item : before.items) {
        if (item.compliant || !still_needed(item, *latest)) {
            continue;
        }
        if (service_scripts_cancelled()) {
            // The step before was carried through (and said so) though the cancel came
            // during it: nothing further starts, a check included.
            line(err, kCancelled);
            return kExitFailed;
        }
        // The action may quote a product label from the script.
        const std::string action = text::sanitize_error_text(item.action);
        line(err, "正在执行：" + action);
        // Through the dispatcher, as the page would run it: the summary is judged on exactly the
        // record the dispatcher accepts.
        auto after = run_state_command(item.command, item.arguments, runner);
        if (!after) {
            line(err, action + "失败: " + after.error().text);
            if (after.error().cancelled) {
                // Stopped by the operator: no further script runs, a check included.
                return kExitFailed;
            }
            failed = true;
            break;
        }
        line(err, "已完成：" + action);
        auto summary = summarize_compliance(*after);
        if (!summary) {
            line(err, summary.error());
            failed = true;
            break;
        }
        *latest = std::move(*summary);
    }

    if (service_scripts_cancelled()) {
        line(err, kCancelled);
        return kExitFailed;
    }
    // The summary is a fresh look, as `check` would take it now: a failed step may have
    // changed part of what it touched.
    auto final_summary = inspect(runner);
    if (!final_summary) {
        line(err, "整改后检测失败: " + final_summary.error());
        return kExitFailed;
    }
    const int status = print_summary(*final_summary, out, err);
    return failed ? kExitFailed : status;
}

}  // namespace ardentis
