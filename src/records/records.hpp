#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ardentis {

struct PortStatus {
    std::uint16_t port = 0;
    bool blocked = false;
    std::string risk;

    bool operator==(const PortStatus&) const = default;
};

struct SoftwareStatus {
    std::string name;
    std::string label;
    bool installed = false;
    std::string source;
    std::optional<std::string> lastActionAt;

    bool operator==(const SoftwareStatus&) const = default;
};

struct ActionLog {
    std::string id;
    std::string timestamp;
    std::string category;
    std::string status;
    std::string message;

    bool operator==(const ActionLog&) const = default;
};

// The waiver that accepts an item (or a port) as it is: which one, why, who approved it and the
// last day it holds (YYYY-MM-DD, the machine's local date).
struct Waived {
    std::string id;
    std::string reason;
    std::string approver;
    std::string expires;

    bool operator==(const Waived&) const = default;
};

// The service's verdict on one baseline item: whether it is met. Only the remote desktop item
// adds `portMet` (the port alone is the target, whatever the rule) and `notApplicable` (remote
// desktop cannot be used there, so the item counts as met). An item a waiver accepts is met and
// names the waiver in `waived`; the high-risk ports item instead names, by port (as text), each
// port a waiver keeps open in `waivedPorts`.
struct ItemVerdict {
    bool met = false;
    std::optional<bool> portMet;
    bool notApplicable = false;
    std::optional<Waived> waived;
    std::map<std::string, Waived> waivedPorts;

    bool operator==(const ItemVerdict&) const = default;
};

// One waiver in force on the machine: `item` is "remote", "firewall", "ports" or "software";
// `ports` (the ports item only) the high-risk ports it keeps open, `name` (software only) the
// product key.
struct Waiver {
    std::string id;
    std::string item;
    std::string reason;
    std::string approver;
    std::string expires;
    std::vector<std::uint16_t> ports;
    std::optional<std::string> name;

    bool operator==(const Waiver&) const = default;
};

// Whether each item of a state meets the baseline, as the service script judged it. Nothing on
// this side judges again; `software` is keyed by product name.
struct ComplianceVerdicts {
    ItemVerdict remote;
    ItemVerdict firewall;
    ItemVerdict ports;
    std::map<std::string, ItemVerdict> software;

    bool operator==(const ComplianceVerdicts&) const = default;
};

// One thing a reading could not see, or that limits an item, for the card of that item
// (`item` is "remote", "firewall" or "ports"); `text` is the service's own.
struct ReadingNote {
    std::string item;
    std::string text;

    bool operator==(const ReadingNote&) const = default;
};

struct SecurityState {
    std::string terminalName;
    std::uint16_t remoteDesktopPort = 0;
    std::uint16_t targetRemoteDesktopPort = 0;
    bool remoteDesktopRuleReady = false;
    bool firewallEnabled = false;
    std::vector<PortStatus> dangerousPorts;
    std::vector<SoftwareStatus> softwares;
    std::vector<ActionLog> logs;
    std::string lastScanAt;
    // How many entries of the operation log are not in `logs` (the state carries the newest
    // page only). Optional: absent reads as 0, and 0 is not written.
    std::uint64_t olderLogCount = 0;
    // Why the remote desktop item does not apply on this machine (remote desktop switched off,
    // no host on this edition, no service); none where it applies. Optional: absent or null
    // reads as none, and none is not written.
    std::optional<std::string> remoteDesktopNotApplicable;
    // The waivers in force. Optional: absent reads as none, and none is not written.
    std::vector<Waiver> waivers;
    // The service's verdicts on this state. Optional: a state from a service that does not
    // judge reads as none, and none is not written.
    std::optional<ComplianceVerdicts> compliance;
    // Why the entries in `logs` may not be trusted (an entry no longer matches the log's
    // chain, or the chain cannot be read); none where they are sound. Optional: absent or null
    // reads as none, and none is not written.
    std::optional<std::string> logDamage;
    // What the reading could not see (a part this user may not read) or what limits an item.
    // Optional: absent reads as none, and none is not written.
    std::vector<ReadingNote> readingNotes;

    bool operator==(const SecurityState&) const = default;
};

// The answer of `verify_log`: the operation log's hash chain recomputed. `firstMismatchId`
// names the oldest entry whose content or place no longer matches its chain value, and is
// none exactly when `intact`; `headHash` is the chain value of the newest entry as the log now
// stands (64 lower-case hex digits).
// A head kept outside the machine, as `verify_log` checked it: whether the log still has the
// entry `id` (`found`) with the chain value `value` in its place (`holds`).
struct LogAnchor {
    std::string id;
    std::string value;
    bool found = false;
    bool holds = false;

    bool operator==(const LogAnchor&) const = default;
};

struct LogVerification {
    bool intact = false;
    std::uint64_t entryCount = 0;
    std::optional<std::string> firstMismatchId;
    std::string headHash;
    // Only when an anchor was given; one that does not hold makes the log not intact.
    std::optional<LogAnchor> anchor = std::nullopt;

    bool operator==(const LogVerification&) const = default;
};

// Where export_report saved its report: `format` is "html" or "csv", `path` the file's full
// path. Reading refuses any other format and an empty path.
struct ExportedReport {
    std::string format;
    std::string path;

    bool operator==(const ExportedReport&) const = default;
};

// Reading accepts the object form (foreign keys ignored) and the positional array form. On
// failure the text describes the first fault met; it never holds a partial record.
std::expected<SecurityState, std::string> read_security_state(const nlohmann::json& value);
std::expected<std::vector<ActionLog>, std::string> read_action_logs(const nlohmann::json& value);
// Beyond the kinds, a verification must agree with itself (see LogVerification): a result that
// calls the log intact while naming a mismatch is refused, never passed on as evidence.
std::expected<LogVerification, std::string> read_log_verification(const nlohmann::json& value);
std::expected<ExportedReport, std::string> read_exported_report(const nlohmann::json& value);

// Compact JSON, keys in declaration order, text as unescaped UTF-8 apart from the quotation
// mark, the backslash and control characters. Writing never fails.
std::string write_security_state(const SecurityState& state);
std::string write_action_logs(const std::vector<ActionLog>& logs);
std::string write_log_verification(const LogVerification& verification);
std::string write_exported_report(const ExportedReport& report);

// The wording used for "value of the wrong kind" faults, shared with the command arguments so
// that every reader fault a user sees reads alike. `expected` is e.g. "a string".
std::string describe_wrong_type(const nlohmann::json& received, std::string_view expected);
// The same for a value of the right kind that is not one of those allowed.
std::string describe_invalid_value(const nlohmann::json& received, std::string_view expected);

}  // namespace ardentis
