// ardentis-cli.exe under Windows: the cases of cli_test.cpp, with the python.exe stand-in
// answering from a script file instead of a Python service script.

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/process.hpp"
#include "win_support.hpp"

namespace ardentis {
namespace {

using testing::ScopedEnvW;
using testing::standin_interpreter;
using testing::WinTempDir;
namespace fs = std::filesystem;

std::string state_text(std::string_view terminal_name) {
    return R"({"terminalName":")" + std::string(terminal_name) +
           R"(","remoteDesktopPort":3389,"targetRemoteDesktopPort":33899,)"
           R"("remoteDesktopRuleReady":false,"firewallEnabled":true,"dangerousPorts":[],)"
           R"("softwares":[],"logs":[],"lastScanAt":"t"})"
           "\n";
}

// The stand-in's answers per command; the software key becomes the terminal name so that its
// arrival shows in the answer.
std::string service_script() {
    const nlohmann::json answers = {
        {"inspect_state", {{"stdout", state_text("PC")}}},
        {"install_security_software", {{"stdout", state_text("{arg}")}}},
        {"list_logs", {{"stdout", "[]\r\n"}}},
        {"fix_remote_port", {{"stderr", "需要管理员权限\r\n"}, {"exit", 1}}},
        {"enable_firewall", {{"stdout", "\"not a state\""}}},
    };
    return answers.dump();
}

// The built tool: build/<preset>/bin, beside this program's build/<preset>/tests.
fs::path built_cli() {
    return standin_interpreter().parent_path().parent_path() / "bin" / "ardentis-cli.exe";
}

struct CliRun {
    int status;
    std::string out;
    std::string err;
};

// A copy of the built tool in a directory of its own beside the service script, so the
// script is found the way an installed tool finds it: through the tool's own directory.
class CliWin32 : public ::testing::Test {
  protected:
    CliWin32() : m_path(L"PATH", (m_root / "path").native()) {
        fs::create_directories(m_root / "path");
        fs::copy_file(standin_interpreter(), m_root / "path" / "python.exe");
        const fs::path script = m_root / "app" / "python_service" / "main.py";
        fs::create_directories(script.parent_path());
        std::ofstream(script, std::ios::binary) << service_script();
        install(m_root / "app");
        fs::create_directories(m_root / "work");
    }

    void install(const fs::path& directory) {
        fs::create_directories(directory);
        fs::copy_file(built_cli(), directory / "ardentis-cli.exe");
    }

    CliRun run(const std::vector<std::string>& args, const fs::path& directory) {
        // Started from an empty working directory, so only the tool's directory can hold
        // the script.
        auto finished =
            process::run_captured({directory / "ardentis-cli.exe", args, m_root / "work"},
                                  {std::chrono::seconds(60), 1 << 20});
        if (!finished) {
            ADD_FAILURE() << finished.error().description;
            return {-1, {}, {}};
        }
        return {finished->exit_code, finished->standard_output, finished->standard_error};
    }

    WinTempDir m_root;
    ScopedEnvW m_path;
};

struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // exact, or for status 2 the start of the usage text
};

class CliCase : public CliWin32, public ::testing::WithParamInterface<Case> {};

TEST_P(CliCase, ExitStatusAndStreams) {
    const Case& c = GetParam();
    const CliRun result = run(c.args, m_root / "app");
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    if (c.status == 2) {
        EXPECT_TRUE(result.err.starts_with(c.err)) << result.err;
        EXPECT_NE(result.err.find("用法: ardentis-cli 命令 [参数JSON]"), std::string::npos);
    } else {
        EXPECT_EQ(result.err, c.err);
    }
}

const std::string kUsage = "用法";

INSTANTIATE_TEST_SUITE_P(
    Cases, CliCase,
    ::testing::Values(
        Case{"answer", {"inspect_state"}, 0, state_text("PC"), ""},
        Case{"arguments_default_and_extra_ignored",
             {"inspect_state", R"({"x": 1})"},
             0,
             state_text("PC"),
             ""},
        Case{"argument_passed_to_script",
             {"install_security_software", R"({"name": "360 \"安全\""})"},
             0,
             state_text(R"(360 \"安全\")"),
             ""},
        Case{"list", {"list_logs", "{}"}, 0, "[]\n", ""},
        Case{"script_failure", {"fix_remote_port"}, 1, "", "需要管理员权限\n"},
        Case{"conversion_failure",
             {"enable_firewall"},
             1,
             "",
             "解析防火墙结果失败: invalid type: string \"not a state\", expected struct "
             "SecurityState\n"},
        Case{"argument_missing",
             {"install_security_software"},
             1,
             "",
             "invalid args `name` for command `install_security_software`: command "
             "install_security_software missing required key name\n"},
        Case{"unknown_command", {"Inspect_state"}, 1, "", "Command Inspect_state not found\n"},
        Case{"no_command", {}, 2, "", kUsage},
        Case{"arguments_not_an_object",
             {"inspect_state", "[1]"},
             2,
             "",
             "参数JSON 必须是 JSON 对象\n"},
        Case{"arguments_not_json",
             {"inspect_state", "{name: 1}"},
             2,
             "",
             "参数JSON 无法解析: parse error at line 1, column 3"},
        Case{"too_many_arguments", {"inspect_state", "{}", "{}"}, 2, "", kUsage}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliWin32, WithoutScriptBesideItReportsTheMissingScript) {
    install(m_root / "bare");
    // A script in the directory the tool is started from is never a substitute.
    const fs::path planted = m_root / "work" / "python_service" / "main.py";
    fs::create_directories(planted.parent_path());
    std::ofstream(planted, std::ios::binary) << service_script();
    const CliRun result = run({"inspect_state"}, m_root / "bare");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "未找到 Python 服务脚本，请检查 python_service 资源是否已打包。\n");
}

}  // namespace
}  // namespace ardentis
