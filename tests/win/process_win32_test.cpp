// The Win32 process layer, against a real child: the python.exe stand-in beside this program.

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runner/pipe_win32.hpp"
#include "runner/process.hpp"
#include "win_support.hpp"

namespace ardentis::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedCwd;
using testing::ScopedEnvW;
using testing::standin_interpreter;
using testing::utf8;
using testing::WinTempDir;

constexpr Bounds kGenerous{60s, 64 * 1024 * 1024};

std::expected<Finished, Failure> run_standin(const std::vector<std::string>& arguments,
                                             const fs::path& directory,
                                             const Bounds& bounds = kGenerous) {
    return run_captured({standin_interpreter(), arguments, directory, {}}, bounds);
}

// Accepts either outcome, so an assertion can print it before knowing which one it got. error()
// may be read only when there is no value, hence the early return.
std::string describe(const std::expected<Finished, Failure>& run) {
    if (run) {
        return "exit " + std::to_string(run->exit_code) + ", stderr: " + run->standard_error;
    }
    return "failure " + std::to_string(static_cast<int>(run.error().kind)) + ": " +
           run.error().description;
}

TEST(ProcessWin32, ArgumentsAndWorkingDirectoryArriveWhole) {
    // Each one is a way a naive command line splits or mangles an argument.
    const std::vector<std::string> awkward = {
        "plain",
        "two words",
        "",
        "\"quoted\"",
        "in\"side",
        "trailing\\",
        "trailing blank\\",
        "C:\\dir with blank\\",
        "back\\\\\"slash-quote",
        "\\\\server\\share",
        "tab\there",
        "new\nline",
        "中文 参数",
        "  ",
        "\\\"",
    };
    WinTempDir directory;
    // The script path has a blank of its own, so quoting is tested from the first argument on, and
    // the comparison below covers script and command too.
    std::vector<std::string> arguments = {"C:\\some path\\main.py", "echo"};
    arguments.insert(arguments.end(), awkward.begin(), awkward.end());

    auto run = run_standin(arguments, directory.path());
    ASSERT_TRUE(run && run->exit_code == 0) << describe(run);
    const auto reply = nlohmann::json::parse(run->standard_output);
    EXPECT_EQ(reply["args"].get<std::vector<std::string>>(), arguments);
    const auto cwd = reply["cwd"].get<std::string>();
    // Goes through u8string because a path built from a plain char string is decoded in the active
    // code page on Windows, which would garble a non-ASCII directory.
    EXPECT_EQ(fs::path(std::u8string(cwd.begin(), cwd.end())), directory.path());
}

TEST(ProcessWin32, ExitCodeIsReadInFull) {
    WinTempDir directory;
    // 256 cut to eight bits would read as 0, and the last two have the top bit set. Casting back
    // to unsigned compares all 32 bits whatever the sign of exit_code.
    for (const std::uint32_t code : {0u, 1u, 255u, 256u, 0xC0000005u, 0xFFFFFFFFu}) {
        auto run = run_standin({"main.py", "exit", std::to_string(code)}, directory.path());
        ASSERT_TRUE(run) << describe(run);
        EXPECT_EQ(static_cast<std::uint32_t>(run->exit_code), code);
    }
}

TEST(ProcessWin32, StreamsAreCapturedByteForByte) {
    WinTempDir directory;
    auto run =
        run_standin({"main.py", "exit", "3", "out \\xff\\xfe\r\n", "\\x80 err"}, directory.path());
    ASSERT_TRUE(run) << describe(run);
    // A non-zero exit is still a finished run, not a Failure, and its output is kept.
    EXPECT_EQ(run->exit_code, 3);
    EXPECT_EQ(run->standard_output, "out \xff\xfe\r\n");
    EXPECT_EQ(run->standard_error, "\x80 err");
}

TEST(ProcessWin32, LargeOutputOnBothStreamsDoesNotStall) {
    // Far more than a pipe buffer on each stream, written alternately: reading one stream to
    // its end before the other would deadlock.
    constexpr std::size_t kBytes = 2 * 1024 * 1024;
    WinTempDir directory;
    auto run = run_standin({"main.py", "flood", std::to_string(kBytes)}, directory.path());
    ASSERT_TRUE(run && run->exit_code == 0) << describe(run);
    EXPECT_EQ(run->standard_output.size(), kBytes + 2);
    EXPECT_EQ(run->standard_error, std::string(kBytes, 'e'));
}

