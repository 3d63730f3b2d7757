// POSIX process creation for the service runner: run_captured spawns the child, drains its two
// streams and reaps it. Which program runs is interpreter_posix.cpp's to find.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include "runner/process.hpp"
#include "runner/run_deadline.hpp"

extern char** environ;

namespace ardentis::process {
namespace {

// Written by the signal handler, hence lock-free atomics only.
std::atomic<int> g_cancel_signal{0};
std::atomic<pid_t> g_active_group{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free);

extern "C" void forward_cancel(int signal_number) {
    const int saved_errno = errno;
    g_cancel_signal.store(signal_number);
    if (const pid_t group = g_active_group.load(); group > 0) {
        ::kill(-group, signal_number);
    }
    errno = saved_errno;
}

// The child's process group is the target of a forwarded signal exactly while this lives and
// the child has not been reaped.
class ActiveGroup {
  public:
    explicit ActiveGroup(pid_t group) {
        g_active_group.store(group);
        // A signal that came between the check before spawning and now found no group.
        if (const int pending = g_cancel_signal.load(); pending != 0) {
            ::kill(-group, pending);
        }
    }
    ActiveGroup(const ActiveGroup&) = delete;
    ActiveGroup& operator=(const ActiveGroup&) = delete;
    ~ActiveGroup() { release(); }
    void release() { g_active_group.store(0); }
};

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
    Child(Child&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)) {}
    Child& operator=(Child&&) = delete;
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

// The inherited environment with `changes` applied: a name that is set again loses its old entry.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const bool replaced =
            std::ranges::any_of(changes, [&](const auto& change) { return change.first == name; });
        if (!replaced) {
            entries.emplace_back(text);
        }
    }
    for (const auto& [name, value] : changes) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

int remaining_ms(const RunDeadline& deadline) {
    return static_cast<int>(deadline.remaining_ms(INT_MAX));
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnSetup {
  public:
    SpawnSetup() {
        m_attributes_ok = ::posix_spawnattr_init(&m_attributes) == 0;
        m_actions_ok = ::posix_spawn_file_actions_init(&m_actions) == 0;
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (m_attributes_ok) {
            ::posix_spawnattr_destroy(&m_attributes);
        }
        if (m_actions_ok) {
            ::posix_spawn_file_actions_destroy(&m_actions);
        }
    }

    // Fills in the child's set-up; returns 0 or the error number.
    int prepare(int null_device, int out, int err, const char* directory) {
        if (!m_attributes_ok || !m_actions_ok) {
            return ENOMEM;
        }
        sigset_t none;
        ::sigemptyset(&none);
        // Ignored dispositions survive exec; a script must not start with these ignored.
        sigset_t defaults;
        ::sigemptyset(&defaults);
        ::sigaddset(&defaults, SIGPIPE);
        ::sigaddset(&defaults, SIGCHLD);
        int error = 0;
        // Its own process group, so a bound can stop the script and everything it started.
        error = error ? error : ::posix_spawnattr_setpgroup(&m_attributes, 0);
        error = error ? error : ::posix_spawnattr_setsigmask(&m_attributes, &none);
        error = error ? error : ::posix_spawnattr_setsigdefault(&m_attributes, &defaults);
        error = error ? error
                      : ::posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETPGROUP |
                                                                      POSIX_SPAWN_SETSIGMASK |
                                                                      POSIX_SPAWN_SETSIGDEF);
        error = error ? error : ::posix_spawn_file_actions_adddup2(&m_actions, null_device, 0);
        error = error ? error : ::posix_spawn_file_actions_adddup2(&m_actions, out, 1);
        error = error ? error : ::posix_spawn_file_actions_adddup2(&m_actions, err, 2);
        error = error ? error : ::posix_spawn_file_actions_addchdir_np(&m_actions, directory);
        // Whatever else the back end has open (other commands' pipes included) stays here.
        error = error ? error : ::posix_spawn_file_actions_addclosefrom_np(&m_actions, 3);
        return error;
    }

    const posix_spawnattr_t* attributes() const { return &m_attributes; }
    const posix_spawn_file_actions_t* actions() const { return &m_actions; }

  private:
    posix_spawnattr_t m_attributes{};
    posix_spawn_file_actions_t m_actions{};
    bool m_attributes_ok = false;
    bool m_actions_ok = false;
};

Failure os_failure(FailureKind kind, int error) {
    return Failure{kind, describe_os_error(error)};
}

// A started child, leading its own process group, with our ends of its two output streams.
struct Started {
    Child child;
    UniqueFd out;
    UniqueFd err;
};

