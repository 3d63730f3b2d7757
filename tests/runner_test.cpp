#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/runner.hpp"
#include "support.hpp"

namespace ardentis {
namespace {

using nlohmann::json;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::write_interpreter;
namespace fs = std::filesystem;

// Reports how it was run, so a test can see which script, directory and interpreter won.
constexpr std::string_view kEchoScript = R"(import json, os, sys
print(json.dumps({"argv": sys.argv, "cwd": os.getcwd(),
                  "interpreter": os.environ.get("ARDENTIS_TEST_INTERPRETER", "")}))
)";

// A temporary tree with an interpreter on PATH and nothing else; each test adds scripts.
class RunnerTest : public ::testing::Test {
  protected:
    RunnerTest() : m_path("PATH", (m_root / "path").string()) {
        write_interpreter(m_root / "path", "path");
        fs::create_directories(cwd());
        fs::create_directories(app());
    }

    fs::path cwd() const { return m_root / "cwd"; }
    fs::path app() const { return m_root / "app"; }
    ServiceLocations locations() const { return {app() / "ardentis"}; }
    fs::path script_path() const { return app() / "python_service" / "main.py"; }

    // A script beside the executable that runs `body`.
    void script(std::string_view body) { write_file(script_path(), body); }

    std::expected<json, std::string> run(std::string_view command = "inspect_state",
                                         const std::vector<std::string>& extra = {},
                                         const RunnerLimits& limits = {}) {
        return run_service_script_from(locations(), command, extra, limits);
    }

    TempDir m_root;
    ScopedEnv m_path;
};

struct CandidateCase {
    const char* name;
    std::vector<std::string> existing;  // relative to the temporary root
    const char* chosen;                 // argument 1, as built
    const char* working_directory;      // as the child sees it (resolved)
};

class Candidates : public RunnerTest, public ::testing::WithParamInterface<CandidateCase> {};

TEST_P(Candidates, FirstExistingOneRunsInTheDirectoryAboveItsFolder) {
    const CandidateCase& c = GetParam();
    for (const std::string& relative : c.existing) {
        write_file(m_root / relative, kEchoScript);
    }
    fs::create_directories(m_root / "Resources");
    ScopedCwd inside(cwd());
    auto result = run("fix_remote_port", {"x"});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["argv"],
              json::array({(m_root / c.chosen).string(), "fix_remote_port", "x"}));
    EXPECT_EQ((*result)["cwd"], fs::canonical(m_root / c.working_directory).string());
}

INSTANTIATE_TEST_SUITE_P(
    Order, Candidates,
    ::testing::Values(
        CandidateCase{"current_directory_never_searched",
                      {"cwd/python_service/main.py", "app/resources/python_service/main.py"},
                      "app/resources/python_service/main.py",
                      "app/resources"},
        CandidateCase{"executable_directory",
                      {"app/python_service/main.py", "app/resources/python_service/main.py"},
                      "app/python_service/main.py",
                      "app"},
        CandidateCase{"resources_under_executable_directory",
                      {"app/resources/python_service/main.py", "Resources/python_service/main.py"},
                      "app/resources/python_service/main.py",
                      "app/resources"},
        CandidateCase{"capitalised_resources_beside_executable_directory",
                      {"Resources/python_service/main.py"},
                      "app/../Resources/python_service/main.py",
                      "Resources"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, DirectoryNamedMainPyIsChosenAndPassedOn) {
    // Python runs a directory through its __main__.py, which lets the choice be observed.
    write_file(script_path() / "__main__.py", kEchoScript);
    write_file(app() / "resources" / "python_service" / "main.py",
               "raise SystemExit('wrong candidate')");
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["argv"][0], script_path().string());
}

TEST_F(RunnerTest, ScriptOnlyInTheCurrentDirectoryStartsNothing) {
    const fs::path marker = m_root / "started";
    write_file(m_root / "path" / "python", "#!/bin/sh\ntouch '" + marker.string() + "'\n", true);
    write_file(cwd() / "python_service" / "main.py", kEchoScript);
    ScopedCwd inside(cwd());
    // Beside the executable, beside a bare executable name (which has no directory), and with
    // no executable path at all.
    for (const ServiceLocations& where :
         {locations(), ServiceLocations{fs::path("ardentis")}, ServiceLocations{}}) {
        auto result = run_service_script_from(where, "inspect_state", {});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), kScriptNotFound);
    }
    // The public entry looks beside this test program, which has no python_service.
    auto result = run_service_script("list_logs", {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kScriptNotFound);
    EXPECT_FALSE(fs::exists(marker));
}

struct InterpreterCase {
    const char* name;
    // Stand-ins to create: directory (relative to the root) and file name. The label given
    // to each is its directory name.
    std::vector<std::pair<std::string, std::string>> stand_ins;
    const char* path;      // PATH, with {} for the root
    const char* expected;  // label of the stand-in that runs, or nullptr: none is found
};

