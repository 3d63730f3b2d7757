#include "commands/fleet.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/compliance.hpp"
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

}  // namespace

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
