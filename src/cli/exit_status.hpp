#pragma once

// The command-line tool's exit statuses, one table: the tool returns them, its usage lists them
// and scripts (the Intune pair, a scheduled task) act on them.

#include <array>
#include <string_view>

namespace ardentis {

// The command answered (for check and remediate-all: every item at the baseline).
inline constexpr int kExitAnswered = 0;
// The command failed; the reason is on standard error.
inline constexpr int kExitFailed = 1;
// The tool was used wrongly: an unknown command, option or argument; the usage is on standard
// error and nothing was run.
inline constexpr int kExitMisuse = 2;
// check and remediate-all: the summary is printed and some item is outside the baseline.
inline constexpr int kExitNotCompliant = 3;
// verify_log: the verdict is printed and the log's chain is not intact (edited after writing).
// Apart from 3, so a script that remediates on 3 never takes a tampered log for a gap.
inline constexpr int kExitLogNotIntact = 4;

struct ExitStatusRow {
    int status;
    std::string_view meaning;
};

// As the usage shows them.
inline constexpr std::array kExitStatuses{
    ExitStatusRow{kExitAnswered, "成功（check、remediate-all: 全部项目合规）"},
    ExitStatusRow{kExitFailed, "命令失败，原因见标准错误（doctor: 存在失败项）"},
    ExitStatusRow{kExitMisuse, "用法错误：未知的命令、选项或参数，说明见标准错误，未执行任何操作"},
    ExitStatusRow{kExitNotCompliant, "check、remediate-all: 已输出合规摘要，存在不合规项目"},
    ExitStatusRow{kExitLogNotIntact,
                  "verify_log: 已输出校验结果，操作日志完整性链不一致（日志在写入后被改动）"},
};

}  // namespace ardentis
