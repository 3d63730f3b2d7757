#pragma once

// The commands the page and the command-line tool may run, one row each: the program's half of
// python_service/ardentis_service/commands.json, which the service and the page read. The
// dispatcher, the consent step, the command-line tool's usage and compliance summary and the
// window's close warning all take a command's name from here; contract_test holds this table to
// the file.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace ardentis::contract {

// Which named arguments a command reads and passes on to the script. `waiver`, `waiver_id` and
// `log_entry` are one JSON object each (see is_object_argument): the script gets the object as
// it is.
enum class Argument {
    none,
    product_name,
    log_page,
    report_format,
    log_anchor,
    waiver,
    waiver_id,
    log_entry
};

// How every fault of a JSON object argument starts, whether the program or the service script
// finds it: the command-line tool takes such a failure for misuse.
inline constexpr std::string_view kArgumentFault = "参数无效：";

// One key of a command's JSON arguments: what the command-line tool accepts for it and how its
// usage shows it. The dispatcher reads the same keys (see dispatcher.cpp).
// `anchor`: an object {"id": entry id, "value": 64 hex digits}, a head kept outside the machine.
enum class ValueKind { text, integer, anchor, integer_list };

struct ArgumentKey {
    std::string_view key;
    ValueKind kind;
    bool required;
    // The usage's stand-in for the value, as in {"name": 产品键}.
    std::string_view shown;
    // The texts the value may be; empty: any text without NUL.
    std::span<const std::string_view> values = {};
    // The integers' range, both ends included (each integer's, for a list).
    std::int64_t minimum = 0;
    std::int64_t maximum = 0;
};

inline constexpr std::string_view kReportFormats[] = {"html", "csv", "xccdf"};
// The most entries one list_logs page carries.
inline constexpr std::int64_t kMaxLogPage = 500;

inline constexpr ArgumentKey kProductNameKeys[] = {
    {"name", ValueKind::text, true, "产品键"},
};
inline constexpr ArgumentKey kLogPageKeys[] = {
    {"before", ValueKind::text, false, "条目id"},
    {"limit", ValueKind::integer, false, "条数", {}, 1, kMaxLogPage},
};
inline constexpr ArgumentKey kReportFormatKeys[] = {
    {"format", ValueKind::text, true, "格式", kReportFormats},
};
inline constexpr ArgumentKey kLogAnchorKeys[] = {
    {"anchor", ValueKind::anchor, false, R"({"id": 条目id, "value": 校验值})"},
};
// A waiver: the item, for `ports` the ports and for `software` the product, and why, who, until
// when. What the baseline holds (which ports, which products) and the date the script judges.
inline constexpr std::string_view kWaiverItems[] = {"remote", "firewall", "ports", "software"};
inline constexpr ArgumentKey kWaiverKeys[] = {
    {"item", ValueKind::text, true, "项目", kWaiverItems},
    {"ports", ValueKind::integer_list, false, "端口列表", {}, 1, 65535},
    {"name", ValueKind::text, false, "产品键"},
    {"reason", ValueKind::text, true, "理由"},
    {"approver", ValueKind::text, true, "批准人"},
    {"expires", ValueKind::text, true, "YYYY-MM-DD"},
};
inline constexpr ArgumentKey kWaiverIdKeys[] = {
    {"waiver", ValueKind::text, true, "豁免编号"},
};
inline constexpr ArgumentKey kLogEntryKeys[] = {
    {"entry", ValueKind::text, true, "整改成功条目id"},
};

// The keys a command's arguments may hold; none for Argument::none.
constexpr std::span<const ArgumentKey> argument_keys(Argument argument) {
    switch (argument) {
        case Argument::product_name:
            return kProductNameKeys;
        case Argument::log_page:
            return kLogPageKeys;
        case Argument::report_format:
            return kReportFormatKeys;
        case Argument::log_anchor:
            return kLogAnchorKeys;
        case Argument::waiver:
            return kWaiverKeys;
        case Argument::waiver_id:
            return kWaiverIdKeys;
        case Argument::log_entry:
            return kLogEntryKeys;
        case Argument::none:
            break;
    }
    return {};
}

// Whether the command passes its arguments on as one JSON object (the page and the tool send it
// whole, the consent step hands it to the elevated tool as it is).
constexpr bool is_object_argument(Argument argument) {
    return argument == Argument::waiver || argument == Argument::waiver_id ||
           argument == Argument::log_entry;
}

// What a command answers with.
enum class Record { security_state, action_logs, log_verification, exported_report };

