/*
 * Checks how a security state and the service's verdicts on it become a compliance summary, and
 * how the check and remediate-all commands behave on top of that. Tests start from a compliant
 * state or one with nothing done, change a few fields, and compare the summary, its JSON text, the
 * exit status and both output streams. For the commands, a fake service holds the state, notes the
 * calls it gets, changes facts and verdicts together, and replies with the state as JSON. Facts
 * and verdicts are separate fields, so a test that needs them to agree has to set both.
 */
#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/compliance.hpp"
#include "cli/fleet.hpp"
#include "records/records.hpp"

namespace ardentis {
namespace {

// Leaving port_met out keeps portMet empty, which differs from false; the callers here pass it for
// the remote item alone.
ItemVerdict verdict(bool met, std::optional<bool> port_met = std::nullopt,
                    bool not_applicable = false) {
    ItemVerdict out;
    out.met = met;
    out.portMet = port_met;
    out.notApplicable = not_applicable;
    return out;
}

// The service's verdicts with every item met, or none.
ComplianceVerdicts all(bool met) {
    ComplianceVerdicts out;
    out.remote = verdict(met, met);
    // One verdict is assigned to both, with portMet left empty.
    out.firewall = out.ports = verdict(met);
    // The keys must equal the product names in at_baseline(): a listed product without an entry
    // here makes the whole summary fail.
    out.software = {{"huorong", verdict(met)}, {"360", verdict(met)}};
    return out;
}

// An endpoint at the baseline it names itself, judged so by the service.
SecurityState at_baseline() {
    SecurityState state;
    state.terminalName = "PC-01";
    state.remoteDesktopPort = 33899;
    // The same number as the current port; nothing_done() and remote_off() move the current port
    // to 3389 and leave this target as it is.
    state.targetRemoteDesktopPort = 33899;
    state.remoteDesktopRuleReady = true;
    state.firewallEnabled = true;
    // Tests reach into this list by position, so the order matters: index 0 is 445 and index 2 is
    // 3389.
    state.dangerousPorts = {{445, true, "a"}, {139, true, "b"}, {3389, true, "c"}};
    state.softwares = {{"huorong", "火绒安全软件", true, "s", "t"},
                       {"360", "360 安全卫士", true, "s", "t"}};
    state.lastScanAt = "2026-01-01T00:00:00.000Z";
    // Has to be filled in, because remote_off() and many tests reach through the optional without
    // checking it.
    state.compliance = all(true);
    return state;
}

// Goes in as the state's remoteDesktopNotApplicable and is expected back word for word as the
// "reason" of the remote item.
constexpr const char* kRemoteOff =
    "本机未启用远程桌面（系统设置为不允许远程连接），远程端口整改不适用。";

// Remote desktop cannot be used: the service counts the item as met and says why.
void remote_off(SecurityState& s) {
    s.remoteDesktopPort = 3389;
    s.remoteDesktopRuleReady = false;
    s.remoteDesktopNotApplicable = kRemoteOff;
    // The item is met although its port is not: met is true, portMet is false and notApplicable is
    // true. The state must already hold verdicts, since the optional is dereferenced here.
    s.compliance->remote = verdict(true, false, true);
}

ComplianceSummary summary_of(const SecurityState& state) {
    auto summary = summarize_compliance(state);
    // The streamed error() is evaluated only when the expectation fails, so it is not called on a
    // result that holds a value. An ASSERT cannot be used because the function returns a value.
    EXPECT_TRUE(summary.has_value()) << summary.error();
    // After a failure the test goes on with an empty summary, so its later comparisons fail
    // instead of the program ending on a missing value.
    return summary.value_or(ComplianceSummary{});
}

// Keeps the order of the items, so comparing the result with a list checks their number and order
// as well as each flag.
std::vector<bool> flags(const ComplianceSummary& summary) {
    std::vector<bool> out;
    for (const ComplianceItem& item : summary.items) {
        out.push_back(item.compliant);
    }
    return out;
}

// Whether an item meets the baseline is the service's verdict, read as it is: the facts beside
// it are shown, never judged again here.
TEST(Compliance, EachItemTakesTheServicesVerdict) {
    struct Case {
        const char* name;
        // Applied to a fresh at_baseline(), so a case states just its difference and cannot affect
        // the next one.
        std::function<void(SecurityState&)> change;
        // remote, firewall, ports, then each product
        std::vector<bool> compliant;
    };
    const Case cases[] = {
        {"at_baseline", [](SecurityState&) {}, {true, true, true, true, true}},
        {"remote_unmet",
         [](SecurityState& s) { s.compliance->remote.met = false; },
         {false, true, true, true, true}},
        {"remote_not_applicable", remote_off, {true, true, true, true, true}},
        {"remote_not_applicable_others_still_read",
         [](SecurityState& s) {
             remote_off(s);
             s.compliance->firewall.met = false;
             // The key is already in the map from all(true), so this changes the existing verdict
             // and adds no product.
             s.compliance->software["huorong"].met = false;
         },
         {true, false, true, false, true}},
        {"firewall_unmet",
         [](SecurityState& s) { s.compliance->firewall.met = false; },
         {true, false, true, true, true}},
        {"ports_unmet",
         [](SecurityState& s) { s.compliance->ports.met = false; },
         {true, true, false, true, true}},
        {"second_product_unmet",
         [](SecurityState& s) { s.compliance->software["360"].met = false; },
         {true, true, true, true, false}},
        // A verdict for a product the state does not list is not an item.
        {"no_products_listed", [](SecurityState& s) { s.softwares.clear(); }, {true, true, true}},
        // The facts say otherwise; the verdict stands.
        {"facts_are_not_judged_again",
         [](SecurityState& s) {
             s.remoteDesktopPort = 3389;
             s.firewallEnabled = false;
             s.dangerousPorts[0].blocked = false;
         },
         {true, true, true, true, true}},
        {"nothing_met",
         [](SecurityState& s) { s.compliance = all(false); },
         {false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecurityState state = at_baseline();
        c.change(state);
        const ComplianceSummary summary = summary_of(state);
        EXPECT_EQ(flags(summary), c.compliant);
        // The whole is compliant when no item fails: {true, false, true, false, true} gives false,
        // while the case with a remote item that does not apply gives true. The local name hides
        // the function all() for the rest of the loop body.
        bool all = true;
        for (bool flag : c.compliant)
            all = all && flag;
        EXPECT_EQ(summary.compliant(), all);
        const auto written = nlohmann::json::parse(write_compliance_summary(summary));
        EXPECT_EQ(written["compliant"], all);
        // Stops the test on a wrong size, because the loop below indexes a const JSON array, where
        // going past the end is undefined.
        ASSERT_EQ(written["items"].size(), c.compliant.size());
        for (std::size_t i = 0; i < c.compliant.size(); ++i) {
            EXPECT_EQ(written["items"][i]["compliant"], c.compliant[i]) << i;
            // Only the remote item can be "not applicable".
            EXPECT_EQ(written["items"][i].contains("notApplicable"),
                      i == 0 && state.compliance->remote.notApplicable)
                << i;
        }
    }
}

// A state from a service that does not judge is not guessed at either way.
TEST(Compliance, StateWithoutVerdictsCannotBeSummarised) {
    SecurityState without = at_baseline();
    without.compliance.reset();
    SecurityState product_unjudged = at_baseline();
    // The product stays listed in softwares and loses just its verdict. That is an error, whereas
    // the reverse, a verdict for an unlisted product, is ignored.
    product_unjudged.compliance->software.erase("360");
    for (const SecurityState& state : {without, product_unjudged}) {
        const auto summary = summarize_compliance(state);
        // Must end the test when a value is present, since error() may be read only on a result
        // without one.
        ASSERT_FALSE(summary.has_value());
        EXPECT_EQ(summary.error(), kNotJudged);
    }
}

TEST(Compliance, RemoteItemThatDoesNotApplySaysWhy) {
    SecurityState state = at_baseline();
    remote_off(state);
    // Ordered, so the item compares as written.
    const auto written = nlohmann::ordered_json::parse(write_compliance_summary(summary_of(state)));
    EXPECT_EQ(written["compliant"], true);
    // The expected port remains the target 33899 even though the item does not apply; the current
    // values and the reason sit together under "current".
    EXPECT_EQ(written["items"][0].dump(),
              R"({"item":"remote","label":"远程桌面端口","compliant":true,"notApplicable":true,)"
              R"("current":{"port":3389,"ruleReady":false,"reason":")" +
                  std::string(kRemoteOff) + R"("},"expected":{"port":33899,"ruleReady":true}})");
}

TEST(Compliance, WaivedItemsAreCompliantAndNameTheirWaiver) {
    SecurityState state = at_baseline();
    state.firewallEnabled = false;
    state.dangerousPorts[0].blocked = false;
    const Waived waived{"W-1A2B3C4D", "实验室", "张三", "2027-03-01"};
    // met is still true from at_baseline(), so the item stays compliant while the facts set above
    // say otherwise; the waiver adds the details to be shown.
    state.compliance->firewall.waived = waived;
    // Ports are waived one by one, with the port number as a text key: "445" here, against the
    // number 445 in dangerousPorts.
    state.compliance->ports.waivedPorts = {{"445", waived}};
    const auto written = nlohmann::ordered_json::parse(write_compliance_summary(summary_of(state)));
    EXPECT_EQ(written["compliant"], true);
    EXPECT_EQ(written["items"][1]["waived"].dump(),
              R"({"id":"W-1A2B3C4D","reason":"实验室","approver":"张三","expires":"2027-03-01"})");
    EXPECT_EQ(written["items"][2]["waivedPorts"]["445"]["id"], "W-1A2B3C4D");
    // A waived port is still listed as unblocked: the waiver does not hide the fact.
    EXPECT_EQ(written["items"][2]["current"]["unblocked"].dump(), "[445]");
    // An item without a waiver leaves the key out; it is not written as null.
    EXPECT_FALSE(written["items"][0].contains("waived"));
}

// Compares the full text, so key order, item order and escaping are all fixed by this test. A
// change to any of them in the writer has to be made here too.
TEST(Compliance, SummaryShowsCurrentAndExpectedValuesInTheDashboardsOrder) {
    SecurityState state = at_baseline();
    // The quotes and the line break must come out as JSON escapes; in the raw string below, \" and
    // \n are literally a backslash and a character.
    state.terminalName = "终端 \"A\"\n";
    state.remoteDesktopPort = 3389;
    state.remoteDesktopRuleReady = false;
    state.dangerousPorts[0].blocked = false;
    // With 445 and 3389 open and 139 still blocked, "unblocked" must read [445,3389], in the order
    // of the list.
    state.dangerousPorts[2].blocked = false;
    state.softwares[0].installed = false;
    state.compliance->remote = verdict(false, false);
    state.compliance->ports.met = false;
    state.compliance->software["huorong"].met = false;
    EXPECT_EQ(
        write_compliance_summary(summary_of(state)),
        R"({"terminalName":"终端 \"A\"\n","compliant":false,"lastScanAt":"2026-01-01T00:00:00.000Z",)"
        R"("items":[)"
        R"({"item":"remote","label":"远程桌面端口","compliant":false,)"
        R"("current":{"port":3389,"ruleReady":false},"expected":{"port":33899,"ruleReady":true}},)"
        R"({"item":"firewall","label":"Windows 防火墙","compliant":true,)"
        R"("current":{"enabled":true},"expected":{"enabled":true}},)"
        R"({"item":"ports","label":"高危端口","compliant":false,)"
        R"("current":{"unblocked":[445,3389]},"expected":{"unblocked":[]}},)"
        R"({"item":"software","name":"huorong","label":"火绒安全软件","compliant":false,)"
        R"("current":{"installed":false},"expected":{"installed":true}},)"
        R"({"item":"software","name":"360","label":"360 安全卫士","compliant":true,)"
        R"("current":{"installed":true},"expected":{"installed":true}}]})");
}

