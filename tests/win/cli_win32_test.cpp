// ardentis-cli.exe under Windows: the cases of cli_cases.inc, with the python.exe stand-in
// answering from a script file instead of a Python service script.

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../cli_cases.hpp"
#include "runner/process.hpp"
#include "win_support.hpp"

namespace ardentis {
namespace {

using testing::CliRun;
using testing::ScopedEnvW;
using testing::standin_interpreter;
using testing::state_text;
using testing::WinTempDir;
namespace fs = std::filesystem;

// The stand-in's answers per command; the software key becomes the terminal name so that its
// arrival shows in the answer.
std::string service_script() {
    const nlohmann::json answers = {
        {"inspect_state", {{"stdout", state_text("PC")}}},
        // `check` runs the service's check: inspect_state that also writes its verdict event.
        {"check", {{"stdout", state_text("PC")}}},
        {"install_security_software", {{"stdout", state_text("{arg}")}}},
        {"list_logs", {{"stdout", "[]\r\n"}}},
        {"verify_log", {{"stdout", std::string(testing::kVerificationText)}}},
        {"fix_remote_port", {{"stderr", "需要管理员权限\r\n"}, {"exit", 1}}},
        {"enable_firewall", {{"stdout", "\"not a state\""}}},
        {"doctor",
         {{"stdout", R"({"checks":[{"id":"evidence_folder","status":"pass","name":"操作日志目录",)"
                     R"("found":"C:\\ProgramData\\Ardentis","fix":""},)"
                     R"({"id":"store","status":"warn","name":"操作日志库","found":"尚未创建",)"
                     R"("fix":"无需处理"}]})"}}},
    };
    return answers.dump();
}

// The built tool: build/<preset>/bin, beside this program's build/<preset>/tests.
fs::path built_cli() {
    return standin_interpreter().parent_path().parent_path() / "bin" / "ardentis-cli.exe";
}

// A copy of the built tool in a directory of its own beside the service script, so the
// script is found the way an installed tool finds it: through the tool's own directory.
class Cli : public ::testing::Test {
  protected:
    Cli() : m_path(L"PATH", (m_root / "path").native()) {
        fs::create_directories(m_root / "path");
        fs::copy_file(standin_interpreter(), m_root / "path" / "python.exe");
        plant_script(m_root / "app" / "python_service" / "main.py");
        install(m_root / "app");
        fs::create_directories(m_root / "work");
    }

    void install(const fs::path& directory) {
        fs::create_directories(directory);
        fs::copy_file(built_cli(), directory / "ardentis-cli.exe");
        // Beside the tool: Wine runs it elevated, and an elevated run never takes PATH's.
        fs::copy_file(standin_interpreter(), directory / "python.exe");
    }

    static void plant_script(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << service_script();
    }

    CliRun run(const std::vector<std::string>& args, const fs::path& directory) {
        // Started from an empty working directory, so only the tool's directory can hold
        // the script.
        auto finished =
            process::run_captured({directory / "ardentis-cli.exe", args, m_root / "work", {}},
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

#include "../cli_cases.inc"

// On Windows the runtime is asked of the loader beside the tool, as the window asks it. This
// prefix has no WebView2 runtime: with Microsoft's own loader the check fails and says what to
// install; without a loader it says the installation is incomplete.
TEST_F(Cli, DoctorAsksTheLoaderBesideItForTheRuntime) {
    struct Case {
        const char* name;
        bool with_loader;
        std::string found;
        std::string fix;
    };
    const Case cases[] = {
        {"genuine_loader_no_runtime", true, "未安装", "WebView2 Runtime"},
        {"no_loader", false, "WebView2Loader.dll", "重新安装"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path directory = m_root / c.name;
        install(directory);
        fs::copy(m_root / "app" / "python_service", directory / "python_service",
                 fs::copy_options::recursive);
        if (c.with_loader) {
            fs::copy_file(fs::u8path(ARDENTIS_GENUINE_LOADER), directory / "WebView2Loader.dll");
        }
        const CliRun result = run({"doctor", "--json"}, directory);
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        const auto document = nlohmann::json::parse(result.out, nullptr, false);
        ASSERT_TRUE(document.is_object()) << result.out;
        std::map<std::string, nlohmann::json> checks;
        std::vector<std::string> ids;
        for (const auto& entry : document.at("checks")) {
            checks[entry.at("id")] = entry;
            ids.push_back(entry.at("id"));
        }
        EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 9),
                  (std::vector<std::string>{"os", "privilege", "webview2_runtime", "interpreter",
                                            "interpreter_elevated", "service_script", "install_dir",
                                            "byte_code", "event_source"}));
        const auto& runtime = checks["webview2_runtime"];
        EXPECT_EQ(runtime.value("status", ""), "fail");
        EXPECT_NE(runtime.value("found", "").find(c.found), std::string::npos) << runtime.dump();
        EXPECT_NE(runtime.value("fix", "").find(c.fix), std::string::npos) << runtime.dump();
        // The stand-in beside the tool is what both a run now and an elevated run would use.
        const std::string interpreter = checks["interpreter"].value("found", "");
        EXPECT_EQ(checks["interpreter"].value("status", ""), "pass") << interpreter;
        EXPECT_NE(interpreter.find("python.exe，Python 3.12.4，64 位"), std::string::npos)
            << interpreter;
        EXPECT_EQ(checks["interpreter_elevated"].value("status", ""), "pass");
        EXPECT_EQ(checks["service_script"].value("status", ""), "pass");
        EXPECT_EQ(checks["os"].value("status", ""), "pass");
        EXPECT_NE(checks["os"].value("found", "").find("64 位"), std::string::npos);
    }
}

}  // namespace
}  // namespace ardentis