TEST(ProcessWin32, OutputPastTheBoundFails) {
    WinTempDir directory;
    // Each stream carries 16 times the 65536 bound, and 60 seconds is ample, so size is the limit
    // that gets hit.
    auto run = run_standin({"main.py", "flood", "1048576"}, directory.path(), {60s, 65536});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind, FailureKind::output_too_large);
}

TEST(ProcessWin32, TimeoutEndsTheWholeTree) {
    WinTempDir directory;
    const fs::path pid_file = directory / "grandchild.pid";
    const auto started = std::chrono::steady_clock::now();
    // The grandchild holds the output pipes open: only killing it too ends the run.
    auto run =
        run_standin({"main.py", "tree", "120000", utf8(pid_file)}, directory.path(), {2s, 65536});
    ASSERT_FALSE(run) << describe(run);
    EXPECT_EQ(run.error().kind, FailureKind::timed_out);
    // 60 seconds lies between the 2 second bound and the 120 second sleep, so a run that merely
    // waited for the sleepers would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);

    std::ifstream in(pid_file);
    DWORD pid = 0;
    ASSERT_TRUE(in >> pid) << "the child did not start its grandchild";
    HANDLE grandchild = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    // A null handle is taken to mean that the grandchild has already gone.
    if (grandchild != nullptr) {
        // Termination may complete a little after the run returns, hence the wait. Even 60 seconds
        // of run plus these 10 stay short of the 120 second sleep, so a survivor cannot pass by
        // ending on its own.
        EXPECT_EQ(::WaitForSingleObject(grandchild, 10'000), WAIT_OBJECT_0)
            << "the grandchild outlived the bound";
        ::CloseHandle(grandchild);
    }
}

TEST(ProcessWin32, ChildGetsNullInputAndNoOtherHandle) {
    WinTempDir directory;
    // An inheritable handle of our own that a plain bInheritHandles=TRUE would pass on.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Manual reset and initially unsignalled: once set, it stays set until it is looked at after
    // the run.
    HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // Handle values are meaningful only within a process, unless inherited, in which case the
    // child sees the same number.
    const auto number = std::to_string(reinterpret_cast<std::uintptr_t>(event));

    auto run = run_standin({"main.py", "inspect", number}, directory.path());
    // Signalled only if the child could reach our event through an inherited handle. (The same
    // number may name some object of the child's own, so merely testing it would not do.)
    const DWORD signalled = ::WaitForSingleObject(event, 0);
    ::CloseHandle(event);
    // Checked only after the event is closed, because a failed ASSERT returns from the test at
    // once.
    ASSERT_TRUE(run && run->exit_code == 0) << describe(run);
    EXPECT_EQ(nlohmann::json::parse(run->standard_output)["stdinBytes"], 0);
    EXPECT_EQ(signalled, WAIT_TIMEOUT) << "the child inherited a handle it was not given";
}

TEST(ProcessWin32, StartFailuresCarryTheErrorNumber) {
    // Wine's message texts differ from Windows', so only the numbers are compared.
    WinTempDir directory;
    struct Case {
        const char* name;
        fs::path program;
        fs::path working_directory;
        const char* error_number;
    };
    // Each row spoils one path and keeps the other good, so the number identifies the cause: 267
    // is ERROR_DIRECTORY, 2 is ERROR_FILE_NOT_FOUND.
    const Case cases[] = {
        {"missing working directory", standin_interpreter(), directory / "missing",
         "(os error 267)"},
        {"missing program", directory / "python.exe", directory.path(), "(os error 2)"},
    };
    for (const Case& c : cases) {
        auto run =
            run_captured({c.program, {"main.py", "echo"}, c.working_directory, {}}, kGenerous);
        ASSERT_FALSE(run) << c.name;
        EXPECT_EQ(run.error().kind, FailureKind::start_failed) << c.name;
        EXPECT_TRUE(run.error().description.ends_with(c.error_number))
            << c.name << ": " << run.error().description;
    }
}

TEST(ProcessWin32, EveryHandleIsReleasedOnEveryPath) {
    WinTempDir directory;
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        fs::path working_directory;
        Bounds bounds;
    };
    // One row for each way out: success, non-zero exit, time bound, size bound and a failed start.
    // The sleeper writes nothing before its 60 seconds are up, so only the 500 ms bound can end
    // it.
    const Case cases[] = {
        {"answered", {"main.py", "echo"}, directory.path(), kGenerous},
        {"failed", {"main.py", "exit", "1", "out", "err"}, directory.path(), kGenerous},
        {"timed out", {"main.py", "sleep", "60000"}, directory.path(), {500ms, 65536}},
        {"too much output", {"main.py", "flood", "1048576"}, directory.path(), {60s, 65536}},
        {"not started", {"main.py", "echo"}, directory / "missing", kGenerous},
    };
    // Whatever the system sets up on a first run stays for the process's life; not a leak.
    ASSERT_TRUE(run_standin({"main.py", "echo"}, directory.path()));
    for (const Case& c : cases) {
        DWORD before = 0;
        DWORD after = 0;
        ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &before));
        (void)run_standin(c.arguments, c.working_directory, c.bounds);
        // The discarded result is destroyed before this count, so nothing it owned is included.
        ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &after));
        EXPECT_EQ(after, before) << c.name;
    }
}

