// Prints timings of the command spine; never fails on a figure. Build with the release preset
// for figures worth quoting (bench/run.sh does): the dev preset adds the sanitizers' cost.
//
//   ardentis-bench [PATH_TO_ARDENTIS_CLI]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "records/records.hpp"
#include "runner/process.hpp"
#include "runner/runner.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ardentis::process::run_captured;

// Used as the target of the `python` link, as the program of the direct runs and in the printed
// heading, so a change here moves both sides of the comparison together.
constexpr const char* kInterpreter = "/usr/bin/python3";

// Prints a baseline-sized state, as the service script does for inspect_state.
constexpr std::string_view kServiceScript = R"(import json, sys
ports = [[445, "SMB"], [139, "NetBIOS"], [135, "RPC"], [23, "Telnet"], [1433, "SQL Server"],
         [3306, "MySQL"], [3389, "远程桌面"]]
print(json.dumps({
    "terminalName": "BENCH-PC", "remoteDesktopPort": 3389, "targetRemoteDesktopPort": 33899,
    "remoteDesktopRuleReady": False, "firewallEnabled": False,
    "dangerousPorts": [{"port": p, "blocked": False, "risk": r + " 风险"} for p, r in ports],
    "softwares": [{"name": "huorong", "label": "火绒安全软件", "installed": False,
                   "source": "https://www.huorong.cn/", "lastActionAt": None},
                  {"name": "360", "label": "360 安全卫士", "installed": False,
                   "source": "https://www.360.cn/", "lastActionAt": None}],
    "logs": [{"id": "log-%d" % i, "timestamp": "2026-01-01T00:00:00.000Z", "category": "初始化",
              "status": "info", "message": "基线已加载"} for i in range(5)],
    "lastScanAt": "2026-01-01T00:00:00.000Z",
    "compliance": {"remote": {"met": False, "portMet": False}, "firewall": {"met": False},
                   "ports": {"met": False},
                   "software": {"huorong": {"met": False}, "360": {"met": False}}}},
   ensure_ascii=False))
)";

// All three figures are in milliseconds and come from one set of samples. The median is what
// `compare` divides for its ratio, since a few stalled runs shift it less than they shift the
// mean.
struct Stats {
    double median_ms;
    double mean_ms;
    double min_ms;
};

// Takes its own copy, so sorting leaves the caller's samples in run order. `samples` must not be
// empty, because the median and the minimum are read by index. With 41 samples the median is
// element 20, with 20 sorted before it and 20 after; an even count would give the upper of the two
// middle values.
Stats stats(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples) {
        sum += s;
    }
    return {samples[samples.size() / 2], sum / static_cast<double>(samples.size()), samples[0]};
}

