// The service runner on Linux: the cases of runner_cases.inc, with a Python stand-in script, and
// what only Linux shows (the interpreter's search on PATH, signals, descriptors).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner/runner.hpp"
#include "support.hpp"
#include "text/utf8.hpp"

namespace ardentis {
namespace {

using nlohmann::json;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::write_interpreter;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers the commands of the Windows tests' python.exe stand-in (tests/win/python_standin.cpp)
// the same way (tree's grandchild shares the streams, so the runner's pipes stay open while it
// lives); anything else it echoes: how it was run, so a test can see which script, directory and
// interpreter won.
constexpr std::string_view kStandInScript = R"py(import json, os, re, subprocess, sys, time


def unescape(text):
    return re.sub(rb"\\x([0-9a-fA-F]{2})", lambda m: bytes([int(m.group(1), 16)]),
                  os.fsencode(text))


def write(stream, data):
    stream.buffer.write(data)
    stream.buffer.flush()


args = sys.argv + ["", "", "", "", ""]
command = args[1]
if command == "exit":
    write(sys.stdout, unescape(args[3]))
    write(sys.stderr, unescape(args[4]))
    sys.exit(int(args[2], 0))
elif command == "flood":
    total, done = int(args[2]), 0
    write(sys.stdout, b'"')
    while done < total:
        n = min(16384, total - done)
        write(sys.stdout, b"o" * n)
        write(sys.stderr, b"e" * n)
        done += n
    write(sys.stdout, b'"')
    sys.exit(int(args[3] or "0"))
elif command == "spew":
    write(sys.stderr if args[2] == "err" else sys.stdout, b"x" * int(args[3]))
    time.sleep(int(args[4]) / 1000)
elif command == "quiet":
    os.close(1)
    os.close(2)
    time.sleep(int(args[2]) / 1000)
elif command == "tree":
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(%d / 1000)" % int(args[2])])
    open(args[3], "w").write(str(child.pid))
    time.sleep(int(args[2]) / 1000)
elif command == "inspect":
    print(json.dumps({"stdinBytes": len(sys.stdin.buffer.read())}))
else:
    print(json.dumps({"args": sys.argv, "cwd": os.getcwd(),
                      "interpreter": os.environ.get("ARDENTIS_TEST_INTERPRETER", "")}))
)py";

bool gone(pid_t pid) {
    // The orphan is reaped by init; until then it may linger as a zombie, which is dead too.
    const std::string state = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = state.rfind(')');
    return state.empty() || (close != std::string::npos && state.substr(close + 2, 1) == "Z");
}

// A runner's error text as the user gets it: the dispatcher makes every one safe to show.
std::string shown(const std::string& error) {
    return text::sanitize_error_text(error);
}

// A temporary tree with an interpreter on PATH and nothing else; each test adds scripts.
class Runner : public ::testing::Test {
  protected:
    Runner() : m_path("PATH", (m_root / "path").string()) {
        write_interpreter(m_root / "path", "path");
        fs::create_directories(cwd());
        fs::create_directories(app());
    }

    fs::path cwd() const { return m_root / "cwd"; }
    fs::path app() const { return m_root / "app"; }
    ServiceLocations locations() const { return {app() / "ardentis"}; }
    static ServiceLocations bare_name_locations() { return {fs::path("ardentis")}; }
    fs::path script_path() const { return app() / "python_service" / "main.py"; }

    // A script beside the executable that runs `body`; by default the stand-in.
    void script(std::string_view body = kStandInScript) { write_file(script_path(), body); }
    static void place_script(const fs::path& path) { write_file(path, kStandInScript); }
    // Python runs a directory through its __main__.py.
    static void place_script_directory(const fs::path& path) {
        write_file(path / "__main__.py", kStandInScript);
    }
    static void place_failing_script(const fs::path& path, const std::string& reason) {
        write_file(path, "raise SystemExit('" + reason + "')\n");
    }
    void mark_starts(const fs::path& marker) {
        write_file(m_root / "path" / "python", "#!/bin/sh\ntouch '" + marker.string() + "'\n",
                   true);
    }

    static std::string text(const fs::path& path) { return path.string(); }
    static fs::path reported(const json& path) { return path.get<std::string>(); }
    static fs::path resolved(const fs::path& directory) { return fs::canonical(directory); }

