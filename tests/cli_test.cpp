#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_cases.hpp"
#include "runner/process.hpp"
#include "support.hpp"

extern char** environ;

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
DOCTOR = {"checks": [{"id": "evidence_folder", "status": "pass", "name": "操作日志目录",
                      "found": "/data", "fix": ""},
                     {"id": "store", "status": "warn", "name": "操作日志库",
                      "found": "尚未创建", "fix": "无需处理"}]}
state = {"terminalName": "PC", "remoteDesktopPort": 3389, "targetRemoteDesktopPort": 33899,
         "remoteDesktopRuleReady": False, "firewallEnabled": True, "dangerousPorts": [],
         "softwares": [], "logs": [], "lastScanAt": "t",
         "compliance": {"remote": {"met": False, "portMet": False}, "firewall": {"met": True},
                        "ports": {"met": True}, "software": {}}}
if command in ("inspect_state", "check"):
    print(json.dumps(state))
elif command == "install_security_software":
    state["terminalName"] = sys.argv[2]
    print(json.dumps(state, ensure_ascii=False))
elif command == "list_logs":
    print("[]")
elif command == "verify_log":
    print(json.dumps({"headHash": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                      "firstMismatchId": "1718000000123-0a1b2c3d4e5f6789", "entryCount": 12,
                      "intact": False}))
elif command == "doctor":
    print(json.dumps(DOCTOR))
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

// The shipped service script on its simulated endpoint, with a data directory of its own:
// what `check` and `remediate-all` report on a machine, end to end.
class FleetCli : public Cli {
  protected:
    FleetCli() : m_data("ARDENTIS_DATA_DIR", (m_root / "data").string()) {
        const fs::path source = fs::path(ARDENTIS_SOURCE_DIR) / "python_service";
        fs::create_directories(service());
        fs::copy(source / "ardentis_service", service() / "ardentis_service",
                 fs::copy_options::recursive);
        fs::copy_file(source / "main.py", service() / "main.py");
        install(m_root / "fleet");
    }

    fs::path service() const { return m_root / "fleet" / "python_service"; }

    CliRun fleet(const std::vector<std::string>& args) { return run(args, m_root / "fleet"); }

    // Each item's compliance, in the summary's order.
    static std::vector<bool> compliance(const std::string& summary) {
        std::vector<bool> flags;
        const auto parsed = nlohmann::json::parse(summary);
        for (const auto& item : parsed.at("items")) {
            flags.push_back(item.at("compliant").get<bool>());
        }
        return flags;
    }

    // The log's outcomes oldest first, without the notes that a run started.
    std::vector<std::string> outcomes() {
        const CliRun logs = fleet({"list_logs"});
        EXPECT_EQ(logs.status, 0) << logs.err;
        std::vector<std::string> found;
        const auto entries = nlohmann::json::parse(logs.out);
        for (const auto& entry : entries) {
            if (entry.at("status") != "info") {
                found.insert(found.begin(), entry.at("category").get<std::string>() + " " +
                                                entry.at("status").get<std::string>() + " " +
                                                entry.at("message").get<std::string>());
            }
        }
        return found;
    }

    ScopedEnv m_data;
};