// A pipe held under a name, as another local user would create it first (default security).
HANDLE squat(const std::wstring& name) {
    // With a limit of one instance, nobody else can create a pipe of this name while the handle is
    // open. Returns INVALID_HANDLE_VALUE on failure; the caller closes the handle.
    return ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                              4096, 4096, 0, nullptr);
}

TEST(ProcessWin32, PipeNamesAreRandom) {
    const std::wstring prefix = L"\\\\.\\pipe\\ardentis-runner-";
    const std::wstring first = random_pipe_name();
    const std::wstring second = random_pipe_name();
    EXPECT_NE(first, second);
    for (const std::wstring& name : {first, second}) {
        ASSERT_TRUE(name.starts_with(prefix)) << utf8(name);
        // The ASSERT above guarantees the prefix, so substr cannot start past the end.
        const std::wstring digits = name.substr(prefix.size());
        EXPECT_EQ(digits.size(), 32u);
        EXPECT_EQ(digits.find_first_not_of(L"0123456789abcdef"), std::wstring::npos);
    }
}

TEST(ProcessWin32, APipeNameSomeoneHoldsIsPassedOver) {
    const std::wstring taken = random_pipe_name();
    const std::wstring free = random_pipe_name();
    // Must stay open through both halves of the test, because the name becomes free when the
    // handle closes.
    const HANDLE held = squat(taken);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::vector<std::wstring> offered;
    // The callback supplies the names: the taken one first, the free one on any later call,
    // recording each offer.
    auto pipe = make_output_pipe([&] {
        offered.push_back(offered.empty() ? taken : free);
        return offered.back();
    });
    ASSERT_TRUE(pipe) << pipe.error();
    // Exactly two offers: a refused name leads to a fresh request, and success ends the asking.
    EXPECT_EQ(offered, (std::vector<std::wstring>{taken, free}));

    // Only ever taken names: a few tries, then the system's reason.
    int tries = 0;
    auto none = make_output_pipe([&] {
        ++tries;
        return taken;
    });
    ASSERT_FALSE(none);
    // Windows refuses a first instance of a name in use as access denied; Wine as busy.
    EXPECT_TRUE(none.error() == ERROR_ACCESS_DENIED || none.error() == ERROR_PIPE_BUSY)
        << none.error();
    EXPECT_GT(tries, 1);
    // The callback would go on offering the same name for ever, so the limit on tries has to come
    // from make_output_pipe.
    EXPECT_LT(tries, 100);
    ::CloseHandle(held);
}

