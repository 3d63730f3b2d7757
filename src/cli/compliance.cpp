/*
 * Turns the service's verdicts on a SecurityState into ordered compliance items and writes them as
 * one line of JSON. summarize_compliance runs one builder per kind of item; each copies its
 * verdict, sets the observed values beside the expected ones and has remediate_with add the
 * matching command from the contract table. The written summary leaves out command, arguments and
 * action, which serve the remediation run and its plan.
 */
#include "cli/compliance.hpp"

#include <algorithm>
#include <expected>
#include <utility>

#include "commands/contract.hpp"

namespace ardentis {
namespace {

using Json = nlohmann::ordered_json;

// The remediation of each item, as the contract names it, and the waivers the verdict names.
void remediate_with(ComplianceItem& item, const contract::CommandRow& remediation,
                    const ItemVerdict& verdict) {
    item.command = remediation.name;
    // For software this is only the verb from the table; software_item appends the label
    // afterwards, so its append must follow this call.
    item.action = remediation.action;
    item.waived = verdict.waived;
    item.waived_ports = verdict.waivedPorts;
}

ComplianceItem remote_item(const SecurityState& state, const ItemVerdict& verdict) {
    ComplianceItem item;
    item.item = "remote";
    item.label = "远程桌面端口";
    // Taken from the verdict, not from comparing current with expected, so a waived item can be
    // compliant while the two differ.
    item.compliant = verdict.met;
    item.current =
        Json{{"port", state.remoteDesktopPort}, {"ruleReady", state.remoteDesktopRuleReady}};
    item.expected = Json{{"port", state.targetRemoteDesktopPort}, {"ruleReady", true}};
    // Without a usable remote desktop host there is no port to move, and the service counts the
    // item as met; the reason says why.
    if (verdict.notApplicable) {
        item.not_applicable = true;
        // The key is present even when the state gives no reason; the text is then empty.
        item.current["reason"] = state.remoteDesktopNotApplicable.value_or("");
    }
    remediate_with(item, contract::remediation_of("remote"), verdict);
    return item;
}

ComplianceItem firewall_item(const SecurityState& state, const ItemVerdict& verdict) {
    ComplianceItem item;
    item.item = "firewall";
    item.label = "Windows 防火墙";
    item.compliant = verdict.met;
    item.current = Json{{"enabled", state.firewallEnabled}};
    item.expected = Json{{"enabled", true}};
    remediate_with(item, contract::remediation_of("firewall"), verdict);
    return item;
}

ComplianceItem ports_item(const SecurityState& state, const ItemVerdict& verdict) {
    // Lists open ports only: with 135 blocked and 445 open the result is [445]. A waived open port
    // stays in the list, and the plan subtracts it later.
    Json unblocked = Json::array();
    for (const PortStatus& port : state.dangerousPorts) {
        if (!port.blocked) {
            unblocked.push_back(port.port);
        }
    }
    ComplianceItem item;
    item.item = "ports";
    item.label = "高危端口";
    item.compliant = verdict.met;
    item.current = Json{{"unblocked", std::move(unblocked)}};
    item.expected = Json{{"unblocked", Json::array()}};
    remediate_with(item, contract::remediation_of("ports"), verdict);
    return item;
}

ComplianceItem software_item(const SoftwareStatus& product, const ItemVerdict& verdict) {
    ComplianceItem item;
    item.item = "software";
    item.name = product.name;
    item.label = product.label;
    item.compliant = verdict.met;
    item.current = Json{{"installed", product.installed}};
    item.expected = Json{{"installed", true}};
    // Being constexpr, this lookup fails the build if the table has no row for "software".
    constexpr const contract::CommandRow& install = contract::remediation_of("software");
    remediate_with(item, install, verdict);
    // The install row takes product_name, so this yields {"name": product key}; the label is for
    // display only.
    item.arguments = nlohmann::json{{contract::argument_key(install.argument), product.name}};
    // "安装火绒安全软件", "安装 360 安全卫士": a blank before Latin letters and digits.
    const bool latin_start =
        !product.label.empty() && static_cast<unsigned char>(product.label.front()) < 0x80;
    // In UTF-8 a first byte below 0x80 is ASCII: "3" is 0x33 and gets the blank, "火" starts with
    // 0xE7 and does not. Without the unsigned cast, a signed char would make 0xE7 negative and
    // pass the test.
    if (latin_start) {
        item.action.push_back(' ');
    }
    item.action += product.label;
    return item;
}

}  // namespace

Json waived_json(const Waived& waived) {
    return Json{{"id", waived.id},
                {"reason", waived.reason},
                {"approver", waived.approver},
                {"expires", waived.expires}};
}

bool ComplianceSummary::compliant() const {
    // True for an empty list, though summarize_compliance puts at least three items in every
    // summary it returns.
    return std::ranges::all_of(items, &ComplianceItem::compliant);
}

std::expected<ComplianceSummary, std::string> summarize_compliance(const SecurityState& state) {
    if (!state.compliance) {
        return std::unexpected(std::string(kNotJudged));
    }
    const ComplianceVerdicts& verdicts = *state.compliance;
    ComplianceSummary summary{state.terminalName, state.lastScanAt, {}};
    // remediate-all and its plan walk the items in this order, so moving these lines reorders the
    // remediation steps.
    summary.items.push_back(remote_item(state, verdicts.remote));
    summary.items.push_back(firewall_item(state, verdicts.firewall));
    summary.items.push_back(ports_item(state, verdicts.ports));
    for (const SoftwareStatus& product : state.softwares) {
        const auto verdict = verdicts.software.find(product.name);
        // One product without a verdict fails the whole summary; skipping it could let compliant()
        // return true with a product unjudged.
        if (verdict == verdicts.software.end()) {
            return std::unexpected(std::string(kNotJudged));
        }
        summary.items.push_back(software_item(product, verdict->second));
    }
    return summary;
}

std::string write_compliance_summary(const ComplianceSummary& summary) {
    Json items = Json::array();
    for (const ComplianceItem& item : summary.items) {
        Json entry{{"item", item.item}};
        // A software entry keeps its "name" key even when the product key is empty.
        if (!item.name.empty() || item.item == "software") {
            entry["name"] = item.name;
        }
        entry["label"] = item.label;
        entry["compliant"] = item.compliant;
        if (item.not_applicable) {
            entry["notApplicable"] = true;
        }
        if (item.waived) {
            entry["waived"] = waived_json(*item.waived);
        }
        // The map sorts ports as text, so 3389 comes before 445.
        if (!item.waived_ports.empty()) {
            Json ports = Json::object();
            for (const auto& [port, waived] : item.waived_ports) {
                ports[port] = waived_json(waived);
            }
            entry["waivedPorts"] = std::move(ports);
        }
        entry["current"] = item.current;
        entry["expected"] = item.expected;
        items.push_back(std::move(entry));
    }
    // Moving the local array is harmless to compliant(), which reads summary.items.
    const Json document{{"terminalName", summary.terminalName},
                        {"compliant", summary.compliant()},
                        {"lastScanAt", summary.lastScanAt},
                        {"items", std::move(items)}};
    // The texts come from records read from parsed JSON, so they are valid UTF-8; replacing
    // rather than throwing keeps a summary coming whatever a future reader lets through.
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace ardentis