TEST_F(FleetCli, CheckBeforeAndAfterRemediateAll) {
    const CliRun before = fleet({"check"});
    EXPECT_EQ(before.status, 3) << before.err;
    EXPECT_EQ(before.err, "");
    EXPECT_EQ(compliance(before.out), std::vector<bool>(5, false));
    EXPECT_TRUE(before.out.ends_with("}\n"));

    const CliRun remediated = fleet({"remediate-all"});
    EXPECT_EQ(remediated.status, 0) << remediated.err;
    EXPECT_EQ(remediated.err,
              "正在执行：远程端口整改\n已完成：远程端口整改\n"
              "正在执行：启用 Windows 防火墙\n已完成：启用 Windows 防火墙\n"
              "正在执行：封禁高危端口\n已完成：封禁高危端口\n"
              "正在执行：安装火绒安全软件\n已完成：安装火绒安全软件\n"
              "正在执行：安装 360 安全卫士\n已完成：安装 360 安全卫士\n");
    EXPECT_EQ(compliance(remediated.out), std::vector<bool>(5, true));

    const CliRun after = fleet({"check"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.out, remediated.out);
    // Each remediation left its entry, in the dashboard's order.
    const auto log = outcomes();
    ASSERT_EQ(log.size(), 5u);
    const char* categories[] = {"远程端口整改 success", "防火墙治理 success",
                                "危险端口封禁 success", "安全软件安装 success",
                                "安全软件安装 success"};
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_TRUE(log[i].starts_with(categories[i])) << log[i];
    }

    // Nothing left to do: nothing is run, nothing logged.
    const CliRun again = fleet({"remediate-all"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "所有项目均已符合基线，无需整改。\n");
    EXPECT_EQ(outcomes().size(), 5u);
}

// `verify_log && …` in a script must not pass an edited log: the verdict is printed either way,
// and the status tells an intact chain (0) from a broken one (4).
TEST_F(FleetCli, VerifyLogsStatusFollowsTheChain) {
    ASSERT_EQ(fleet({"enable_firewall"}).status, 0);
    const CliRun intact = fleet({"verify_log"});
    EXPECT_EQ(intact.status, 0) << intact.err;
    EXPECT_NE(intact.out.find(R"("intact":true)"), std::string::npos) << intact.out;

    // An edit made outside the program, past the store's own guard.
    const std::vector<std::string> edit{
        "-c",
        "import sqlite3, sys\n"
        "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "db.execute('DROP TRIGGER action_log_no_update')\n"
        "db.execute(\"UPDATE action_log SET message = 'forged' WHERE seq = 1\")\n",
        (m_root / "data" / "ardentis.db").string()};
    const auto edited =
        process::run_captured({fs::path(ARDENTIS_TEST_PYTHON), edit, m_root / "work", {}},
                              {std::chrono::seconds(30), 1 << 16});
    ASSERT_TRUE(edited && edited->exit_code == 0) << (edited ? edited->standard_error : "");
    const CliRun broken = fleet({"verify_log"});
    EXPECT_EQ(broken.status, 4) << broken.err;
    EXPECT_NE(broken.out.find(R"("intact":false)"), std::string::npos) << broken.out;
    EXPECT_EQ(broken.err, "");
}

TEST_F(FleetCli, FailingStepStopsTheRunAndTheLogShowsWhere) {
    fs::rename(service() / "main.py", service() / "shipped_main.py");
    fs::copy_file(
        fs::path(ARDENTIS_SOURCE_DIR) / "tests" / "fixtures" / "firewall_stays_off" / "main.py",
        service() / "main.py");

    const CliRun run = fleet({"remediate-all"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "正在执行：远程端口整改\n已完成：远程端口整改\n"
              "正在执行：启用 Windows 防火墙\n"
              "启用 Windows 防火墙失败: 整改后复查未通过：Windows 防火墙仍未开启。\n");
    // The summary is taken after the failure: the port was moved, nothing after it was tried.
    EXPECT_EQ(compliance(run.out), (std::vector<bool>{true, false, false, false, false}));
    EXPECT_EQ(outcomes(),
              (std::vector<std::string>{
                  "远程端口整改 success 已将远程桌面端口统一整改为 33899，并补齐放行规则。",
                  "防火墙治理 error 整改后复查未通过：Windows 防火墙仍未开启。"}));

    const CliRun check = fleet({"check"});
    EXPECT_EQ(check.status, 3) << check.err;
    EXPECT_EQ(check.out, run.out);
}

// `doctor` against the shipped service script with a data directory of its own: a healthy
// install, no interpreter, a damaged store.
class DoctorCli : public FleetCli {
  protected:
    struct Report {
        int status;
        nlohmann::json document;
        std::string err;
    };

    Report doctor() {
        const CliRun run = fleet({"doctor", "--json"});
        Report report{run.status, nlohmann::json::parse(run.out, nullptr, false), run.err};
        EXPECT_FALSE(report.document.is_discarded()) << run.out;
        return report;
    }

    static const nlohmann::json& check(const nlohmann::json& document, std::string_view id) {
        static const nlohmann::json none;
        for (const auto& entry : document.at("checks")) {
            if (entry.at("id") == id) {
                return entry;
            }
        }
        ADD_FAILURE() << "no check " << id << " in " << document.dump();
        return none;
    }

    // Every id of the README's table, the service's product_<id> standing for each product.
    static std::set<std::string> documented_ids() {
        std::ifstream in(fs::path(ARDENTIS_SOURCE_DIR) / "README.md");
        std::set<std::string> ids;
        bool table = false;
        bool section = false;
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("## ")) {
                section = line == "## Diagnosing an endpoint";
            }
            table = section && line.starts_with("|") && (table || line.starts_with("| id |"));
            if (table && line.starts_with("| `")) {
                ids.insert(line.substr(3, line.find('`', 3) - 3));
            }
        }
        return ids;
    }
};