    static void expect_ended(long long pid) {
        const auto process = static_cast<pid_t>(pid);
        for (int i = 0; i < 200 && !gone(process); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(gone(process));
    }

    std::expected<json, std::string> run(std::string_view command = "inspect_state",
                                         const std::vector<std::string>& extra = {},
                                         const RunnerLimits& limits = {}) {
        return run_service_script_from(locations(), command, extra, limits);
    }

    TempDir m_root;
    ScopedEnv m_path;
};

struct InterpreterCase {
    const char* name;
    // Stand-ins to create: directory (relative to the root) and file name. The label given
    // to each is its directory name.
    std::vector<std::pair<std::string, std::string>> stand_ins;
    const char* path;      // PATH, with {} for the root
    const char* expected;  // label of the stand-in that runs, or nullptr: none is found
};

class Interpreter : public Runner, public ::testing::WithParamInterface<InterpreterCase> {};

TEST_P(Interpreter, SearchedInExecutableDirectoryThenPath) {
    const InterpreterCase& c = GetParam();
    fs::remove(m_root / "path" / "python");
    for (const auto& [directory, file] : c.stand_ins) {
        write_interpreter(m_root / directory, directory, file);
    }
    std::string path = c.path;
    for (std::size_t at; (at = path.find("{}")) != std::string::npos;) {
        path.replace(at, 2, m_root.path().string());
    }
    ScopedEnv path_variable("PATH", path);
    // The current directory holds a stand-in too; it must never be the one that runs.
    write_interpreter(cwd(), "cwd");
    ScopedCwd inside(cwd());
    script();

    auto result = run();
    if (c.expected == nullptr) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "执行 Python 服务失败: program not found");
        return;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["interpreter"], c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Search, Interpreter,
    ::testing::Values(
        InterpreterCase{"executable_directory_before_path",
                        {{"app", "python"}, {"b", "python"}},
                        "{}/b",
                        "app"},
        InterpreterCase{
            "path_entries_in_order", {{"b", "python"}, {"c", "python"}}, "{}/a:{}/b:{}/c", "b"},
        InterpreterCase{"python_anywhere_before_python3",
                        {{"app", "python3"}, {"c", "python"}},
                        "{}/b:{}/c",
                        "c"},
        InterpreterCase{"python3_when_no_python", {{"c", "python3"}}, "{}/b:{}/c", "c"},
        InterpreterCase{
            "empty_and_relative_entries_skipped", {{"c", "python"}}, ":.:cwd::{}/c", "c"},
        InterpreterCase{"none_anywhere", {}, ":.:{}/b", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Runner, ScriptRunsIsolatedFromTheEnvironment) {
    // What any process of the user could arrange for the script, which may run as root: a
    // module on PYTHONPATH, and one beside the script, whose directory Python would otherwise
    // put first on sys.path. Nor does site run (and with it the .pth files of whatever
    // site-packages the interpreter has). UTF-8 mode is on under a locale that would not turn
    // it on by itself (the C locale would).
    write_file(m_root / "planted" / "planted.py", "");
    write_file(app() / "python_service" / "beside.py", "");
    ScopedEnv python_path("PYTHONPATH", (m_root / "planted").string());
    script(R"(import json, sys
def importable(name):
    try:
        __import__(name)
        return True
    except ImportError:
        return False
print(json.dumps({"isolated": sys.flags.isolated, "no_user_site": sys.flags.no_user_site,
                  "planted": importable("planted"), "beside": importable("beside"),
                  "site": "site" in sys.modules, "utf8": sys.flags.utf8_mode}))
)");
    const ScopedEnv locale("LC_ALL", "C.UTF-8");
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, json::parse(R"({"isolated": 1, "no_user_site": 1, "planted": false,
                                       "beside": false, "site": false, "utf8": 1})"));
}

TEST_F(Runner, NonExecutableStandInIsPassedOver) {
    write_file(app() / "python", "#!/bin/sh\nexit 9\n", false);
    script();
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["interpreter"], "path");
}

TEST_F(Runner, ExecFailureIsReportedWithTheSystemError) {
    // Executable but in no format the system can run: exec itself fails in the child.
    write_file(m_root / "path" / "python", "not a program", true);
    script();
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "执行 Python 服务失败: Exec format error (os error 8)");
}

// What only a script of its own can do: end by a signal, flood the reader with structure, read
// its environment. The rest of how the streams are read is in runner_cases.inc.
struct ScriptCase {
    const char* name;
    const char* body;           // Python, after `import json, os, sys`
    const char* expected_json;  // on success
    const char* expected_error;
};

