#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/records.hpp"

namespace ardentis {

// One baseline item of a state, with the service script's verdict on it: the script judges
// each item once (the state's `compliance`), and nothing here judges again or keeps a copy of
// the baseline.
struct ComplianceItem {
    // "remote", "firewall", "ports" or "software" (the page's task keys, products folded into one).
    std::string item;
    // The product key for "software", empty otherwise.
    std::string name;
    std::string label;
    bool compliant = false;
    // The item does not apply on this machine (remote desktop cannot be used there): the service
    // counts it as met, since there is nothing to bring to the baseline, and `current` adds the
    // reason under "reason".
    bool not_applicable = false;
    // The waiver that accepts the item as it is (then it is compliant); for the high-risk ports,
    // each port a waiver keeps open, by port as text.
    std::optional<Waived> waived;
    std::map<std::string, Waived> waived_ports;
    // Objects with the same keys, so a fleet tool can compare them key by key (`current` of an
    // item that does not apply adds "reason").
    nlohmann::ordered_json current;
    nlohmann::ordered_json expected;

    // The remediation that brings the item to the baseline, as a command of the dispatcher.
    std::string command;
    nlohmann::json arguments = nlohmann::json::object();
    // What the remediation does, for progress lines ("远程端口整改").
    std::string action;
};

struct ComplianceSummary {
    std::string terminalName;
    std::string lastScanAt;
    // In the dashboard's order: remote desktop port, firewall, high-risk ports, each product.
    std::vector<ComplianceItem> items;

    bool compliant() const;
};

// A state without the service's verdicts (a service script of another version) cannot be
// summarised: guessing either way would have a fleet tool remediate, or leave alone, on no
// judgement at all.
inline constexpr std::string_view kNotJudged =
    "无法判断是否符合基线: "
    "服务脚本的回答缺少基线判定（compliance），请确认服务脚本与程序为同一版本";

std::expected<ComplianceSummary, std::string> summarize_compliance(const SecurityState& state);

// A waiver as the summary and the plan show it: {"id", "reason", "approver", "expires"}.
nlohmann::ordered_json waived_json(const Waived& waived);

// One compact line of JSON:
// {"terminalName":…,"compliant":…,"lastScanAt":…,"items":[{"item":…,"name":… (software only),
//  "label":…,"compliant":…,"notApplicable":true (only where so),"waived":{id,reason,approver,
//  expires} or for the ports "waivedPorts":{port:{…}} (only where so),"current":{…},
//  "expected":{…}},…]}
std::string write_compliance_summary(const ComplianceSummary& summary);

}  // namespace ardentis
