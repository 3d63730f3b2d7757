// A stand-in for the Python interpreter in the Windows tests, where no Python exists. It is
// built as python.exe beside the test programs, which is where the runner looks first.
//
// Options before the script ("-I", "-S", "-X utf8", the launcher's "-3-64") are set aside, so
// the commands below see the script as their first argument; the echo reports them as "flags".
// "-c" with any code answers as Python does to doctor's question: "3.12.4 64 SELF".
//
// The script (first argument) may be a file holding a JSON object that answers commands:
//   {"COMMAND": {"stdout": TEXT, "stderr": TEXT, "exit": CODE}, ...}
// where "{arg}" in a TEXT becomes the next argument, escaped for a JSON string. Otherwise the
// command name (second argument) selects what it does:
//
//   echo [ARG...]            prints {"args":[SCRIPT,COMMAND,ARG...],"cwd":DIR,"flags":[OPTION...],
//                            "interpreter":SELF}
//   exit CODE [OUT [ERR]]    writes OUT and ERR, exits with CODE (decimal or 0x..)
//   flood BYTES [CODE]       BYTES to each stream, interleaved; stdout is a JSON string
//   spew out|err BYTES MS    BYTES to one stream, then sleeps MS
//   quiet MS                 closes both streams, then sleeps MS
//   tree MS PIDFILE          starts a grandchild "sleep MS" sharing its streams, writes its
//                            process id to PIDFILE, sleeps MS
//   sleep MS                 sleeps, then echoes
//   inspect [EVENT]          prints {"stdinBytes":N}, what standard input held, and sets the
//                            event whose handle number is EVENT: only an inherited handle
//                            reaches the caller's event
//   anything else            echoes
//
// An answer may also hold "sleepMs": MS, a wait before it is written (a remediation under way).
//
// TEXT, OUT and ERR may hold \xNN escapes, for bytes that are not UTF-8. When the variable
// ARDENTIS_STANDIN_STARTED names a file, the stand-in first writes there what the echo would
// print, so a test can tell whether and how it ran, whatever it then answers. When
// ARDENTIS_STANDIN_ANSWERS names a file, answers are taken from it instead of the script (an
// installed service script is real Python). When ARDENTIS_STANDIN_PIDFILE names a file, the
// stand-in writes its process id there. When ARDENTIS_STANDIN_SIGNALS names a file, console
// control events are appended to it ("ctrl-c", "break", ...), and a break ends the stand-in with
// status 130, as the service script's handler of SIGBREAK ends it.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

void write_all(DWORD which, std::string_view bytes) {
    HANDLE handle = GetStdHandle(which);
    while (!bytes.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
        if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) {
            ExitProcess(120);
        }
        bytes.remove_prefix(written);
    }
}

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, 2) == "\\x" && i + 4 <= text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string current_directory() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length < buffer.size()) {
            buffer.resize(length);
            return to_utf8(buffer);
        }
        buffer.resize(length);
    }
}

std::wstring own_path() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

std::vector<std::string> flags;

std::string how_run(const std::vector<std::string>& args) {
    return nlohmann::json{{"args", args},
                          {"cwd", current_directory()},
                          {"flags", flags},
                          {"interpreter", to_utf8(own_path())}}
        .dump();
}

int echo(const std::vector<std::string>& args) {
    write_all(STD_OUTPUT_HANDLE, how_run(args) + "\n");
    return 0;
}

int flood(std::size_t bytes, int code) {
    const std::string out_chunk(16384, 'o');
    const std::string err_chunk(16384, 'e');
    write_all(STD_OUTPUT_HANDLE, "\"");
    for (std::size_t done = 0; done < bytes; done += out_chunk.size()) {
        std::size_t n = std::min(out_chunk.size(), bytes - done);
        write_all(STD_OUTPUT_HANDLE, std::string_view(out_chunk).substr(0, n));
        write_all(STD_ERROR_HANDLE, std::string_view(err_chunk).substr(0, n));
    }
    write_all(STD_OUTPUT_HANDLE, "\"");
    return code;
}

void write_file(const wchar_t* path, std::string_view content) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
        CloseHandle(file);
    }
}

std::string read_small_file(const wchar_t* path) {
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {};
    }
    HANDLE file =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::string content(1 << 20, '\0');
    DWORD got = 0;
    ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &got, nullptr);
    CloseHandle(file);
    content.resize(got);
    return content;
}

// Answers from a script file; false when the file holds no answer for the command.
bool answer_from_script(const wchar_t* script, const std::string& command,
                        const std::string& argument, int& code) {
    const auto answers = nlohmann::json::parse(read_small_file(script), nullptr, false);
    if (!answers.is_object() || !answers.contains(command)) {
        return false;
    }
    const nlohmann::json& answer = answers[command];
    std::string escaped = nlohmann::json(argument).dump();
    escaped = escaped.substr(1, escaped.size() - 2);
    auto text = [&](const char* key) {
        std::string value = unescape(answer.value(key, ""));
        for (std::size_t at; (at = value.find("{arg}")) != std::string::npos;) {
            value.replace(at, 5, escaped);
        }
        return value;
    };
    Sleep(answer.value("sleepMs", 0u));
    write_all(STD_OUTPUT_HANDLE, text("stdout"));
    write_all(STD_ERROR_HANDLE, text("stderr"));
    code = answer.value("exit", 0);
    return true;
}