// The service as remediate-all sees it: a state that each remediation changes, calls noted.
class FakeEndpoint {
  public:
    explicit FakeEndpoint(SecurityState state) : m_state(std::move(state)) {}

    // The returned function captures this, so the endpoint must outlive it. Changes made through
    // it stay in the endpoint and show up in the next call.
    ServiceRunner runner() {
        return [this](std::string_view name, const std::vector<std::string>& extra)
                   -> std::expected<nlohmann::json, std::string> {
            // Joins the name and arguments with spaces, as in "install_security_software huorong".
            // The same text is noted in calls and looked up in failures.
            std::string call(name);
            for (const auto& arg : extra)
                call += " " + arg;
            // Noted before the failure lookup, so a call that fails is in the list as well.
            calls.push_back(call);
            // A failing call returns before any change is made, so a later check reports that item
            // as it was.
            if (const auto found = failures.find(call); found != failures.end()) {
                return std::unexpected(found->second);
            }
            // Each change comes with the service's verdict on it.
            ComplianceVerdicts& verdicts = *m_state.compliance;
            if (name == "fix_remote_port") {
                m_state.remoteDesktopPort = m_state.targetRemoteDesktopPort;
                m_state.remoteDesktopRuleReady = true;
                // Replaces the whole verdict, which also clears notApplicable and any waiver.
                verdicts.remote = verdict(true, true);
            } else if (name == "enable_firewall") {
                m_state.firewallEnabled = true;
                verdicts.firewall.met = true;
            } else if (name == "block_dangerous_ports") {
                for (auto& port : m_state.dangerousPorts)
                    port.blocked = true;
                verdicts.ports.met = true;
            } else if (name == "install_security_software") {
                for (auto& product : m_state.softwares) {
                    if (product.name == extra.at(0))
                        product.installed = true;
                }
                verdicts.software[extra.at(0)].met = true;
            }
            // A "check" matches none of the branches and gets the state unchanged; a remediation
            // gets the state as it is after its change.
            return nlohmann::json::parse(write_security_state(m_state));
        };
    }

