// A closed console, "End task" or a shutdown: the system ends the tool as soon as the console
// handler returns, and the job ends the script with it. The handler must first let the script
// hear the cancel and end. In a program of its own, since a cancel is for the whole process; the
// event is handed to the handler directly, as only the system can send it.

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
#include "runner/run_deadline.hpp"
#include "win_support.hpp"

namespace ardentis::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnvW;
using testing::standin_interpreter;
using testing::WinTempDir;

TEST(ConsoleClose, TheHandlerReturnsOnlyOnceTheScriptHasEnded) {
    WinTempDir root;
    const fs::path answers = root.path() / "answers.json";
    std::ofstream(answers, std::ios::binary)
        << nlohmann::json{{"enable_firewall", {{"sleepMs", 60000}, {"stdout", "{}"}}}}.dump();
    const ScopedEnvW answering(L"ARDENTIS_STANDIN_ANSWERS", answers.native());
    const ScopedEnvW pid(L"ARDENTIS_STANDIN_PIDFILE", (root.path() / "pid").native());
    cancel_on_interrupt();

    auto running = std::async(std::launch::async, [&] {
        return run_captured(
            {standin_interpreter(), {"main.py", "enable_firewall"}, root.path(), {}},
            {120s, 1 << 20});
    });
    for (int i = 0; i < 1200 && !fs::exists(root.path() / "pid"); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(fs::exists(root.path() / "pid")) << "the script did not start";

    for (const DWORD event : {CTRL_CLOSE_EVENT, CTRL_SHUTDOWN_EVENT}) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_TRUE(handle_console_control(event));
        // By the time the system may end the process, the run is over: the script was asked to
        // stop and has ended (Wine delivers no break, so there it was ended at once).
        EXPECT_EQ(running.wait_for(0s), std::future_status::ready) << event;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, kCancelGrace + 2s) << event;
    }
    auto run = running.get();
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, FailureKind::cancelled);
}

}  // namespace
}  // namespace ardentis::process