class Interpreter : public RunnerTest, public ::testing::WithParamInterface<InterpreterCase> {};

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
    script(kEchoScript);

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

TEST_F(RunnerTest, ScriptRunsIsolatedFromTheEnvironment) {
    // What any process of the user could arrange for the script, which may run as root: a
    // module on PYTHONPATH, and one beside the script, whose directory Python would otherwise
    // put first on sys.path.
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
                  "planted": importable("planted"), "beside": importable("beside")}))
)");
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, json::parse(R"({"isolated": 1, "no_user_site": 1, "planted": false,
                                       "beside": false})"));
}

TEST_F(RunnerTest, NonExecutableStandInIsPassedOver) {
    write_file(app() / "python", "#!/bin/sh\nexit 9\n", false);
    script(kEchoScript);
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["interpreter"], "path");
}

TEST_F(RunnerTest, ExecFailureIsReportedWithTheSystemError) {
    // Executable but in no format the system can run: exec itself fails in the child.
    write_file(m_root / "path" / "python", "not a program", true);
    script(kEchoScript);
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "执行 Python 服务失败: Exec format error (os error 8)");
}

struct OutcomeCase {
    const char* name;
    const char* body;           // Python, after `import json, os, sys`
    const char* expected_json;  // on success
    const char* expected_error;
};

class Outcome : public RunnerTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcome, ExitCodeDecidesHowTheStreamsAreRead) {
    const OutcomeCase& c = GetParam();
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
    Streams, Outcome,
    ::testing::Values(
        OutcomeCase{"object_and_newline", R"(print('{"a": [1, 2.5, null]}'))",
                    R"({"a": [1, 2.5, null]})", nullptr},
        OutcomeCase{"any_json_value", R"(sys.stdout.write(' \t"text"\r\n'))", R"("text")", nullptr},
        OutcomeCase{"standard_error_ignored_on_success",
                    R"(sys.stderr.write('warning\n'); print('[]'))", "[]", nullptr},
        OutcomeCase{"repeated_key_keeps_last", R"(print('{"k": 1, "k": 2}'))", R"({"k": 2})",
                    nullptr},
        OutcomeCase{"empty_output", "pass", nullptr,
                    "解析 Python 响应失败: parse error at line 1, column 1: syntax error while "
                    "parsing value - unexpected end of input; expected '[', '{', or a literal"},
        OutcomeCase{"second_line_after_value", R"(print('{}'); print('done'))", nullptr,
                    "解析 Python 响应失败: parse error at line 2, column 1: syntax error while "
                    "parsing value - invalid literal; last read: '{}<U+000A>d'; expected end of "
                    "input"},
        OutcomeCase{"invalid_utf8_in_json", R"(sys.stdout.buffer.write(b'"\xff"'))", nullptr,
                    "解析 Python 响应失败: parse error at line 1, column 2: syntax error while "
                    "parsing value - invalid string: ill-formed UTF-8 byte; last read: "
                    "'\"\xEF\xBF\xBD'"},
        OutcomeCase{"reason_on_standard_error_trimmed",
                    R"(print('{}'); sys.stderr.write('  端口被占用\r\n'); sys.exit(1))", nullptr,
                    "端口被占用"},
        OutcomeCase{"standard_output_when_standard_error_blank",
                    R"(sys.stderr.write(' \n'); print(' {"a": 1} '); sys.exit(2))", nullptr,
                    R"({"a": 1})"},
        OutcomeCase{
            "both_blank_gives_the_exit_code",
            R"(sys.stdout.write('\u3000\u2003\t\n'); sys.stderr.write('\u00a0'); sys.exit(1))",
            nullptr, "Python 服务异常退出（退出码 1）"},
        OutcomeCase{"invalid_utf8_replaced_per_sequence",
                    R"(sys.stderr.buffer.write(b'a\xff\xfeb\xe4\xb8c\xf0\x9f\x98'); sys.exit(1))",
                    nullptr,
                    "a\xEF\xBF\xBD\xEF\xBF\xBD"
                    "b\xEF\xBF\xBD"
                    "c\xEF\xBF\xBD"},
        OutcomeCase{"ended_by_signal_counts_as_failure",
                    R"(print('{}', flush=True); os.kill(os.getpid(), 9))", nullptr, "{}"},
        // Hostile or broken answers: refused with the reader's text, within bounded memory.
        OutcomeCase{"nul_after_the_value", R"(sys.stdout.buffer.write(b'{}\0garbage'))", nullptr,
                    "解析 Python 响应失败: parse error at line 1, column 3: unexpected NUL byte"},
        OutcomeCase{"64_mib_of_openers", R"(sys.stdout.write('[' * (64 << 20)))", nullptr,
                    "解析 Python 响应失败: nesting too deep: more than 64 levels"},
        OutcomeCase{"too_many_values", R"(sys.stdout.write('[' + '0,' * 300000 + '0]'))", nullptr,
                    "解析 Python 响应失败: too many values: more than 200000"},
        OutcomeCase{"terminal_controls_in_the_reason",
                    R"(sys.stderr.write('\x1b]0;pwned\x07\x1b[2J原因\r\n第二行'); sys.exit(1))",
                    nullptr, "\\x1b]0;pwned\\x07\\x1b[2J原因\n第二行"},
        OutcomeCase{"nul_in_the_reason_escaped",
                    R"(sys.stderr.buffer.write(b'a\0b\xff'); sys.exit(1))", nullptr,
                    "a\\x00b\xEF\xBF\xBD"},
        OutcomeCase{"crash_code", R"(os._exit(255))", nullptr, "Python 服务异常退出（退出码 255）"},
        OutcomeCase{"silent_signal_is_named", R"(os.kill(os.getpid(), 9))", nullptr,
                    "Python 服务异常退出（信号 9）"},
        OutcomeCase{"time_limit_reaches_the_script",
                    R"(print(json.dumps(os.environ.get('ARDENTIS_TIME_LIMIT_MS'))))", "\"900000\"",
                    nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, TimeLimitReplacesAnInheritedOneAndLeavesTheRestAlone) {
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

TEST_F(RunnerTest, ArgumentsArriveWhole) {
    script(kEchoScript);
    const std::vector<std::string> awkward = {
        "with blanks",   "double \"quoted\"", "'single'", "",      "trailing\\",
        "back\\\"slash", "中文 参数",         "--flag",   "$HOME", "*",
        "a\tb",
    };
    auto result = run("install_security_software", awkward);
    ASSERT_TRUE(result.has_value()) << result.error();
    json expected = json::array({script_path().string(), "install_security_software"});
    for (const std::string& argument : awkward) {
        expected.push_back(argument);
    }
    EXPECT_EQ((*result)["argv"], expected);
}

TEST_F(RunnerTest, BothPipesDrainedAtOnce) {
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
    EXPECT_EQ(result.error(), std::string(4093, 'e') + "…");
}

TEST_F(RunnerTest, WholeStandardOutputAsTheReasonIsCapped) {
    script(R"(import sys
sys.stdout.write('r' * (64 << 20)); sys.exit(1)
)");
    auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::string(4093, 'r') + "…");
}

TEST_F(RunnerTest, ArgumentWithNulStartsNothing) {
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

TEST_F(RunnerTest, StandardInputIsEmpty) {
    script(R"(import json, sys
print(json.dumps(sys.stdin.read())))");
    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, "");
}

bool gone(pid_t pid) {
    // The orphan is reaped by init; until then it may linger as a zombie, which is dead too.
    const std::string state = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = state.rfind(')');
    return state.empty() || (close != std::string::npos && state.substr(close + 2, 1) == "Z");
}

TEST_F(RunnerTest, HungScriptAndWhatItStartedAreKilledAtTheTimeout) {
    const fs::path pid_file = m_root / "grandchild.pid";
    script(R"(import subprocess, sys, time
child = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)'])
open(sys.argv[2], 'w').write(str(child.pid))
time.sleep(60)
)");
    const auto started = std::chrono::steady_clock::now();
    auto result =
        run("inspect_state", {pid_file.string()}, {.timeout = std::chrono::milliseconds(1500)});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kTimedOut);
    EXPECT_LT(took, std::chrono::seconds(20));