TEST_F(DoctorCli, HealthyInstallPassesAndMatchesTheReadme) {
    // A remediation starts the log and its chain.
    ASSERT_EQ(fleet({"enable_firewall"}).status, 0);
    const Report report = doctor();
    EXPECT_EQ(report.status, 0) << report.document.dump(1);
    EXPECT_EQ(report.err, "");
    EXPECT_EQ(report.document.at("ok"), true);
    ASSERT_TRUE(report.document.is_object());
    EXPECT_EQ(report.document.size(), 2u);

    const auto documented = documented_ids();
    std::vector<std::string> ids;
    for (const auto& entry : report.document.at("checks")) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : entry.items()) {
            keys.push_back(key);
            EXPECT_TRUE(value.is_string()) << key;
        }
        // (Read back in key order; the order as written is doctor_test's.)
        EXPECT_EQ(keys, (std::vector<std::string>{"fix", "found", "id", "name", "status"}));
        const std::string id = entry.at("id");
        ids.push_back(id);
        EXPECT_TRUE(documented.contains(id.starts_with("product_") ? "product_<id>" : id)) << id;
        EXPECT_EQ(entry.at("status"), "pass") << entry.dump();
        EXPECT_EQ(entry.at("fix"), "");
    }
    EXPECT_EQ(ids,
              (std::vector<std::string>{"os", "privilege", "interpreter", "service_script",
                                        "evidence_folder", "store", "log_chain", "event_writes"}));
    EXPECT_NE(
        check(report.document, "interpreter").at("found").get<std::string>().find("Python 3."),
        std::string::npos);

    // The text form: a marked line per check and the count.
    const CliRun text = fleet({"doctor"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(text.out.starts_with("[通过] 操作系统: ")) << text.out;
    EXPECT_TRUE(text.out.ends_with("共 8 项: 通过 8，警告 0，失败 0\n")) << text.out;
}

TEST_F(DoctorCli, MissingInterpreterFailsWithWhatToInstall) {
    fs::create_directories(m_root / "empty");
    const ScopedEnv path("PATH", (m_root / "empty").string());
    const Report report = doctor();
    EXPECT_EQ(report.status, 1);
    EXPECT_EQ(report.document.at("ok"), false);
    const auto& interpreter = check(report.document, "interpreter");
    EXPECT_EQ(interpreter.at("status"), "fail");
    EXPECT_EQ(interpreter.at("found"), "未找到 Python 解释器");
    EXPECT_NE(interpreter.at("fix").get<std::string>().find("安装 Python 3"), std::string::npos);
    EXPECT_EQ(check(report.document, "service_script").at("status"), "fail");
    // The service never ran: none of its checks, and nothing standing in for them.
    EXPECT_EQ(report.document.at("checks").size(), 4u);

    const CliRun text = fleet({"doctor"});
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(
        text.out.find("[失败] Python 解释器: 未找到 Python 解释器\n       处理: 安装 Python 3"),
        std::string::npos)
        << text.out;
}

TEST_F(DoctorCli, DamagedStoreFailsAndIsLeftAsItWas) {
    ASSERT_EQ(fleet({"enable_firewall"}).status, 0);
    const fs::path store = m_root / "data" / "ardentis.db";
    ASSERT_TRUE(fs::exists(store));
    const std::string damaged(4096, 'x');
    write_file(store, damaged);
    const Report report = doctor();
    EXPECT_EQ(report.status, 1) << report.document.dump(1);
    const auto& found = check(report.document, "store");
    EXPECT_EQ(found.at("status"), "fail");
    EXPECT_NE(found.at("fix").get<std::string>().find("不会再写入已损坏的操作日志库"),
              std::string::npos)
        << found.dump();
    EXPECT_EQ(check(report.document, "interpreter").at("status"), "pass");
    EXPECT_EQ(testing::read_file(store), damaged);
}

// Processes of the group that are still alive (zombies waiting for a parent that may never
// reap them do not count).
int live_members(pid_t group) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // pid (comm) state ppid pgrp ...; comm may hold blanks, so read after the last ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t parent = 0;
        pid_t pgrp = 0;
        rest >> state >> parent >> pgrp;
        if (pgrp == group && state != 'Z') {
            ++count;
        }
    }
    return count;
}