TEST(ProcessWin32, OnlyThisAccountMayOpenThePipe) {
    auto pipe = make_output_pipe();
    ASSERT_TRUE(pipe) << pipe.error();
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The DACL returned points into the descriptor, so the descriptor is freed only after the last
    // look at the entry.
    ASSERT_EQ(::GetSecurityInfo(pipe->ours.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    // A null DACL would grant everyone full access, so it is ruled out before the entries are
    // counted.
    ASSERT_NE(dacl, nullptr);
    // Accounts that match no entry are refused, so a single allow entry for this user shuts the
    // others out.
    ASSERT_EQ(dacl->AceCount, 1u);
    void* entry = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &entry));
    ASSERT_EQ(static_cast<ACE_HEADER*>(entry)->AceType, ACCESS_ALLOWED_ACE_TYPE);
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    // The system writes the TOKEN_USER and then the SID it points to into the same buffer, so
    // there must be room for both.
    std::array<std::byte, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user{};
    DWORD size = 0;
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(),
                                      static_cast<DWORD>(user.size()), &size));
    ::CloseHandle(token);
    // SidStart is the first part of the SID stored inside the entry itself, so its address serves
    // as the SID pointer.
    EXPECT_TRUE(::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart,
                           reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
    ::LocalFree(descriptor);
}

TEST(ProcessWin32, PipesUnderTheOldPredictableNamesStopNothing) {
    // The names this process would once have used, held by someone else beforehand.
    std::vector<HANDLE> held;
    for (unsigned serial = 0; serial < 8; ++serial) {
        // For process id 4242 the names run from ardentis-runner-4242-0 to ardentis-runner-4242-7.
        const std::wstring name = L"\\\\.\\pipe\\ardentis-runner-" +
                                  std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(serial);
        if (const HANDLE pipe = squat(name); pipe != INVALID_HANDLE_VALUE) {
            held.push_back(pipe);
        }
    }
    WinTempDir dir;
    auto run = run_standin({"main.py", "exit", "0", "fine"}, dir.path());
    ASSERT_TRUE(run) << describe(run);
    EXPECT_EQ(run->standard_output, "fine");
    for (const HANDLE pipe : held) {
        ::CloseHandle(pipe);
    }
}

TEST(ProcessWin32, DescribesOsErrorsWithTheirNumber) {
    const std::string text = describe_os_error(ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
    // Being longer than the suffix alone shows that some message text precedes the number.
    EXPECT_GT(text.size(), std::string(" (os error 2)").size()) << text;
    // System message texts usually end in a line break, which must not reach a one-line
    // description.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
}

TEST(ProcessWin32, FindsProgramBesideTheExecutableThenOnPath) {
    WinTempDir root;
    const fs::path beside = root / "app";
    const fs::path first = root / "first on path";
    const fs::path second = root / "second";
    const fs::path current = root / "current";
    for (const fs::path& d : {beside, first, second, current}) {
        fs::create_directories(d);
    }
    fs::copy_file(standin_interpreter(), second / "python.exe");
    fs::copy_file(standin_interpreter(), current / "python.exe");
    fs::create_directory(first / "python.exe");  // a directory is no program
    // The current directory now holds a real python.exe, so a search that wrongly looked there
    // would find it and fail the comparisons.
    ScopedCwd cwd(current);

    // In order: a directory that holds only a folder named python.exe, an empty entry, two
    // relative entries, then the right directory in quotes. The search has to pass over the first
    // four and strip the quotes.
    const std::wstring path = first.native() + L";;.;current;\"" + second.native() + L"\"";
    {
        ScopedEnvW env(L"PATH", path);
        EXPECT_EQ(find_program("python", beside), second / "python.exe");
        fs::copy_file(standin_interpreter(), beside / "python.exe");
        EXPECT_EQ(find_program("python", beside), beside / "python.exe");
        // Without a directory to look beside, the copy just placed there is ignored and PATH
        // decides.
        EXPECT_EQ(find_program("python", std::nullopt), second / "python.exe");
    }
    {
        // Neither the current directory nor a relative PATH entry naming it is searched.
        ScopedEnvW env(L"PATH", L".;current;" + first.native());
        // "elsewhere" was never created and the one absolute entry holds only the folder, so
        // nothing is left to find.
        EXPECT_EQ(find_program("python", root / "elsewhere"), std::nullopt);
    }
}

TEST(ProcessWin32, ReadsExecutablePath) {
    const auto self = executable_path();
    ASSERT_TRUE(self);
    EXPECT_EQ(self->filename(), L"process_win32_test.exe");
    EXPECT_EQ(self->parent_path(), standin_interpreter().parent_path());
}

}  // namespace
}  // namespace ardentis::process
