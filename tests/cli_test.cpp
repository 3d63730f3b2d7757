#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_cases.hpp"
#include "runner/process.hpp"
#include "support.hpp"

namespace ardentis {
namespace {

using testing::CliRun;
using testing::ScopedEnv;
using testing::state_text;
using testing::TempDir;
using testing::write_file;
using testing::write_interpreter;
namespace fs = std::filesystem;

// Answers each command the way a test case needs; the software key becomes the terminal name
// so that its arrival shows in the answer.
constexpr std::string_view kServiceScript = R"(import json, sys
command = sys.argv[1]
state = {"terminalName": "PC", "remoteDesktopPort": 3389, "targetRemoteDesktopPort": 33899,
         "remoteDesktopRuleReady": False, "firewallEnabled": True, "dangerousPorts": [],
         "softwares": [], "logs": [], "lastScanAt": "t"}
if command == "inspect_state":
    print(json.dumps(state))
elif command == "install_security_software":
    state["terminalName"] = sys.argv[2]
    print(json.dumps(state, ensure_ascii=False))
elif command == "list_logs":
    print("[]")
elif command == "fix_remote_port":
    sys.stderr.write("需要管理员权限\n")
    sys.exit(1)
else:
    print('"not a state"')
)";

// A copy of the built tool in a directory of its own beside the service script, so the
// script is found the way an installed tool finds it: through the tool's own directory.
class Cli : public ::testing::Test {
  protected:
    Cli() : m_path("PATH", (m_root / "path").string()) {
        write_interpreter(m_root / "path", "path");
        plant_script(m_root / "app" / "python_service" / "main.py");
        install(m_root / "app");
        fs::create_directories(m_root / "work");
    }

    void install(const fs::path& directory) {
        fs::create_directories(directory);
        fs::copy_file(ARDENTIS_CLI_PATH, directory / "ardentis-cli");
    }

    static void plant_script(const fs::path& path) { write_file(path, kServiceScript); }

    CliRun run(const std::vector<std::string>& args, const fs::path& directory) {
        // Started from an empty working directory, so only the tool's directory can hold
        // the script.
        auto finished =
            process::run_captured({directory / "ardentis-cli", args, m_root / "work", {}},
                                  {std::chrono::seconds(60), 1 << 20});
        if (!finished) {
            ADD_FAILURE() << finished.error().description;
            return {-1, {}, {}};
        }
        return {finished->exit_code, finished->standard_output, finished->standard_error};
    }

    TempDir m_root;
    ScopedEnv m_path;
};

#include "cli_cases.inc"

}  // namespace
}  // namespace ardentis