    std::vector<std::string> calls;
    // Maps the full call text to the error returned for it. An entry is not used up, so the same
    // call fails each time it is made.
    std::map<std::string, std::string> failures;

  private:
    SecurityState m_state;
};

// Facts and verdicts are both turned to unmet, because the summary takes compliance from the
// verdicts and shows the facts beside them.
SecurityState nothing_done() {
    SecurityState state = at_baseline();
    state.remoteDesktopPort = 3389;
    state.remoteDesktopRuleReady = false;
    state.firewallEnabled = false;
    for (auto& port : state.dangerousPorts)
        port.blocked = false;
    for (auto& product : state.softwares)
        product.installed = false;
    state.compliance = all(false);
    return state;
}

// What one run leaves behind: the summary JSON goes to out, progress lines and errors go to err.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Takes the endpoint by reference so that the test can read its calls after the run.
Outcome remediate_all(FakeEndpoint& endpoint) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = run_remediate_all(out, err, endpoint.runner());
    return {status, out.str(), err.str()};
}

TEST(RemediateAll, RunsWhatEachItemNeedsInOrderThenChecksAgain) {
    SecurityState state = nothing_done();
    state.firewallEnabled = true;  // already at the baseline: skipped
    state.compliance->firewall.met = true;
    FakeEndpoint endpoint(state);
    const Outcome run = remediate_all(endpoint);
    EXPECT_EQ(run.status, kExitCompliant) << run.err;
    // A product is installed by its name, while the progress lines below show its label.
    EXPECT_EQ(endpoint.calls,
              (std::vector<std::string>{"check", "fix_remote_port", "block_dangerous_ports",
                                        "install_security_software huorong",
                                        "install_security_software 360", "check"}));
    // The verb is followed by a space when the label starts with "360" or an escape, and by none
    // when it starts with a Chinese character.
    EXPECT_EQ(run.err,
              "正在执行：远程端口整改\n已完成：远程端口整改\n"
              "正在执行：封禁高危端口\n已完成：封禁高危端口\n"
              "正在执行：安装火绒安全软件\n已完成：安装火绒安全软件\n"
              "正在执行：安装 360 安全卫士\n已完成：安装 360 安全卫士\n");
    EXPECT_EQ(nlohmann::json::parse(run.out)["compliant"], true);
}