    const pid_t grandchild = std::stoi(testing::read_file(pid_file));
    for (int i = 0; i < 200 && !gone(grandchild); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone(grandchild));
}

TEST_F(RunnerTest, ScriptThatClosesItsStreamsButKeepsRunningTimesOut) {
    script(R"(import os, time
os.close(1); os.close(2)
time.sleep(60)
)");
    auto result = run("inspect_state", {}, {.timeout = std::chrono::milliseconds(500)});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kTimedOut);
}

TEST_F(RunnerTest, OutputPastTheBoundStopsTheScript) {
    for (const char* stream : {"stdout", "stderr"}) {
        script(std::string("import sys, time\nsys.") + stream + ".write('x' * (1 << 20)); sys." +
               stream + ".flush()\ntime.sleep(60)\n");
        auto result = run("inspect_state", {}, {.max_output_bytes = 64 * 1024});
        ASSERT_FALSE(result.has_value()) << stream;
        EXPECT_EQ(result.error(), kOutputTooLarge) << stream;
    }
}

TEST_F(RunnerTest, OutputAtTheBoundIsAccepted) {
    script(R"(import sys
sys.stdout.write('"' + 'x' * 98 + '"'); sys.stderr.write('y' * 100))");
    auto result = run("inspect_state", {}, {.max_output_bytes = 100});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->get_ref<const std::string&>().size(), 98u);
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST_F(RunnerTest, NoDescriptorLeftOpenOnAnyPath) {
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

}  // namespace
}  // namespace ardentis
