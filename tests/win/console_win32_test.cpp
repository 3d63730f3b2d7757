// How ardentis-cli and the runner treat the console's control events and their own end: a user
// logging off, Ctrl-C, and the tool being killed. In one program of its own, since a cancel is
// for the whole process; the cases run in the order written, the cancel last.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "runner/console_control_win32.hpp"
#include "runner/process.hpp"
#include "win_support.hpp"

namespace ardentis::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnvW;
using testing::standin_interpreter;
using testing::WinTempDir;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process id the stand-in writes once it runs, or 0 when it has not within the time.
DWORD wait_for_pid(const fs::path& pid_file, std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        if (const std::string text = read_file(pid_file); !text.empty()) {
            return static_cast<DWORD>(std::stoul(text));
        }
        std::this_thread::sleep_for(50ms);
    }
    return 0;
}

bool process_ends_within(DWORD pid, DWORD milliseconds) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) {
        return true;  // already gone
    }
    const bool ended = ::WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
    ::CloseHandle(process);
    return ended;
}

// A script whose remediation takes a minute: long enough that only a stop can end it early.
class SlowRemediation : public ::testing::Test {
  protected:
    SlowRemediation()
        : m_answers_file(m_root.path() / "answers.json"),
          m_answers(L"ARDENTIS_STANDIN_ANSWERS", m_answers_file.native()),
          m_pid(L"ARDENTIS_STANDIN_PIDFILE", (m_root.path() / "pid").native()),
          m_signals(L"ARDENTIS_STANDIN_SIGNALS", (m_root.path() / "signals").native()) {
        std::ofstream(m_answers_file, std::ios::binary) << nlohmann::json{
            {"enable_firewall", {{"sleepMs", 60000}, {"stdout", "{}"}}},
            {"inspect_state", {{"stdout", "{}"}}}}.dump();
    }

    std::expected<Finished, Failure> run(const std::string& command) {
        return run_captured({standin_interpreter(), {"main.py", command}, m_root.path(), {}},
                            {120s, 1 << 20});
    }

    WinTempDir m_root;
    fs::path m_answers_file;
    ScopedEnvW m_answers;
    ScopedEnvW m_pid;
    ScopedEnvW m_signals;
};

TEST_F(SlowRemediation, ALogOffIsNoCancel) {
    cancel_on_interrupt();
    // A service's console processes are told of every user's log-off; the handler lets it pass.
    EXPECT_FALSE(handle_console_control(CTRL_LOGOFF_EVENT));
    auto after = run("inspect_state");
    ASSERT_TRUE(after) << static_cast<int>(after.error().kind);
    EXPECT_EQ(after->standard_output, "{}");
}

TEST_F(SlowRemediation, KillingTheToolEndsTheScriptItRuns) {
    // The tool, as installed: the stand-in beside it is the bundled interpreter.
    const fs::path app = m_root.path() / "app";
    fs::create_directories(app / "python_service");
    std::ofstream(app / "python_service" / "main.py") << "";
    fs::copy_file(standin_interpreter(), app / "python.exe");
    fs::copy_file(standin_interpreter().parent_path().parent_path() / "bin" / "ardentis-cli.exe",
                  app / "ardentis-cli.exe");
    std::wstring command_line = L"\"" + (app / "ardentis-cli.exe").native() + L"\" enable_firewall";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION tool{};
    ASSERT_TRUE(::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                                 CREATE_NO_WINDOW, nullptr, app.c_str(), &startup, &tool));
    ::CloseHandle(tool.hThread);
    const DWORD script = wait_for_pid(m_root.path() / "pid", 60s);
    ASSERT_NE(script, 0u) << "the script did not start";
    ::TerminateProcess(tool.hProcess, 1);
    ::WaitForSingleObject(tool.hProcess, 10000);
    ::CloseHandle(tool.hProcess);
    EXPECT_TRUE(process_ends_within(script, 10000)) << "the script outlived the killed tool";
}

// Whether this system delivers a break to a process group on our console: Windows does; Wine 8
// refuses (GenerateConsoleCtrlEvent fails with ERROR_INVALID_HANDLE), so there the runner can
// only end the script at once.
bool breaks_reach_process_groups() {
    std::wstring command_line = L"\"" + standin_interpreter().native() + L"\" main.py sleep 10000";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                          CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &child)) {
        return false;
    }
    ::Sleep(500);
    const bool delivered = ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child.dwProcessId) != 0;
    ::TerminateProcess(child.hProcess, 1);
    ::CloseHandle(child.hProcess);
    ::CloseHandle(child.hThread);
    return delivered;
}

TEST_F(SlowRemediation, CtrlCReachesTheScriptAsABreak) {
    // Under Wine without a terminal the program has no console of its own; the tool in a
    // console window has one.
    DWORD attached = 0;
    if (::GetConsoleProcessList(&attached, 1) == 0) {
        ::FreeConsole();
        ASSERT_TRUE(::AllocConsole()) << "no console to press Ctrl-C on";
    }
    const bool breaks = breaks_reach_process_groups();
    cancel_on_interrupt();
    auto running = std::async(std::launch::async, [this] { return run("enable_firewall"); });
    ASSERT_NE(wait_for_pid(m_root.path() / "pid", 60s), 0u) << "the script did not start";
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
    auto run = running.get();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, FailureKind::cancelled);
    // Ended well before its minute, and before the grace ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 4s);
    if (!breaks) {
        GTEST_SKIP() << "this system sends no break to a process group (Wine): the script was "
                        "ended without one";
    }
    // The script saw a break, not the console's Ctrl-C, and ended on it.
    EXPECT_EQ(read_file(m_root.path() / "signals"), "break\n");
}

}  // namespace
}  // namespace ardentis::process
