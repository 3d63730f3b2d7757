#pragma once

// `ardentis-cli doctor [--json]`: what holds on this endpoint, one check a line. It reads and
// changes nothing. The checks this program can see itself (the system, the runtime, the
// interpreter, the installation) are small functions over readings; the readings come from one
// file per platform (doctor_readings_posix.cpp, doctor_readings_win32.cpp). The service script's
// own `doctor` command adds the evidence folder, the store, the chain and, on Windows, the
// firewall, PowerShell, remote desktop and the products.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ardentis::doctor {

enum class Status { pass, warn, fail };

struct Check {
    std::string id;  // stable, listed in the README
    Status status = Status::pass;
    std::string name;   // Chinese
    std::string found;  // what was seen
    std::string fix;    // what to do; empty for a pass

    bool operator==(const Check&) const = default;
};

std::string_view status_key(Status status);   // "pass", "warn", "fail"
std::string_view status_mark(Status status);  // 通过, 警告, 失败

enum class Family { posix, windows };

struct OsReading {
    Family family = Family::posix;
    // "Windows 10 Pro 22H2", "Linux 6.1.0-18-amd64"; empty when unreadable.
    std::string name;
    std::string build;  // "19045.4291"; empty when unknown or meaningless
    int bits = 0;       // of the system; 0 unknown
    std::string failure;
};

struct PrivilegeReading {
    bool elevated = false;
    std::string user;  // "DOMAIN\\name", "root"; empty when unreadable
    bool system = false;
};

// The WebView2 runtime as its loader (WebView2Loader.dll beside the program) reports it.
struct RuntimeReading {
    bool loader_found = false;
    std::string loader_failure;   // why the loader could not be used
    std::string version;          // empty: no runtime
    std::string runtime_failure;  // the loader's answer when there was none
};

// What the interpreter, started with the service's options and `-c`, said about itself.
struct InterpreterProbe {
    std::string version;     // "3.11.2"
    int bits = 0;            // 64, 32
    std::string executable;  // sys.executable
};

struct InterpreterReading {
    std::optional<std::filesystem::path> program;  // none: no interpreter
    std::vector<std::string> leading_arguments;    // py.exe's "-3-64"
    std::optional<std::filesystem::path> only_32_bit;
    std::expected<InterpreterProbe, std::string> probe = std::unexpected(std::string());
};

// Windows: where an elevated run takes its interpreter from (never from the user's places).
struct ElevatedInterpreterReading {
    std::optional<std::filesystem::path> program;
    std::optional<std::filesystem::path> only_32_bit;
    std::optional<std::filesystem::path> current;  // what this run uses, for comparison
    bool this_run_elevated = false;
    // Who else could change the program or its folder (an elevated run then refuses it).
    std::optional<std::string> changeable;
};

struct InstallReading {
    std::optional<std::filesystem::path> install_dir;  // HKLM\SOFTWARE\velto\Ardentis InstallDir
    std::string failure;                               // the registry's reason, if not "absent"
    std::vector<std::string> missing;                  // expected files not there
    std::optional<std::filesystem::path> program_directory;  // where this program runs from
    // Who else could change the folder or its python_service (an elevated run then refuses it).
    std::optional<std::string> changeable;
};

struct ByteCodeReading {
    std::optional<std::filesystem::path> folder;  // none: no usable folder
    std::uint64_t compiled_files = 0;
    bool elevated = false;
};

struct EventSourceReading {
    bool registered = false;
    std::string message_file;  // EventMessageFile, expanded
    bool message_file_exists = false;
    std::string failure;
    // The event IDs this program's message table has that the registered file lacks (it is
    // another version's, or no message file at all); empty when every one is there.
    std::vector<unsigned long> missing_ids = {};
    // Why the message file could not be opened to look, if it could not.
    std::string unreadable = {};
};

