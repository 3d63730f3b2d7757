#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "runner/process.hpp"

namespace ardentis::process {
namespace {

using Clock = std::chrono::steady_clock;

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

  private:
    int m_fd = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
        return std::unexpected(errno);
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Owns a started child until it has been reaped; if anything goes wrong on the way (an early
// return, an exception), the child and its process group are killed and reaped, so no
// zombie and no orphaned script is ever left behind.
class Child {
  public:
    explicit Child(pid_t pid) : m_pid(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (m_pid > 0) {
            kill_and_reap();
        }
    }

    pid_t pid() const { return m_pid; }

    void kill_and_reap() {
        // The child leads its own process group, so this also reaches whatever it started.
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        int status = 0;
        wait(status);
    }

    // Blocks until the child has ended; false with errno set when waiting fails.
    bool wait(int& status) {
        while (::waitpid(m_pid, &status, 0) < 0) {
            if (errno != EINTR) {
                m_pid = -1;
                return false;
            }
        }
        m_pid = -1;
        return true;
    }

  private:
    pid_t m_pid;
};

int exit_code_of(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Marks every descriptor from 3 up as close-on-exec; only the status pipe, already marked,
// must survive until exec. Called in the child between fork and exec: async-signal-safe only.
void close_other_descriptors_on_exec(int keep) {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    // Older kernels: close outright around the status pipe.
    const long max = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
    for (int fd = 3; fd < max; ++fd) {
        if (fd != keep) {
            ::close(fd);
        }
    }
}

// Puts `fd` at `target` with close-on-exec cleared. Async-signal-safe.
bool move_to(int fd, int target) {
    if (fd == target) {
        return ::fcntl(fd, F_SETFD, 0) == 0;
    }
    return ::dup2(fd, target) == target;
}

[[noreturn]] void report_and_exit(int status_fd, int error) {
    [[maybe_unused]] auto written = ::write(status_fd, &error, sizeof error);
    ::_exit(127);
}

Failure os_failure(FailureKind kind, int error) {
    return Failure{kind, describe_os_error(error)};
}

}  // namespace

std::string describe_os_error(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::expected<Finished, Failure> run_captured(const SpawnRequest& request, const Bounds& bounds) {
    const Clock::time_point deadline = Clock::now() + bounds.timeout;

    // Everything the child needs is built before fork: between fork and exec it may only
    // make async-signal-safe calls.
    const std::string program = request.program.string();
    const std::string directory = request.working_directory.string();
    std::vector<char*> argv;
    argv.reserve(request.arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : request.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    UniqueFd null_device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_device) {
        return std::unexpected(os_failure(FailureKind::start_failed, errno));
    }
    auto out = make_pipe();
    if (!out) {
        return std::unexpected(os_failure(FailureKind::start_failed, out.error()));
    }
    auto err = make_pipe();
    if (!err) {
        return std::unexpected(os_failure(FailureKind::start_failed, err.error()));
    }
    // Reports an exec failure to the parent; closed by a successful exec.
    auto status = make_pipe();
    if (!status) {
        return std::unexpected(os_failure(FailureKind::start_failed, status.error()));
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        return std::unexpected(os_failure(FailureKind::start_failed, errno));
    }
    if (pid == 0) {
        const int status_fd = status->write.get();
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored dispositions survive exec; a script must not start with these ignored.
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGCHLD, SIG_DFL);
        ::setpgid(0, 0);
        if (!move_to(null_device.get(), STDIN_FILENO) ||
            !move_to(out->write.get(), STDOUT_FILENO) ||
            !move_to(err->write.get(), STDERR_FILENO)) {
            report_and_exit(status_fd, errno);
        }
        if (::chdir(directory.c_str()) != 0) {
            report_and_exit(status_fd, errno);
        }
        close_other_descriptors_on_exec(status_fd);
        ::execv(program.c_str(), argv.data());
        report_and_exit(status_fd, errno);
    }

    Child child(pid);
    // Set from both sides, so the group exists before either side relies on it.
    ::setpgid(pid, pid);
    null_device.reset();
    out->write.reset();
    err->write.reset();
    status->write.reset();

    int exec_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(status->read.get(), &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        int ignored = 0;
        child.wait(ignored);
        return std::unexpected(os_failure(FailureKind::start_failed, exec_error));
    }
    status->read.reset();

    Finished finished;
    struct Stream {
        UniqueFd fd;
        std::string* sink;
    };
    std::array<Stream, 2> streams{Stream{std::move(out->read), &finished.standard_output},
                                  Stream{std::move(err->read), &finished.standard_error}};
    std::array<char, 65536> buffer{};
    while (streams[0].fd || streams[1].fd) {
        std::array<pollfd, 2> polled{};
        std::array<Stream*, 2> owners{};
        nfds_t count = 0;
        for (Stream& stream : streams) {
            if (stream.fd) {
                polled[count] = pollfd{stream.fd.get(), POLLIN, 0};
                owners[count] = &stream;
                ++count;
            }
        }
        const int ready = ::poll(polled.data(), count, remaining_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(os_failure(FailureKind::wait_failed, errno));
        }
        if (ready == 0) {
            return std::unexpected(Failure{FailureKind::timed_out, {}});
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (polled[i].revents == 0) {
                continue;
            }
            Stream& stream = *owners[i];
            const ssize_t n = ::read(stream.fd.get(), buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) {
                    continue;
                }
                return std::unexpected(os_failure(FailureKind::wait_failed, errno));
            }
            if (n == 0) {
                stream.fd.reset();
                continue;
            }
            if (stream.sink->size() + static_cast<std::size_t>(n) > bounds.max_output_bytes) {
                return std::unexpected(Failure{FailureKind::output_too_large, {}});
            }
            stream.sink->append(buffer.data(), static_cast<std::size_t>(n));
        }
    }

    // Both streams are at their end; the child may still be running (it closed them early),
    // so the rest of the wait is held to the same deadline.
    UniqueFd process_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    if (process_fd) {
        pollfd polled{process_fd.get(), POLLIN, 0};
        int ready = 0;
        do {
            ready = ::poll(&polled, 1, remaining_ms(deadline));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            return std::unexpected(Failure{FailureKind::timed_out, {}});
        }
    } else {
        siginfo_t probe{};
        while (::waitid(P_PID, static_cast<id_t>(child.pid()), &probe,
                        WEXITED | WNOHANG | WNOWAIT) == 0 &&
               probe.si_pid == 0) {
            if (Clock::now() >= deadline) {
                return std::unexpected(Failure{FailureKind::timed_out, {}});
            }
            ::usleep(1000);
        }
    }
    int wait_status = 0;
    if (!child.wait(wait_status)) {
        return std::unexpected(os_failure(FailureKind::wait_failed, errno));
    }
    finished.exit_code = exit_code_of(wait_status);
    return finished;
}

std::optional<std::filesystem::path> find_program(
    std::string_view bare_name, const std::optional<std::filesystem::path>& executable_directory) {
    const auto runnable = [](const std::filesystem::path& candidate) {
        struct stat info {};
        return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
               ::access(candidate.c_str(), X_OK) == 0;
    };
    if (executable_directory && !executable_directory->empty()) {
        if (auto candidate = *executable_directory / bare_name; runnable(candidate)) {
            return candidate;
        }
    }
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return std::nullopt;
    }
    std::string_view entries(path);
    while (!entries.empty()) {
        const std::size_t colon = entries.find(':');
        const std::string_view entry = entries.substr(0, colon);
        entries = colon == std::string_view::npos ? std::string_view{} : entries.substr(colon + 1);
        // An empty or relative entry would mean the current directory, which is never searched.
        if (entry.empty() || entry.front() != '/') {
            continue;
        }
        if (auto candidate = std::filesystem::path(entry) / bare_name; runnable(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> current_directory() {
    std::error_code error;
    auto directory = std::filesystem::current_path(error);
    if (error) {
        return std::nullopt;
    }
    return directory;
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    return path;
}

}  // namespace ardentis::process