// CPU time (user + system) of all reaped children so far: unlike wall time, it is not
// stretched by other work on a loaded machine.
double children_cpu_ms() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval& t) {
        // Seconds and microseconds are both brought to milliseconds: 1 s and 250000 µs give 1000 +
        // 250 = 1250.
        return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void print(const char* what, const Stats& s) {
    std::printf("  %-44s median %8.2f ms   mean %8.2f ms   min %8.2f ms\n", what, s.median_ms,
                s.mean_ms, s.min_ms);
}

// Builds a throwaway folder holding the script, a `python` link and a copy of the CLI, then times
// the same command through the CLI and straight through the interpreter. The two differ only by
// the CLI's own work, so subtracting their figures gives its cost. PATH is changed for the whole
// process meanwhile and put back before the results are printed.
void bench_cli_round_trip(const fs::path& cli) {
    // The process id keeps benchmarks running at the same time in separate folders.
    const fs::path root =
        fs::temp_directory_path() / ("ardentis-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "python_service");
    fs::create_directories(root / "interpreter");
    // The temporary stream closes at the end of this statement, so the script is completely on
    // disk before the first run reads it.
    std::ofstream(root / "python_service" / "main.py") << kServiceScript;
    // The one interpreter both sides run, named outright: PATH may hold a slow shim.
    fs::create_symlink(kInterpreter, root / "interpreter" / "python");
    // Copied into a string because the pointer from `getenv` may no longer be valid once `setenv`
    // replaces the variable.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (root / "interpreter").c_str(), 1);

    const ardentis::process::Bounds bounds{std::chrono::minutes(1), 64 << 20};
    // The CLI finds the script only beside itself, so it runs from a copy placed in `root`.
    fs::copy_file(cli, root / "ardentis-cli");
    const ardentis::process::SpawnRequest through_cli{
        root / "ardentis-cli", {"inspect_state"}, root, {}};
    // Started as the CLI starts it (no byte-code folder on Linux), so the difference is what the
    // CLI itself adds, not what the interpreter's options cost.
    ardentis::process::SpawnRequest direct{kInterpreter, {}, root, {}};
    direct.arguments.assign(ardentis::kInterpreterOptions.begin(),
                            ardentis::kInterpreterOptions.end());
    // The order matters: the interpreter takes its own options only before the script path, and
    // what follows the path goes to the script as its arguments.
    direct.arguments.push_back((root / "python_service" / "main.py").string());
    direct.arguments.emplace_back("inspect_state");

    // The cost of one run. A negative `wall_ms` marks a run that failed, which no real measurement
    // can give.
    struct Sample {
        double wall_ms;
        double cpu_ms;
    };
    const auto once = [&](const ardentis::process::SpawnRequest& request) {
        // The children's CPU time is a running total, so one run's share is the difference between
        // two readings. This works only while runs follow one another; a second child reaped in
        // between would be counted too.
        const double cpu_start = children_cpu_ms();
        const auto start = Clock::now();
        auto run = run_captured(request, bounds);
        // Taken before the result is examined, so checking and error printing are not timed.
        // Braced initialisers are evaluated left to right, so the wall clock is read before the
        // CPU total is queried.
        const Sample took{ms_since(start), children_cpu_ms() - cpu_start};
        if (!run || run->exit_code != 0) {
            std::fprintf(stderr, "run failed: %s%s\n", run ? run->standard_error.c_str() : "",
                         run ? "" : run.error().description.c_str());
            return Sample{-1.0, -1.0};
        }
        return took;
    };

    // These runs fill the file caches and their samples are dropped. A failure here only prints
    // its message; the measured loop decides whether figures appear.
    constexpr int kWarmUp = 3;
    constexpr int kRuns = 41;
    for (int i = 0; i < kWarmUp; ++i) {
        once(through_cli);
        once(direct);
    }
    std::vector<double> cli_ms;
    std::vector<double> direct_ms;
    std::vector<double> cli_cpu_ms;
    std::vector<double> direct_cpu_ms;
    std::vector<double> true_ms;
    std::vector<double> true_cpu_ms;
    const ardentis::process::SpawnRequest start_only{"/bin/true", {}, root, {}};
    bool failed = false;
    // Interleaved, so drift in the machine's load touches both sides alike.
    for (int i = 0; i < kRuns && !failed; ++i) {
        const Sample a = once(through_cli);
        const Sample b = once(direct);
        // A failure on either side ends the loop after this round, and the early return below
        // keeps its -1 samples out of the comparison.
        failed = a.wall_ms < 0 || b.wall_ms < 0;
        cli_ms.push_back(a.wall_ms);
        direct_ms.push_back(b.wall_ms);
        cli_cpu_ms.push_back(a.cpu_ms);
        direct_cpu_ms.push_back(b.cpu_ms);
        const Sample c = once(start_only);
        true_ms.push_back(c.wall_ms);
        true_cpu_ms.push_back(c.cpu_ms);
    }
    ::setenv("PATH", old_path.c_str(), 1);
    // Removed before `failed` is looked at, so the folder goes away whether or not there are
    // figures to print.
    fs::remove_all(root);
    if (failed) {
        std::printf("inspect_state round trip: a run failed, no figures\n");
        return;
    }
    std::printf(
        "inspect_state round trip (%d runs each, interpreter %s %s, as the CLI starts it):\n",
        kRuns, kInterpreter, ardentis::interpreter_options_text().c_str());
    // Works on summaries, not on paired runs: medians of 22.0 and 20.5 ms print as 1.50 ms added
    // and a ratio of 1.073.
    const auto compare = [](const char* kind, const Stats& c, const Stats& d) {
        std::printf(" %s\n", kind);
        print("ardentis-cli inspect_state", c);
        print("interpreter running the same script", d);
        std::printf(
            "  added by the CLI: median %.2f ms, mean %.2f ms (target: at most 2 ms); "
            "ratio of medians %.3f\n",
            c.median_ms - d.median_ms, c.mean_ms - d.mean_ms, c.median_ms / d.median_ms);
    };
    compare("wall time:", stats(cli_ms), stats(direct_ms));
    compare("CPU time of the started processes (user + system):", stats(cli_cpu_ms),
            stats(direct_cpu_ms));
    // The CLI is one more process than the interpreter alone; what starting any process
    // costs on this machine is the floor of what it can add.
    std::printf(" starting a process that does nothing (/bin/true), for scale:\n");
    print("wall time", stats(true_ms));
    print("CPU time", stats(true_cpu_ms));
}

// Times writing, parsing and reading one large record within this process, each as its own step,
// so a slowdown can be placed in the right one. Reading text into a record costs the parse and
// read figures together.
void bench_records() {
    ardentis::SecurityState state;
    state.terminalName = "BENCH-PC";
    state.remoteDesktopPort = 3389;
    state.targetRemoteDesktopPort = 33899;
    state.lastScanAt = "2026-01-01T00:00:00.000Z";
    for (std::uint16_t port : {445, 139, 135, 23, 1433, 3306, 3389}) {
        state.dangerousPorts.push_back({port, false, "高危端口风险说明"});
    }
    state.softwares.push_back({"huorong", "火绒安全软件", false, "https://www.huorong.cn/", {}});
    for (int i = 0; i < 10000; ++i) {
        state.logs.push_back({"log-" + std::to_string(i), "2026-01-01T00:00:00.000Z", "端口封禁",
                              "success",
                              "已封禁 7 个高危端口：445, 139, 135, 23, 1433, 3306, 3389"});
    }

    constexpr int kRuns = 21;
    std::vector<double> write_ms;
    std::vector<double> parse_ms;
    std::vector<double> read_ms;
    std::size_t bytes = 0;
    // Stays true only if every run reads back an equal record; one mismatch or failed read turns
    // it false for good.
    bool round_trip = true;
    for (int i = 0; i < kRuns; ++i) {
        auto start = Clock::now();
        const std::string text = ardentis::write_security_state(state);
        write_ms.push_back(ms_since(start));
        bytes = text.size();

        start = Clock::now();
        const nlohmann::json value = nlohmann::json::parse(text);
        parse_ms.push_back(ms_since(start));

        start = Clock::now();
        auto read = ardentis::read_security_state(value);
        read_ms.push_back(ms_since(start));
        // Compared after the read time is stored, so the comparison costs no measured time. `read`
        // is tested first, so a failed read is never dereferenced.
        round_trip = round_trip && read && *read == state;
    }
    std::printf("SecurityState with %zu log entries (%zu bytes of JSON, %d runs):\n",
                state.logs.size(), bytes, kRuns);
    print("write_security_state", stats(write_ms));
    print("parse JSON text (nlohmann)", stats(parse_ms));
    print("read_security_state", stats(read_ms));
    std::printf("  round trip gives an equal record: %s\n", round_trip ? "yes" : "NO");
}

}  // namespace

int main(int argc, char** argv) {
    // The path is not checked here; if it names no file, the copy in `bench_cli_round_trip`
    // throws.
    const fs::path cli = argc > 1 ? fs::path(argv[1]) : fs::path(ARDENTIS_CLI_PATH);
    std::printf("build: %s\n", ARDENTIS_BUILD_TYPE);
    bench_records();
    bench_cli_round_trip(cli);
    return 0;
}