struct CommandRow {
    std::string_view name;
    Argument argument;
    Record record;
    // The text when the script's answer is not the record, followed by the reader's description.
    std::string_view conversion_fault;
    // The compliance item the command brings to the baseline; empty for the commands that change
    // nothing on the machine.
    std::string_view item;
    // What the remediation does, for progress lines; the install's is followed by the product's
    // label.
    std::string_view action;
    // What the command does, for the command-line tool's usage.
    std::string_view summary = {};
    // An administrator's command besides the remediations (a waiver, the undo of a remediation):
    // it runs elevated, with consent, like a remediation.
    bool administers = false;

    constexpr bool changes_machine() const { return !item.empty() || administers; }
};

inline constexpr std::array kCommands{
    CommandRow{"inspect_state",
               Argument::none,
               Record::security_state,
               "解析系统状态失败: ",
               {},
               {},
               "读取本机的安全状态（JSON）"},
    CommandRow{"fix_remote_port", Argument::none, Record::security_state, "解析端口整改结果失败: ",
               "remote", "远程端口整改", "远程桌面改用目标端口并添加其入站规则"},
    CommandRow{"enable_firewall", Argument::none, Record::security_state,
               "解析防火墙结果失败: ", "firewall", "启用 Windows 防火墙", "启用 Windows 防火墙"},
    CommandRow{"block_dangerous_ports", Argument::none, Record::security_state,
               "解析端口封禁结果失败: ", "ports", "封禁高危端口", "批量封禁高危端口"},
    CommandRow{"install_security_software", Argument::product_name, Record::security_state,
               "解析安装结果失败: ", "software", "安装", "安装一款安全软件"},
    CommandRow{"list_logs",
               Argument::log_page,
               Record::action_logs,
               "解析日志结果失败: ",
               {},
               {},
               "列出操作日志，新的在前；省略参数时为最新的一页"},
    CommandRow{"verify_log",
               Argument::log_anchor,
               Record::log_verification,
               "解析日志校验结果失败: ",
               {},
               {},
               "校验操作日志的完整性链；可附外部保存的链头（anchor）"},
    CommandRow{"export_report",
               Argument::report_format,
               Record::exported_report,
               "解析报表导出结果失败: ",
               {},
               {},
               "导出报表、操作日志表格或 XCCDF 检测结果到文档文件夹"},
    CommandRow{"add_waiver",
               Argument::waiver,
               Record::security_state,
               "解析豁免结果失败: ",
               {},
               "添加基线豁免",
               "接受一个基线项目（或部分高危端口）暂不合规：理由、批准人、到期日期",
               true},
    CommandRow{"revoke_waiver",
               Argument::waiver_id,
               Record::security_state,
               "解析豁免撤销结果失败: ",
               {},
               "撤销基线豁免",
               "撤销一项基线豁免，该项目重新按基线检查",
               true},
    CommandRow{"undo_remediation",
               Argument::log_entry,
               Record::security_state,
               "解析撤销整改结果失败: ",
               {},
               "撤销整改",
               "撤销一次整改（按其成功条目），恢复整改前记录的状态",
               true},
};

// The row of the command `name`, or none.
constexpr const CommandRow* find_command(std::string_view name) {
    for (const CommandRow& row : kCommands) {
        if (row.name == name) {
            return &row;
        }
    }
    return nullptr;
}

// The remediation of the compliance item `item`; every item has one.
constexpr const CommandRow& remediation_of(std::string_view item) {
    for (const CommandRow& row : kCommands) {
        if (row.item == item) {
            return row;
        }
    }
    // Not reached for the items of the table; a constant expression that gets here fails to
    // compile.
    throw "no remediation for this compliance item";
}

// Whether the command `name` changes the machine (and so runs elevated, and outlives the window).
constexpr bool changes_machine(std::string_view name) {
    const CommandRow* row = find_command(name);
    return row != nullptr && row->changes_machine();
}

// The key of the one named argument a command passes on as text, as the page and the tool send
// it: {"name": …}, {"format": …}; empty for the others.
constexpr std::string_view argument_key(Argument argument) {
    switch (argument) {
        case Argument::product_name:
            return "name";
        case Argument::report_format:
            return "format";
        case Argument::none:
        case Argument::log_page:
        case Argument::log_anchor:
        case Argument::waiver:
        case Argument::waiver_id:
        case Argument::log_entry:
            break;
    }
    return {};
}

}  // namespace ardentis::contract