// The service refuses to open a port for a remote desktop that cannot be used; asking it every
// cycle would only log the refusal again.
TEST(RemediateAll, LeavesTheRemoteItemAloneWhereItDoesNotApply) {
    SecurityState state = nothing_done();
    // Applied after nothing_done(), so the remote verdict becomes met while the other items still
    // need work.
    remote_off(state);
    FakeEndpoint endpoint(state);
    const Outcome run = remediate_all(endpoint);
    EXPECT_EQ(run.status, kExitCompliant) << run.err;
    EXPECT_EQ(endpoint.calls,
              (std::vector<std::string>{"check", "enable_firewall", "block_dangerous_ports",
                                        "install_security_software huorong",
                                        "install_security_software 360", "check"}));
    const auto summary = nlohmann::json::parse(run.out);
    EXPECT_EQ(summary["compliant"], true);
    EXPECT_EQ(summary["items"][0]["current"]["reason"], kRemoteOff);
}

TEST(RemediateAll, StopsAtTheFirstFailureAndStillReportsTheState) {
    FakeEndpoint endpoint(nothing_done());
    endpoint.failures["enable_firewall"] = "拒绝访问: 组策略禁止更改此项设置";
    const Outcome run = remediate_all(endpoint);
    EXPECT_EQ(run.status, kExitFailed);
    // The ports and products are never tried after the firewall fails, but the closing check still
    // runs, so the summary includes the port change that succeeded.
    EXPECT_EQ(endpoint.calls,
              (std::vector<std::string>{"check", "fix_remote_port", "enable_firewall", "check"}));
    // A failed step has its starting line and then the error, with no line saying it was
    // completed.
    EXPECT_EQ(run.err,
              "正在执行：远程端口整改\n已完成：远程端口整改\n"
              "正在执行：启用 Windows 防火墙\n"
              "启用 Windows 防火墙失败: 拒绝访问: 组策略禁止更改此项设置\n");
    const auto summary = nlohmann::json::parse(run.out);
    EXPECT_EQ(summary["compliant"], false);
    EXPECT_EQ(summary["items"][0]["compliant"], true);
    EXPECT_EQ(summary["items"][1]["compliant"], false);
}

