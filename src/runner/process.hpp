#pragma once

// Process creation for the service runner: one platform-neutral interface, implemented by
// process_posix.cpp on Linux and process_win32.cpp on Windows (CMake picks the file); the
// search for programs and the interpreter (find_program, find_python) by interpreter_posix.cpp
// and interpreter_win32.cpp.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ardentis::process {

struct SpawnRequest {
    // Full path of the program, as returned by find_program.
    std::filesystem::path program;
    // The arguments after the program itself, as UTF-8; each reaches the child as one whole
    // argument (Windows quotes them by the MSVCRT rules).
    std::vector<std::string> arguments;
    std::filesystem::path working_directory;
    // Set in the child's environment on top of the inherited one (a name already there is
    // replaced). Names and values in UTF-8.
    std::vector<std::pair<std::string, std::string>> environment;
};

// Bounds on one run. Past either one, the child and everything it started are killed.
struct Bounds {
    std::chrono::milliseconds timeout;
    // Per stream: standard output and standard error are each held to this many bytes.
    std::size_t max_output_bytes;
};

struct Finished {
    // Non-zero for a child ended by a signal (POSIX) or a crash code (Windows).
    int exit_code = 0;
    // POSIX: the signal that ended the child, if one did (exit_code is then 128 + it).
    std::optional<int> signal;
    std::string standard_output;
    std::string standard_error;
    // A cancel came while the child ran, and the child ended by itself within the grace:
    // what it answered is what it did (a remediation it carried through, or its logged stop).
    bool cancelled = false;
};

enum class FailureKind {
    start_failed,      // could not be created or started (exec failure, missing working dir)
    wait_failed,       // started, but reading its output or waiting for it failed
    timed_out,         // Bounds::timeout passed
    output_too_large,  // a stream passed Bounds::max_output_bytes
    cancelled,         // cancel_on_interrupt's signal or event came
};

struct Failure {
    FailureKind kind;
    // For start_failed and wait_failed: "{system message} (os error {n})".
    std::string description;
};

// Runs the program with standard input from the null device and both output streams captured
// through pipes drained at the same time, and waits for it to end. The child inherits the
// environment and no other handle or descriptor, and shows no window (Windows:
// CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT). Everything is released on every path.
std::expected<Finished, Failure> run_captured(const SpawnRequest& request, const Bounds& bounds);

// Searches for a program by its bare name, the way the platform's process creation does
// without ever looking in the current directory: first `executable_directory`, then (POSIX)
// each absolute PATH entry in order, or (Windows) the system directory, the Windows directory
// and each PATH entry, with ".exe" appended. Empty and relative PATH entries are skipped.
std::optional<std::filesystem::path> find_program(
    std::string_view bare_name, const std::optional<std::filesystem::path>& executable_directory);

// A Python interpreter to start, and what goes on its command line before anything else
// (the py.exe launcher's "-3-64", for one).
struct Interpreter {
    std::filesystem::path program;
    std::vector<std::string> leading_arguments;
};

// Whose rights a command runs with. What an elevated token (an administrator who consented, or
// SYSTEM) runs must not be chosen by anything a standard user can change.
enum class Privilege { standard, elevated };

// This process's. Windows: the token's elevation (TokenElevation; SYSTEM counts as elevated).
// POSIX: elevated for the superuser.
Privilege current_privilege();

// Why no interpreter can run: none was found, or only 32-bit ones (the first of them).
struct NoInterpreter {
    std::optional<std::filesystem::path> only_32_bit;
};

// Finds the interpreter the service script runs with, never in the current directory.
// POSIX: "python", then "python3", each through find_program.
// Windows, elevated: python.exe in `executable_directory` (a bundled interpreter), then the
// newest 3.x registered for all users (PEP 514 under HKLM, both registry views); never HKCU,
// py.exe or PATH, which any process of the user can change.
// Windows, standard: python.exe in `executable_directory`; PEP 514 registrations, the user's
// (HKCU) before the machine's (HKLM); the Python install manager's app execution aliases in
// the user's WindowsApps folder (never the Store's placeholder that opens the Store); the
// py.exe launcher in the Windows directory, with "-3-64"; python.exe, then python3.exe, on
// PATH, where the WindowsApps folder and alias stubs are skipped.
// Either way a 32-bit interpreter is passed over while a 64-bit one exists: it would see
// System32 redirected and Program Files (x86) as Program Files. Only a 32-bit one: the error
// names it.
std::expected<Interpreter, NoInterpreter> find_python(
    const std::optional<std::filesystem::path>& executable_directory, Privilege privilege);

// Why someone other than the system's own accounts could change this folder or file, or none.
// Windows: its owner and access list (only SYSTEM, Administrators and TrustedInstaller may
// change it) and no link; where even the system folder reads as changeable by others, the file
// system keeps no access list worth reading (Wine) and nothing is judged. POSIX: none; nothing
// is judged.
std::optional<std::string> changeable_by_others(const std::filesystem::path& path);

// Where the interpreter keeps compiled byte code ("-X pycache_prefix="), or none.
// Windows: a folder under the evidence folder (%ProgramData%\Ardentis) that every user reads
// and only administrators write; an elevated run creates it. None where it is missing (for a
// standard run) or could have been prepared by someone else.
// POSIX: none; an installation compiles the script once (src/main/CMakeLists.txt).
std::optional<std::filesystem::path> byte_code_folder(Privilege privilege);

// Installs the process-wide handlers (POSIX: SIGINT and SIGTERM; Windows: console control
// events) after which run_captured starts nothing more and stops the run in progress: on POSIX
// the child's process group gets the same signal, and is killed if it has not ended a few
// seconds later; on Windows the child's job is ended. A run that had to be killed fails with
// `cancelled`; one that ended by itself is Finished with `cancelled` set.
void cancel_on_interrupt();

// Whether one of cancel_on_interrupt's signals or events has come.
bool cancel_requested();

// Full path of the running executable, or none when it can't be read.
std::optional<std::filesystem::path> executable_path();

// "{system message} (os error {n})" for a platform error number.
std::string describe_os_error(int code);

}  // namespace ardentis::process
