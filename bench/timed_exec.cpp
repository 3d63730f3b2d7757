// Stands in for the interpreter on the desktop program's PATH during the latency benchmark: runs
// the real interpreter with the same arguments and appends how long it ran, in milliseconds, and
// when it started and ended by the wall clock, to a file, so the script's own time can be taken
// off each command's total.

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

extern char** environ;

namespace {

double now_ms(clockid_t clock) {
    timespec at{};
    clock_gettime(clock, &at);
    return static_cast<double>(at.tv_sec) * 1e3 + static_cast<double>(at.tv_nsec) / 1e6;
}

}  // namespace

int main(int, char** argv) {
    const char* interpreter = std::getenv("ARDENTIS_BENCH_PYTHON");
    const char* times = std::getenv("ARDENTIS_BENCH_TIMES");
    if (interpreter == nullptr || times == nullptr) {
        std::fputs("timed_exec: set ARDENTIS_BENCH_PYTHON and ARDENTIS_BENCH_TIMES\n", stderr);
        return 127;
    }
    argv[0] = const_cast<char*>(interpreter);

    // Wall-clock times as well, to place the run between the page's click and its answer.
    const double started_wall = now_ms(CLOCK_REALTIME);
    const double started = now_ms(CLOCK_MONOTONIC);
    pid_t child = 0;
    if (posix_spawn(&child, interpreter, nullptr, nullptr, argv, environ) != 0) {
        std::perror("timed_exec");
        return 127;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const double ran = now_ms(CLOCK_MONOTONIC) - started;

    if (std::FILE* out = std::fopen(times, "a"); out != nullptr) {
        std::fprintf(out, "%.3f %.3f %.3f\n", ran, started_wall, started_wall + ran);
        std::fclose(out);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