// A product label comes from the script; on the operator's console it must stay text.
TEST(RemediateAll, ProgressLinesShowControlCharactersAsEscapes) {
    SecurityState state = at_baseline();
    state.softwares[0].installed = false;
    state.compliance->software["huorong"].met = false;
    // The escape character followed by [2J clears the screen on an ANSI terminal.
    state.softwares[0].label = "\x1b[2J火绒";
    FakeEndpoint endpoint(state);
    const Outcome run = remediate_all(endpoint);
    EXPECT_EQ(run.status, kExitCompliant);
    // The doubled backslash stands for one in the output: the control byte is shown as the four
    // characters \x1b, and the rest of the label is left as it is.
    EXPECT_EQ(run.err, "正在执行：安装 \\x1b[2J火绒\n已完成：安装 \\x1b[2J火绒\n");
}

TEST(RemediateAll, CancelledStepEndsTheRunWithoutAnotherCheck) {
    FakeEndpoint endpoint(nothing_done());
    // The runner's error is a plain string, so the cancellation arrives as this text. Compared
    // with the failed firewall step, the status is the same but there is no closing check and no
    // summary.
    endpoint.failures["fix_remote_port"] = "已取消";
    const Outcome run = remediate_all(endpoint);
    EXPECT_EQ(run.status, kExitFailed);
    EXPECT_EQ(endpoint.calls, (std::vector<std::string>{"check", "fix_remote_port"}));
    EXPECT_EQ(run.err, "正在执行：远程端口整改\n远程端口整改失败: 已取消\n");
    EXPECT_EQ(run.out, "");
}