// Starts the child with standard input from the null device and both output streams on pipes;
// it inherits no other descriptor.
std::expected<Started, Failure> spawn(const SpawnRequest& request) {
    const std::string program = request.program.string();
    const std::string directory = request.working_directory.string();
    std::vector<char*> argv;
    argv.reserve(request.arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : request.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = environment_with(request.environment);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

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

    SpawnSetup setup;
    if (const int error = setup.prepare(null_device.get(), out->write.get(), err->write.get(),
                                        directory.c_str())) {
        return std::unexpected(os_failure(FailureKind::start_failed, error));
    }
    // glibc's posix_spawn hands a failure of the child's set-up or of exec (missing working
    // directory, no such program, bad format) back as its result, never as an exit code of a
    // child; and unlike fork it does not copy the back end's address space.
    pid_t pid = -1;
    if (const int error = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(),
                                        argv.data(), envp.data())) {
        return std::unexpected(os_failure(FailureKind::start_failed, error));
    }
    // Ours of the child's descriptors close on return, so that the pipes end with the child.
    return Started{Child(pid), std::move(out->read), std::move(err->read)};
}

// Reads both streams to their end at once, each held to `limit` bytes, within the deadline.
std::expected<void, Failure> drain(std::array<UniqueFd, 2> fds, Finished& finished,
                                   std::size_t limit, RunDeadline& deadline) {
    struct Stream {
        UniqueFd fd;
        std::string* sink;
    };
    std::array<Stream, 2> streams{Stream{std::move(fds[0]), &finished.standard_output},
                                  Stream{std::move(fds[1]), &finished.standard_error}};
    std::array<char, 65536> buffer{};
    while (streams[0].fd || streams[1].fd) {
        deadline.note_cancel();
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
            return std::unexpected(RunDeadline::expired());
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
            if (stream.sink->size() + static_cast<std::size_t>(n) > limit) {
                return std::unexpected(Failure{FailureKind::output_too_large, {}});
            }
            stream.sink->append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    return {};
}

// Waits for the child, whose streams are at their end but which may still be running (it
// closed them early), within the same deadline, and reaps it; its wait status.
std::expected<int, Failure> reap(Child& child, ActiveGroup& active, RunDeadline& deadline) {
    UniqueFd process_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    if (process_fd) {
        pollfd polled{process_fd.get(), POLLIN, 0};
        int ready = 0;
        do {
            deadline.note_cancel();
            ready = ::poll(&polled, 1, remaining_ms(deadline));
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            return std::unexpected(RunDeadline::expired());
        }
    } else {
        siginfo_t probe{};
        while (::waitid(P_PID, static_cast<id_t>(child.pid()), &probe,
                        WEXITED | WNOHANG | WNOWAIT) == 0 &&
               probe.si_pid == 0) {
            deadline.note_cancel();
            if (deadline.passed()) {
                return std::unexpected(RunDeadline::expired());
            }
            ::usleep(1000);
        }
    }
    int wait_status = 0;
    // The child has ended; once reaped, its process id may be given to someone else.
    active.release();
    if (!child.wait(wait_status)) {
        return std::unexpected(os_failure(FailureKind::wait_failed, errno));
    }
    return wait_status;
}

}  // namespace

std::string describe_os_error(int code) {
    return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

void cancel_on_interrupt() {
    struct sigaction action {};
    action.sa_handler = forward_cancel;
    ::sigemptyset(&action.sa_mask);
    // No SA_RESTART: the wait in run_captured must wake up and notice.
    action.sa_flags = 0;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool cancel_requested() {
    return g_cancel_signal.load() != 0;
}

std::expected<Finished, Failure> run_captured(const SpawnRequest& request, const Bounds& bounds) {
    if (cancel_requested()) {
        return std::unexpected(Failure{FailureKind::cancelled, {}});
    }
    RunDeadline deadline(bounds.timeout);
    auto started = spawn(request);
    if (!started) {
        return std::unexpected(started.error());
    }
    ActiveGroup active(started->child.pid());
    Finished finished;
    if (auto drained = drain({std::move(started->out), std::move(started->err)}, finished,
                             bounds.max_output_bytes, deadline);
        !drained) {
        return std::unexpected(drained.error());
    }
    const auto wait_status = reap(started->child, active, deadline);
    if (!wait_status) {
        return std::unexpected(wait_status.error());
    }
    finished.cancelled = cancel_requested();
    finished.exit_code = exit_code_of(*wait_status);
    if (WIFSIGNALED(*wait_status)) {
        finished.signal = WTERMSIG(*wait_status);
    }
    return finished;
}

Privilege current_privilege() {
    return ::geteuid() == 0 ? Privilege::elevated : Privilege::standard;
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> changeable_by_others(const std::filesystem::path& /*path*/) {
    return std::nullopt;
}

}  // namespace ardentis::process
