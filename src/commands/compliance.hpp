#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/records.hpp"

namespace ardentis {

// One baseline item of a state, judged against what the state itself names as the target:
// the target port, every listed port blocked, every listed product installed. The baseline is
// the service script's; nothing here keeps a copy of it.
struct ComplianceItem {
    // "remote", "firewall", "ports" or "software" (the page's task keys, products folded into one).
    std::string item;
    // The product key for "software", empty otherwise.
    std::string name;
    std::string label;
    bool compliant = false;
    // The item does not apply on this machine (remote desktop cannot be used there): it counts
    // as compliant, since there is nothing to bring to the baseline, and `current` adds the
    // reason under "reason".
    bool not_applicable = false;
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

ComplianceSummary summarize_compliance(const SecurityState& state);

// One compact line of JSON:
// {"terminalName":…,"compliant":…,"lastScanAt":…,"items":[{"item":…,"name":… (software only),
//  "label":…,"compliant":…,"notApplicable":true (only where so),"current":{…},"expected":{…}},…]}
std::string write_compliance_summary(const ComplianceSummary& summary);

}  // namespace ardentis