int tree(const wchar_t* script, const wchar_t* milliseconds, const wchar_t* pid_file) {
    const std::wstring self = own_path();
    std::wstring command_line =
        L"\"" + self + L"\" \"" + script + L"\" sleep " + std::wstring(milliseconds);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // The grandchild inherits the streams, so the runner's pipes stay open while it lives.
    if (!CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &info)) {
        return 121;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    HANDLE file = CreateFileW(pid_file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 122;
    }
    const std::string pid = std::to_string(info.dwProcessId);
    DWORD written = 0;
    WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    CloseHandle(file);
    Sleep(static_cast<DWORD>(std::wcstoul(milliseconds, nullptr, 10)));
    return 0;
}

// The value of one variable as the child sees it and how many entries of its environment block
// carry that name (compared as Windows compares names, without regard to case).
int environment_entry(const std::wstring& name) {
    int count = 0;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
            const std::wstring_view text(entry);
            const std::wstring_view entry_name = text.substr(0, text.find(L'=', 1));
            if (CompareStringOrdinal(entry_name.data(), static_cast<int>(entry_name.size()),
                                     name.data(), static_cast<int>(name.size()),
                                     TRUE) == CSTR_EQUAL) {
                ++count;
            }
        }
        FreeEnvironmentStringsW(block);
    }
    const wchar_t* value = _wgetenv(name.c_str());
    nlohmann::json reply = {value != nullptr ? nlohmann::json(to_utf8(value)) : nlohmann::json(),
                            count};
    write_all(STD_OUTPUT_HANDLE, reply.dump());
    return 0;
}

int inspect(const std::string& event_number) {
    std::size_t stdin_bytes = 0;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) &&
           got > 0) {
        stdin_bytes += got;
    }
    if (!event_number.empty()) {
        SetEvent(reinterpret_cast<HANDLE>(
            static_cast<std::uintptr_t>(std::stoull(event_number, nullptr, 0))));
    }
    nlohmann::json reply = {{"stdinBytes", stdin_bytes}};
    write_all(STD_OUTPUT_HANDLE, reply.dump());
    return 0;
}

const wchar_t* signals_file = nullptr;

void append_file(const wchar_t* path, std::string_view content) {
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
        CloseHandle(file);
    }
}

BOOL WINAPI on_control(DWORD event) {
    static constexpr const char* names[] = {"ctrl-c", "break",  "close",   "3",
                                            "4",      "logoff", "shutdown"};
    append_file(signals_file, std::string(event < 7 ? names[event] : "other") + "\n");
    if (event == CTRL_BREAK_EVENT) {
        ExitProcess(130);
    }
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    while (argc > 1 && argv[1][0] == L'-') {
        // "-X" takes the next argument as its value ("-X utf8").
        const bool takes_value = std::wstring_view(argv[1]) == L"-X" && argc > 2;
        flags.push_back(to_utf8(argv[1]));
        ++argv;
        --argc;
        if (takes_value) {
            flags.push_back(to_utf8(argv[1]));
            ++argv;
            --argc;
        }
    }
    // "-c CODE": what ardentis-cli doctor asks an interpreter about itself.
    if (!flags.empty() && flags.back() == "-c") {
        write_all(STD_OUTPUT_HANDLE, "3.12.4 64 " + to_utf8(own_path()) + "\r\n");
        return 0;
    }
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.push_back(to_utf8(argv[i]));
    }
    if (const wchar_t* marker = _wgetenv(L"ARDENTIS_STANDIN_STARTED")) {
        write_file(marker, how_run(args));
    }
    if ((signals_file = _wgetenv(L"ARDENTIS_STANDIN_SIGNALS")) != nullptr) {
        SetConsoleCtrlHandler(on_control, TRUE);
    }
    // Written once the handler is in place: from then on a test may send its events.
    if (const wchar_t* pid_file = _wgetenv(L"ARDENTIS_STANDIN_PIDFILE")) {
        write_file(pid_file, std::to_string(GetCurrentProcessId()));
    }
    auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
    const std::string command = arg(1);

    const wchar_t* answers = _wgetenv(L"ARDENTIS_STANDIN_ANSWERS");
    if (answers == nullptr && argc > 1) {
        answers = argv[1];
    }
    if (int code = 0; answers != nullptr && answer_from_script(answers, command, arg(2), code)) {
        return code;
    }
    if (command == "exit" && args.size() >= 3) {
        write_all(STD_OUTPUT_HANDLE, unescape(arg(3)));
        write_all(STD_ERROR_HANDLE, unescape(arg(4)));
        ExitProcess(static_cast<UINT>(std::stoull(arg(2), nullptr, 0)));
    }
    if (command == "flood" && args.size() >= 3) {
        return flood(std::stoull(arg(2)), args.size() >= 4 ? std::stoi(arg(3)) : 0);
    }
    if (command == "spew" && args.size() >= 5) {
        write_all(arg(2) == "err" ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE,
                  std::string(std::stoull(arg(3)), 'x'));
        Sleep(static_cast<DWORD>(std::stoul(arg(4))));
        return 0;
    }
    if (command == "quiet" && args.size() >= 3) {
        CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
        CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
        Sleep(static_cast<DWORD>(std::stoul(arg(2))));
        return 0;
    }
    if (command == "sleep" && args.size() >= 3) {
        Sleep(static_cast<DWORD>(std::stoul(arg(2))));
        return echo(args);
    }
    if (command == "tree" && argc >= 5) {
        return tree(argv[1], argv[3], argv[4]);
    }
    if (command == "env" && argc >= 4) {
        return environment_entry(argv[3]);
    }
    if (command == "inspect") {
        return inspect(arg(2));
    }
    return echo(args);
}