// Ctrl-C (or a termination request) to the tool reaches the script's own process group: the
// script hears it and can log what happened, or, if it does not end, the group is killed after
// a short grace; either way nothing of it is left and the tool says 已取消.
TEST_F(Cli, InterruptStopsTheScriptAndEverythingItStarted) {
    struct Case {
        const char* name;
        int signal_number;
        bool script_ignores_it;
    };
    const Case cases[] = {{"sigint", SIGINT, false},
                          {"sigterm", SIGTERM, false},
                          {"sigint_ignored_by_the_script", SIGINT, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path mark = m_root / c.name;
        fs::create_directories(mark);
        const ScopedEnv mark_env("ARDENTIS_TEST_MARK", mark.string());
        write_file(m_root / "app" / "python_service" / "main.py",
                   std::string(R"(import os, signal, subprocess, sys, time
mark = os.environ['ARDENTIS_TEST_MARK']
def stop(number, frame):
    open(os.path.join(mark, 'heard'), 'w').write(str(number))
    sys.exit(3)
handler = signal.SIG_IGN if )") +
                       (c.script_ignores_it ? "True" : "False") + R"( else stop
signal.signal(signal.SIGINT, handler); signal.signal(signal.SIGTERM, handler)
# A grandchild caught by the signal mid-start prints a traceback that is no word of ours.
subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)'], stderr=subprocess.DEVNULL)
open(os.path.join(mark, 'group.tmp'), 'w').write(str(os.getpgrp()))
os.rename(os.path.join(mark, 'group.tmp'), os.path.join(mark, 'group'))
time.sleep(60)
)");
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        const std::string err_path = (mark / "stderr").string();
        ::posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string tool = (m_root / "app" / "ardentis-cli").string();
        std::vector<char*> argv{const_cast<char*>(tool.c_str()),
                                const_cast<char*>("enable_firewall"), nullptr};
        pid_t cli = -1;
        ASSERT_EQ(::posix_spawn(&cli, tool.c_str(), &actions, nullptr, argv.data(), environ), 0);
        ::posix_spawn_file_actions_destroy(&actions);

        const auto started = std::chrono::steady_clock::now();
        while (!fs::exists(mark / "group") &&
               std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(fs::exists(mark / "group"));
        const pid_t group = std::stoi(testing::read_file(mark / "group"));
        EXPECT_NE(group, ::getpgrp());

        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(cli, c.signal_number), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(cli, &status, 0), cli);
        const auto waited = std::chrono::steady_clock::now() - signalled;
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(testing::read_file(mark / "stderr"), "已取消\n");
        EXPECT_LT(waited, std::chrono::seconds(20));
        if (c.script_ignores_it) {
            EXPECT_FALSE(fs::exists(mark / "heard"));
        } else {
            EXPECT_EQ(testing::read_file(mark / "heard"), std::to_string(c.signal_number));
        }
        // The grandchild got the signal too; give an orphan a moment to be gone.
        const auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (live_members(group) > 0 && std::chrono::steady_clock::now() < gone_by) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(live_members(group), 0);
    }
}

// Runs the tool until the service script reaches its mark (see tests/fixtures/cancel_at), then
// sends it `signal_number` and waits for it to end.
CliRun interrupt_at_mark(const fs::path& tool, const std::vector<std::string>& args,
                         const fs::path& mark, int signal_number) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    const std::string out_path = (mark / "stdout").string();
    const std::string err_path = (mark / "stderr").string();
    ::posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    ::posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    const std::string program = tool.string();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t cli = -1;
    const int spawned =
        ::posix_spawn(&cli, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "posix_spawn: " << spawned;
        return {-1, {}, {}};
    }
    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    while (!fs::exists(mark / "reached") &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
        if (::waitpid(cli, &status, WNOHANG) == cli) {
            ADD_FAILURE() << "ended before its mark: " << testing::read_file(mark / "stderr");
            return {-1, {}, {}};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(mark / "reached"));
    ::kill(cli, signal_number);
    EXPECT_EQ(::waitpid(cli, &status, 0), cli);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testing::read_file(mark / "stdout"),
            testing::read_file(mark / "stderr")};
}

// The shipped script held at one point of its work until the operator cancels.
class CancelledCli : public FleetCli {
  protected:
    CancelledCli() {
        fs::rename(service() / "main.py", service() / "shipped_main.py");
        fs::copy_file(
            fs::path(ARDENTIS_SOURCE_DIR) / "tests" / "fixtures" / "cancel_at" / "main.py",
            service() / "main.py");
    }

