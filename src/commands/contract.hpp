#pragma once

// The commands the page and the command-line tool may run, one row each: the program's half of
// python_service/ardentis_service/commands.json, which the service and the page read. The
// dispatcher, the consent step, the command-line tool's usage and compliance summary and the
// window's close warning all take a command's name from here; contract_test holds this table to
// the file.

#include <array>
#include <string_view>

namespace ardentis::contract {

// Which named arguments a command reads and passes on to the script.
enum class Argument { none, product_name, log_page, report_format };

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

    constexpr bool changes_machine() const { return !item.empty(); }
};

inline constexpr std::array kCommands{
    CommandRow{
        "inspect_state", Argument::none, Record::security_state, "解析系统状态失败: ", {}, {}},
    CommandRow{"fix_remote_port", Argument::none, Record::security_state,
               "解析端口整改结果失败: ", "remote", "远程端口整改"},
    CommandRow{"enable_firewall", Argument::none, Record::security_state,
               "解析防火墙结果失败: ", "firewall", "启用 Windows 防火墙"},
    CommandRow{"block_dangerous_ports", Argument::none, Record::security_state,
               "解析端口封禁结果失败: ", "ports", "封禁高危端口"},
    CommandRow{"install_security_software", Argument::product_name, Record::security_state,
               "解析安装结果失败: ", "software", "安装"},
    CommandRow{"list_logs", Argument::log_page, Record::action_logs, "解析日志结果失败: ", {}, {}},
    CommandRow{
        "verify_log", Argument::none, Record::log_verification, "解析日志校验结果失败: ", {}, {}},
    CommandRow{"export_report",
               Argument::report_format,
               Record::exported_report,
               "解析报表导出结果失败: ",
               {},
               {}},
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
            break;
    }
    return {};
}

}  // namespace ardentis::contract
