// Peak memory and time of reading hostile answers of the service script (64 MiB, the runner's
// output bound) with the bounded reader. Each document is read in a child process of its own,
// so each peak is its own; the figure is the peak growth over the document itself.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "records/bounded_json.hpp"

namespace {

constexpr std::size_t kSize = 64u << 20;

long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string repeat_to_size(std::string_view head, std::string_view unit, std::string_view tail) {
    // Reserved whole: a growing string would leave a peak of twice the document before the
    // read even starts, hiding what the read costs.
    std::string out;
    out.reserve(kSize);
    out.append(head);
    while (out.size() + unit.size() + tail.size() <= kSize) {
        out.append(unit);
    }
    out.append(tail);
    return out;
}

struct Document {
    const char* name;
    std::function<std::string()> make;
};

void measure(const Document& document) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string text = document.make();
        const long before = peak_kib();
        const auto started = std::chrono::steady_clock::now();
        auto result = ardentis::parse_json(text);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count();
        const long grown_kib = peak_kib() - before;
        std::printf("%-34s %8.1f MiB  %9.1f ms  peak +%7.1f MiB (%.2f x input)  %s\n",
                    document.name, static_cast<double>(text.size()) / (1 << 20), ms,
                    static_cast<double>(grown_kib) / 1024,
                    static_cast<double>(grown_kib) * 1024 / static_cast<double>(text.size()),
                    result ? "accepted" : result.error().substr(0, 48).c_str());
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace

int main() {
    const std::string log =
        R"({"id":"e","timestamp":"2026-01-02T03:04:05.678Z","category":"防火墙治理",)"
        R"("status":"success","message":"Windows 防火墙已成功开启。"},)";
    const Document documents[] = {
        {"64 MiB of '['", [] { return std::string(kSize, '['); }},
        {"nested arrays in an unknown key",
         [] { return repeat_to_size(R"({"x":[)", "[[[[[[]]]]]],", "[]]}"); }},
        {"flat array of zeros (value budget)", [] { return repeat_to_size("[", "0,", "0]"); }},
        {"flat array of empty objects", [] { return repeat_to_size("[", "{},", "{}]"); }},
        {"one 64 MiB string", [] { return repeat_to_size("\"", "x", "\""); }},
        {"state with 500 log entries",
         [&] {
             std::string logs;
             for (int i = 0; i < 500; ++i) {
                 logs += log;
             }
             logs.pop_back();
             return R"({"terminalName":"PC","remoteDesktopPort":3389,)"
                    R"("targetRemoteDesktopPort":33899,"remoteDesktopRuleReady":true,)"
                    R"("firewallEnabled":true,"dangerousPorts":[],"softwares":[],"logs":[)" +
                    logs + R"(],"lastScanAt":"t"})";
         }},
        {"NUL after a valid value",
         [] { return std::string("{}\0", 3) + std::string(kSize - 3, 'g'); }},
    };
    std::printf("bounded reader, limits: depth 64, 200000 values\n");
    for (const Document& document : documents) {
        measure(document);
    }
    return 0;
}