    // Every entry, oldest first, as "category status message".
    std::vector<std::string> entries() {
        const CliRun logs = fleet({"list_logs"});
        EXPECT_EQ(logs.status, 0) << logs.err;
        std::vector<std::string> found;
        for (const auto& entry : nlohmann::json::parse(logs.out)) {
            found.insert(found.begin(), entry.at("category").get<std::string>() + " " +
                                            entry.at("status").get<std::string>() + " " +
                                            entry.at("message").get<std::string>());
        }
        return found;
    }
};

// Ctrl-C or a termination request at each point of a remediation: the tool's words and exit
// status say what the log says, and the start entry is closed by the cancelled run itself, not
// left for the next command to find.
TEST_F(CancelledCli, WordsStatusAndLogAgreeWhereverTheCancelComes) {
    const std::string started =
        "防火墙治理 info 开始执行，结果待确认。变更前：防火墙配置文件 域 关闭、专用 关闭、公用 关闭。";
    const std::string unstarted = "防火墙治理 error 执行中断：操作在开始前被取消，未做任何改动。";
    const std::string interrupted =
        "防火墙治理 error 执行中断：操作被取消，结果未确认，请重新检测。";
    const std::string succeeded = "防火墙治理 success Windows 防火墙已成功开启。";
    struct Case {
        const char* point;
        int signal_number;
        int status;
        const char* err;
        std::vector<std::string> logged;  // the entries the run added
    };
    const Case cases[] = {
        {"before_intent", SIGINT, 1, "已取消\n", {}},
        {"writing_intent", SIGTERM, 1, "已取消\n", {started, unstarted}},
        {"after_intent", SIGINT, 1, "已取消\n", {started, unstarted}},
        {"during_action", SIGTERM, 1, "已取消\n", {started, interrupted}},
        {"after_action", SIGINT, 0, "", {started, succeeded}},
        {"writing_outcome", SIGTERM, 0, "", {started, succeeded}},
        {"after_outcome", SIGINT, 0, "", {started, succeeded}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        const ScopedEnv data("ARDENTIS_DATA_DIR", (m_root / "data" / c.point).string());
        const fs::path mark = m_root / "marks" / c.point;
        fs::create_directories(mark);
        const ScopedEnv point("ARDENTIS_TEST_CANCEL_AT", c.point);
        const ScopedEnv mark_env("ARDENTIS_TEST_MARK", mark.string());
        const std::vector<std::string> before = entries();

        const CliRun run = interrupt_at_mark(m_root / "fleet" / "ardentis-cli", {"enable_firewall"},
                                             mark, c.signal_number);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.err, c.err);
        const bool succeeded_run = c.status == 0;
        if (succeeded_run) {
            EXPECT_EQ(nlohmann::json::parse(run.out).at("firewallEnabled"), true);
        } else {
            EXPECT_EQ(run.out, "");
        }

        std::vector<std::string> expected = before;
        expected.insert(expected.end(), c.logged.begin(), c.logged.end());
        EXPECT_EQ(entries(), expected);
        // The next command finds no start left open to close as interrupted.
        const CliRun state = fleet({"inspect_state"});
        ASSERT_EQ(state.status, 0) << state.err;
        EXPECT_EQ(nlohmann::json::parse(state.out).at("firewallEnabled"), succeeded_run);
        EXPECT_EQ(entries(), expected);
    }
}

// A step carried through although the cancel came during it is reported as done; nothing after
// it starts, not even the closing check.
TEST_F(CancelledCli, RemediateAllStopsAfterTheStepUnderWay) {
    const fs::path mark = m_root / "mark";
    fs::create_directories(mark);
    const ScopedEnv point("ARDENTIS_TEST_CANCEL_AT", "after_outcome");
    const ScopedEnv mark_env("ARDENTIS_TEST_MARK", mark.string());
    const CliRun run =
        interrupt_at_mark(m_root / "fleet" / "ardentis-cli", {"remediate-all"}, mark, SIGTERM);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "正在执行：远程端口整改\n已完成：远程端口整改\n已取消\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(outcomes(),
              (std::vector<std::string>{
                  "远程端口整改 success 已将远程桌面端口统一整改为 33899，并补齐放行规则。"}));
}

}  // namespace
}  // namespace ardentis