class ScriptOutcome : public Runner, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptOutcome, ExitCodeDecidesHowTheStreamsAreRead) {
    const ScriptCase& c = GetParam();
    script(std::string("import json, os, sys\n") + c.body + "\n");
    auto result = run();
    if (c.expected_json != nullptr) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, json::parse(c.expected_json));
    } else {
        ASSERT_FALSE(result.has_value()) << result->dump();
        EXPECT_EQ(result.error(), c.expected_error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ScriptOutcome,
    ::testing::Values(
        ScriptCase{"ended_by_signal_counts_as_failure",
                   R"(print('{}', flush=True); os.kill(os.getpid(), 9))", nullptr, "{}"},
        // Hostile or broken answers: refused with the reader's text, within bounded memory.
        ScriptCase{"64_mib_of_openers", R"(sys.stdout.write('[' * (64 << 20)))", nullptr,
                   "解析 Python 响应失败: nesting too deep: more than 64 levels"},
        ScriptCase{"too_many_values", R"(sys.stdout.write('[' + '0,' * 300000 + '0]'))", nullptr,
                   "解析 Python 响应失败: too many values: more than 200000"},
        ScriptCase{"silent_signal_is_named", R"(os.kill(os.getpid(), 9))", nullptr,
                   "Python 服务异常退出（信号 9）"},
        ScriptCase{"time_limit_reaches_the_script",
                   R"(print(json.dumps(os.environ.get('ARDENTIS_TIME_LIMIT_MS'))))", "\"900000\"",
                   nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Runner, TimeLimitReplacesAnInheritedOneAndLeavesTheRestAlone) {
    ScopedEnv stale("ARDENTIS_TIME_LIMIT_MS", "1");
    ScopedEnv other("ARDENTIS_TEST_MARK", "kept");
    script(R"(import json, os
print(json.dumps([os.environ.get('ARDENTIS_TIME_LIMIT_MS'), os.environ.get('ARDENTIS_TEST_MARK'),
                  sum(1 for k in os.environb if k == b'ARDENTIS_TIME_LIMIT_MS')]))
)");
    RunnerLimits limits;
    limits.timeout = std::chrono::seconds(42);
    auto result = run("inspect_state", {}, limits);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, json::parse(R"(["42000", "kept", 1])"));
}

TEST_F(Runner, OneStreamFilledBeforeTheOtherIsDrained) {
    // 8 MiB on standard error before anything on standard output: a runner that reads only
    // one pipe at a time stalls with the child blocked on the other.
    script(R"(import json, sys
sys.stderr.write('e' * (8 << 20)); sys.stderr.flush()
sys.stdout.write(json.dumps('o' * (8 << 20)))
sys.stderr.write('e' * (8 << 20))
)");
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->get_ref<const std::string&>().size(), 8u << 20);

    script(R"(import sys
sys.stdout.write('o' * (8 << 20)); sys.stdout.flush()
sys.stderr.write('e' * (8 << 20)); sys.exit(1)
)");
    result = run();
    ASSERT_FALSE(result.has_value());
    // Read whole, shown capped.
    EXPECT_TRUE(result.error() == std::string(8u << 20, 'e'));
    EXPECT_EQ(shown(result.error()), std::string(4093, 'e') + "…");
}

TEST_F(Runner, WholeStandardOutputAsTheReasonIsCapped) {
    script(R"(import sys
sys.stdout.write('r' * (64 << 20)); sys.exit(1)
)");
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(shown(result.error()), std::string(4093, 'r') + "…");
}

TEST_F(Runner, ArgumentWithNulStartsNothing) {
    script(R"(open('started', 'w').close()
print('{}')
)");
    auto result = run("install_security_software", {std::string("360\0anything", 12)});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "执行 Python 服务失败: argument contains NUL");
    EXPECT_FALSE(fs::exists(m_root / "app" / "started"));
    EXPECT_TRUE(run("install_security_software", {"360"}).has_value());
    EXPECT_TRUE(fs::exists(m_root / "app" / "started"));
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST_F(Runner, NoDescriptorLeftOpenOnAnyPath) {
    script(R"(import sys, time
if sys.argv[1] == "hang": time.sleep(60)
if sys.argv[1] == "flood": sys.stdout.write("x" * 100000); sys.stdout.flush(); time.sleep(60)
print("{}"))");
    const std::size_t before = open_descriptors();
    const RunnerLimits tight{.timeout = std::chrono::milliseconds(800), .max_output_bytes = 4096};
    EXPECT_TRUE(run("inspect_state", {}, tight).has_value());
    EXPECT_EQ(run("hang", {}, tight).error(), kTimedOut);
    EXPECT_EQ(run("flood", {}, tight).error(), kOutputTooLarge);
    write_file(m_root / "path" / "python", "not a program", true);
    EXPECT_TRUE(run("inspect_state", {}, tight).error().starts_with(kStartFailedPrefix));
    EXPECT_EQ(open_descriptors(), before);
}

#include "runner_cases.inc"

}  // namespace
}  // namespace ardentis