// What the platform's file gathers. A reading that does not apply on the platform stays none,
// and so does its check.
struct PlatformReadings {
    OsReading os;
    PrivilegeReading privilege;
    std::optional<RuntimeReading> webview2;
    bool separate_elevated_search = false;  // interpreter_elevated applies
    std::optional<InstallReading> install;
    std::optional<ByteCodeReading> byte_code;
    std::optional<EventSourceReading> event_source;
};

PlatformReadings read_platform(const std::optional<std::filesystem::path>& program_directory);

// The service script's `doctor` command: its answer or the runner's failure text.
struct ServiceReading {
    bool ran = false;  // false: not started, for want of an interpreter
    std::expected<nlohmann::json, std::string> answer = std::unexpected(std::string());
    bool timed_out = false;
};

// The system's name as a person knows it, from the registry's ProductName and the build number:
// Windows 11 keeps "Windows 10 …" there, and only its build (22000 on) tells it apart.
std::string windows_product_name(std::string product, unsigned long build);

// The checks, each a pure function of its readings.
Check check_os(const OsReading& reading);
Check check_privilege(const PrivilegeReading& reading);
Check check_webview2_runtime(const RuntimeReading& reading);
Check check_interpreter(const InterpreterReading& reading, Family family);
Check check_interpreter_elevated(const ElevatedInterpreterReading& reading);
Check check_service_script(const InterpreterReading& interpreter, const ServiceReading& service);
Check check_install_dir(const InstallReading& reading);
Check check_byte_code(const ByteCodeReading& reading);
Check check_event_source(const EventSourceReading& reading);

// The service's checks as it answered them, made safe to print (texts sanitised and bounded, at
// most a fixed number of checks, ids well formed and not one of ours); an answer that is no
// such list gives one warning saying why. Nothing when the service did not answer: the
// service_script check already says why.
std::vector<Check> service_checks(const ServiceReading& service);

// Every check in order.
std::vector<Check> all_checks(const PlatformReadings& platform,
                              const InterpreterReading& interpreter,
                              const std::optional<ElevatedInterpreterReading>& elevated,
                              const ServiceReading& service);

// The ids of the checks this program makes itself, in order, whichever platform.
inline constexpr std::string_view kNativeIds[] = {"os",
                                                  "privilege",
                                                  "webview2_runtime",
                                                  "interpreter",
                                                  "interpreter_elevated",
                                                  "service_script",
                                                  "install_dir",
                                                  "byte_code",
                                                  "event_source"};
// The warning that stands for a service answer that could not be read.
inline constexpr std::string_view kServiceChecksId = "service_checks";

// Reads "3.11.2 64 /usr/bin/python3.11" as the probe prints it.
std::expected<InterpreterProbe, std::string> parse_probe(std::string_view output);

// The report: one line per check (a mark, the name, what was found) and under each warning or
// failure what to do; then a summary line.
std::string render_text(std::span<const Check> checks);
// {"ok": bool, "checks": [{"id","status","name","found","fix"}]}
std::string render_json(std::span<const Check> checks);
bool any_failed(std::span<const Check> checks);

struct Options {
    bool json = false;
};

// The arguments after "doctor": none or "--json". The error is the text for the usage message.
std::expected<Options, std::string> parse_options(std::span<const std::string> args);

// Where the readings come from; tests hand in their own.
struct Sources {
    std::function<PlatformReadings()> platform;
    std::function<InterpreterReading()> interpreter;
    std::function<std::optional<ElevatedInterpreterReading>(const PlatformReadings&,
                                                            const InterpreterReading&)>
        elevated;
    std::function<ServiceReading(const InterpreterReading&)> service;
};

// This machine's, beside this program.
Sources system_sources();

// Exit status: 0 nothing failed, 1 something failed (or the report could not be written).
int run(const Options& options, std::ostream& out, std::ostream& err,
        const Sources& sources = system_sources());

// Bounds: the interpreter's self-report and the service's whole run.
inline constexpr std::chrono::seconds kProbeTimeout{15};
inline constexpr std::chrono::seconds kServiceTimeout{90};

}  // namespace ardentis::doctor