TEST(RemediateAll, NothingToDoAndFailedInspections) {
    {
        FakeEndpoint endpoint(at_baseline());
        const Outcome run = remediate_all(endpoint);
        EXPECT_EQ(run.status, kExitCompliant);
        // One check is enough here: no step ran, so the first result is still current and is the
        // one summarised.
        EXPECT_EQ(endpoint.calls, std::vector<std::string>{"check"});
        EXPECT_EQ(run.err, "所有项目均已符合基线，无需整改。\n");
        EXPECT_EQ(nlohmann::json::parse(run.out)["compliant"], true);
    }
    {
        FakeEndpoint endpoint(at_baseline());
        endpoint.failures["check"] = "需要管理员权限";
        const Outcome run = remediate_all(endpoint);
        EXPECT_EQ(run.status, kExitFailed);
        // When the first check fails there is no state to report, so stdout stays empty and no
        // remediation is attempted.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "需要管理员权限\n");
    }
}

TEST(Check, ExitStatusFollowsTheSummary) {
    struct Case {
        const char* name;
        SecurityState state;
        // Null when the check succeeds, otherwise the error the fake service returns for it.
        const char* failure;
        int status;
    };
    const Case cases[] = {
        {"compliant", at_baseline(), nullptr, kExitCompliant},
        {"not_compliant", nothing_done(), nullptr, kExitNotCompliant},
        {"remote_not_applicable",
         [] {
             SecurityState s = at_baseline();
             remote_off(s);
             return s;
         }(),
         nullptr, kExitCompliant},
        {"not_judged",
         [] {
             SecurityState s = at_baseline();
             s.compliance.reset();
             return s;
         }(),
         nullptr, kExitFailed},
        {"inspection_failed", at_baseline(), "执行 Python 服务失败: program not found",
         kExitFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The endpoint gets its own copy, which leaves c.state available for working out the
        // expected output below.
        FakeEndpoint endpoint(c.state);
        if (c.failure != nullptr) {
            endpoint.failures["check"] = c.failure;
        }
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(run_check(out, err, endpoint.runner()), c.status);
        EXPECT_EQ(endpoint.calls, std::vector<std::string>{"check"});
        const auto summary = summarize_compliance(c.state);
        if (c.failure != nullptr || !summary) {
            EXPECT_EQ(out.str(), "");
            // The failure text has to be chosen first: in that case the state itself can be
            // summarised, so summary holds a value and its error() must not be read.
            EXPECT_EQ(err.str(),
                      (c.failure != nullptr ? std::string(c.failure) : summary.error()) + "\n");
        } else {
            EXPECT_EQ(err.str(), "");
            // The command must print the same JSON the writer gives for this state, plus one line
            // break.
            EXPECT_EQ(out.str(), write_compliance_summary(*summary) + "\n");
        }
    }
}

// A deployment tool that gets 0 or 3 must have got the summary too.
TEST(Check, SummaryThatCannotBeWrittenIsAFailure) {
    FakeEndpoint endpoint(at_baseline());
    // A stream without a buffer starts with badbit set, so writing to it fails. The endpoint is at
    // the baseline, so the failed write alone turns the status into kExitFailed.
    std::ostream closed(nullptr);
    std::ostringstream err;
    EXPECT_EQ(run_check(closed, err, endpoint.runner()), kExitFailed);
    EXPECT_EQ(err.str(), "写入标准输出失败\n");
}

}  // namespace
}  // namespace ardentis
