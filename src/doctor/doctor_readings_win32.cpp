// What Windows shows of itself to a doctor run: the system's version, the token, the WebView2
// runtime through the loader shipped beside the program, the installer's records in HKLM and the
// byte-code folder. Everything is read; nothing is created or changed.
#include <windows.h>

#include <array>
#include <memory>
#include <string>
#include <system_error>

#include <ardentis_messages.h>

#include "doctor/doctor.hpp"
#include "runner/process.hpp"
#include "win32/error.hpp"
#include "win32/handle.hpp"
#include "win32/library.hpp"
#include "win32/registry.hpp"
#include "win32/text.hpp"
#include "win32/webview2_loader.hpp"

namespace ardentis::doctor {
namespace {

namespace fs = std::filesystem;

// Both key paths are relative to HKLM, which the helpers below pass as the root. They open them in
// the 64-bit view, so a 32-bit build would not be sent to WOW6432Node.
constexpr const wchar_t* kInstallKey = L"SOFTWARE\\velto\\Ardentis";
constexpr const wchar_t* kEventSourceKey =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Ardentis";

// A text value of HKLM in the 64-bit view (the installer writes there), expanded if it is
// REG_EXPAND_SZ. The error is the registry's code.
std::expected<std::wstring, LSTATUS> machine_text(const wchar_t* key, const wchar_t* name) {
    // The first call passes no buffer and learns the size in bytes. The data is then read by a
    // second call into a string of that size.
    DWORD bytes = 0;
    const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_SUBKEY_WOW6464KEY;
    LSTATUS status = ::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, flags, nullptr, nullptr, &bytes);
    for (int attempt = 0; attempt < 4 && status == ERROR_SUCCESS; ++attempt) {
        // One character more than reported, which also covers an odd byte count that the division
        // rounds down. For "Ab" stored with its terminator, bytes is 6, so the string gets 3 + 1 =
        // 4 characters and the call is told 8 bytes.
        std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
        bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
        status =
            ::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, flags, nullptr, value.data(), &bytes);
        if (status == ERROR_SUCCESS) {
            // On success bytes holds what was written, terminator included. In the example above 6
            // bytes give 3 characters, and the loop below strips the NUL to leave "Ab". A value
            // stored with several trailing NULs is trimmed as well, so comparisons and paths built
            // from it see the text alone.
            value.resize(bytes / sizeof(wchar_t));
            while (!value.empty() && value.back() == L'\0') {
                value.pop_back();
            }
            return value;
        }
    }
    return std::unexpected(status);
}

// The type flag makes a value of another type fail, just as an absent one does. The caller gets
// none in either case and cannot tell them apart.
std::optional<DWORD> machine_number(const wchar_t* key, const wchar_t* name) {
    DWORD value = 0;
    DWORD bytes = sizeof value;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY,
                       nullptr, &value, &bytes) == ERROR_SUCCESS) {
        return value;
    }
    return std::nullopt;
}

bool key_exists(const wchar_t* key) {
    return static_cast<bool>(win32::UniqueKey::open(HKEY_LOCAL_MACHINE, key, KEY_WOW64_64KEY));
}

// Combines two sources: the kernel's call for the version numbers and the registry for the names
// people know. Either may fail alone; failure is set when neither can give a name.
OsReading read_os() {
    OsReading reading;
    reading.family = Family::windows;
    constexpr const wchar_t* current = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    // GetVersionEx answers what the manifest claims; the kernel's own call does not.
    using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW version{};
    // The call uses this field to tell which structure it was given, so it must be set first.
    version.dwOSVersionInfoSize = sizeof version;
    bool have_version = false;
    // ntdll is mapped into every Windows process, so a handle without a reference is enough and
    // there is nothing to release.
    if (const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
        const auto get = win32::find_function<RtlGetVersion>(ntdll, "RtlGetVersion");
        // The function returns an NTSTATUS, where 0 is success, unlike the BOOL of most calls
        // here.
        have_version = get != nullptr && get(&version) == 0;
    }
    const auto product = machine_text(current, L"ProductName");
    const auto display = machine_text(current, L"DisplayVersion");
    if (product) {
        // Windows 11 still says "Windows 10" in ProductName, so the build number goes along with
        // the text. It is 0 when the kernel's call gave none.
        reading.name = windows_product_name(win32::to_utf8(*product),
                                            have_version ? version.dwBuildNumber : 0);
        if (display && !display->empty()) {
            reading.name += " " + win32::to_utf8(*display);
        }
    } else if (have_version) {
        // Without a product name the numbers have to do: major 10 and minor 0 give "Windows 10.0".
        reading.name = "Windows " + std::to_string(version.dwMajorVersion) + "." +
                       std::to_string(version.dwMinorVersion);
    } else {
        reading.failure = win32::describe_os_error(product.error());
    }
    if (have_version) {
        reading.build = std::to_string(version.dwBuildNumber);
        // The update revision is kept in the registry and is not part of OSVERSIONINFOW. Build
        // 22631 with revision 3007 reads "22631.3007"; without a revision the build stands alone.
        if (const auto revision = machine_number(current, L"UBR")) {
            reading.build += "." + std::to_string(*revision);
        }
    }
    // The native variant describes the machine even when a 32-bit build runs under WOW64, where
    // GetSystemInfo would describe the emulated processor.
    SYSTEM_INFO system{};
    ::GetNativeSystemInfo(&system);
    switch (system.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
        case PROCESSOR_ARCHITECTURE_ARM64:
            reading.bits = 64;
            break;
        case PROCESSOR_ARCHITECTURE_INTEL:
        case PROCESSOR_ARCHITECTURE_ARM:
            reading.bits = 32;
            break;
        // For another architecture bits keeps its initial value, so no width is claimed.
        default:
            break;
    }
    return reading;
}

PrivilegeReading read_privilege() {
    PrivilegeReading reading;
    // Set before the token is opened, so the early returns below still carry it; they leave system
    // and user at their initial values.
    reading.elevated = process::current_privilege() == process::Privilege::elevated;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return reading;
    }
    // TokenUser writes the structure and the SID it points to into one block. Room for the largest
    // SID makes a sizing call unnecessary.
    std::array<std::byte, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user{};
    DWORD size = 0;
    const bool have_user = ::GetTokenInformation(token, TokenUser, user.data(),
                                                 static_cast<DWORD>(user.size()), &size) != 0;
    ::CloseHandle(token);
    if (!have_user) {
        return reading;
    }
    // Points into the user array, not to memory of its own, so the array must stay in place until
    // the lookup below is done.
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    reading.system = ::IsWellKnownSid(sid, WinLocalSystemSid) != 0;
    std::wstring name(256, L'\0');
    std::wstring domain(256, L'\0');
    DWORD name_size = static_cast<DWORD>(name.size());
    DWORD domain_size = static_cast<DWORD>(domain.size());
    SID_NAME_USE use{};
    // The sizes go in as characters with the terminator and come back without it, so the resizes
    // below cut exactly at the name's end. If the lookup fails, user stays unset, but system is
    // already known from the SID.
    if (::LookupAccountSidW(nullptr, sid, name.data(), &name_size, domain.data(), &domain_size,
                            &use)) {
        name.resize(name_size);
        domain.resize(domain_size);
        // Domain "PC" and name "anna" give "PC\anna"; an account without a domain is shown by its
        // name alone.
        reading.user = win32::to_utf8(domain.empty() ? name : domain + L"\\" + name);
    }
    return reading;
}

// The loader beside the program, by its full path, as the desktop program takes it.
RuntimeReading read_runtime(const std::optional<fs::path>& program_directory) {
    // Keeps two kinds of trouble apart: loader_failure when the loader cannot be located, loaded
    // or asked, and runtime_failure when it was asked and answered with an error.
    RuntimeReading reading;
    if (!program_directory) {
        reading.loader_failure = "无法确定本程序所在的文件夹";
        return reading;
    }
    const auto loader = win32::WebView2Loader::load(*program_directory);
    if (!loader) {
        reading.loader_failure = win32::describe_os_error(loader.error());
        return reading;
    }
    const auto runtime = loader->available_runtime();
    if (!runtime) {
        reading.loader_failure = win32::describe_os_error(runtime.error());
        return reading;
    }
    // Set after the question has gone through, so a library that loads but cannot be asked does
    // not count as found.
    reading.loader_found = true;
    if (SUCCEEDED(runtime->result)) {
        reading.version = win32::to_utf8(runtime->version);
    } else {
        reading.runtime_failure = win32::describe_hresult(runtime->result);
    }
    return reading;
}

// Asks for attributes without opening the file. A folder of that name counts too, and a failure
// for whatever reason reads as not there.
bool file_exists(const fs::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES;
}

InstallReading read_install(const std::optional<fs::path>& program_directory) {
    InstallReading reading;
    reading.program_directory = program_directory;
    const auto recorded = machine_text(kInstallKey, L"InstallDir");
    if (!recorded) {
        // The registry gives this code when the key or the value is absent. That means no
        // installation record rather than a failed reading, so both install_dir and failure stay
        // unset.
        if (recorded.error() != ERROR_FILE_NOT_FOUND) {
            reading.failure = win32::describe_os_error(recorded.error());
        }
        return reading;
    }
    fs::path directory(*recorded);
    reading.install_dir = directory;
    // As an elevated run judges the folders it runs from.
    reading.changeable = process::changeable_by_others(directory);
    // The subfolder can have an access list of its own, so it is asked about when the folder above
    // it raised nothing.
    if (!reading.changeable) {
        reading.changeable = process::changeable_by_others(directory / L"python_service");
    }
    for (const wchar_t* expected :
         {L"ardentis.exe", L"ardentis-cli.exe", L"WebView2Loader.dll", L"python_service\\main.py",
          L"python_service\\ardentis_service\\__init__.py"}) {
        // The relative name is what gets recorded, so the list reads the same wherever the program
        // is installed.
        if (!file_exists(directory / expected)) {
            reading.missing.push_back(win32::to_utf8(expected));
        }
    }
    return reading;
}

ByteCodeReading read_byte_code() {
    ByteCodeReading reading;
    reading.elevated = process::current_privilege() == process::Privilege::elevated;
    // The standard search only finds a folder that is there and trusted; the elevated one would
    // create it, and a doctor run changes nothing.
    reading.folder = process::byte_code_folder(process::Privilege::standard);
    if (!reading.folder) {
        return reading;
    }
    // With an error code the walk does not throw. An unreadable folder ends it, and the count
    // reached so far is kept.
    std::error_code error;
    fs::recursive_directory_iterator walk(*reading.folder, error);
    std::size_t visited = 0;
    // The bound counts entries of every kind, not just compiled files: with 15000 compiled files
    // and 10000 others the walk stops after 20000 entries, and compiled_files may come out below
    // 15000.
    for (; !error && walk != fs::recursive_directory_iterator() && visited < 20000;
         walk.increment(error), ++visited) {
        if (walk->path().extension() == L".pyc") {
            ++reading.compiled_files;
        }
    }
    return reading;
}

// Every ID of this program's message table, as the service writes them: the registered file
// must have a text for each, or Event Viewer says the description cannot be found.
constexpr DWORD kEventIds[] = {
    ARDENTIS_EVENT_TEXT,
    ARDENTIS_EVENT_REMEDIATION_STARTED,
    ARDENTIS_EVENT_REMEDIATION_SUCCEEDED,
    ARDENTIS_EVENT_REMEDIATION_FAILED,
    ARDENTIS_EVENT_REMEDIATION_INTERRUPTED,
    ARDENTIS_EVENT_REMEDIATION_CANCELLED,
    ARDENTIS_EVENT_WAIVER_ADDED,
    ARDENTIS_EVENT_WAIVER_REVOKED,
    ARDENTIS_EVENT_WAIVER_EXPIRED,
    ARDENTIS_EVENT_UNDO_SUCCEEDED,
    ARDENTIS_EVENT_UNDO_FAILED,
    ARDENTIS_EVENT_LOG_CREATED,
    ARDENTIS_EVENT_CHAIN_INTACT,
    ARDENTIS_EVENT_CHAIN_BROKEN,
    ARDENTIS_EVENT_CHAIN_ESTABLISHED,
    ARDENTIS_EVENT_CHECK_COMPLIANT,
    ARDENTIS_EVENT_CHECK_NOT_COMPLIANT,
    ARDENTIS_EVENT_LOG_ENTRY,
};

// Opens the message file as data only (nothing of it runs) and asks it for each ID's text, as
// Event Viewer would (any language).
void look_up_event_ids(const std::wstring& file, EventSourceReading& reading) {
    const auto module =
        win32::load_library(file, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!module) {
        // missing_ids stays empty here although no ID was looked up, so a reader of the result
        // must look at unreadable first.
        reading.unreadable = win32::describe_os_error(module.error());
        return;
    }
    for (const DWORD event_id : kEventIds) {
        // FormatMessageW allocates the text itself and stores its address here, hence the cast of
        // out() below. Declared inside the loop, each text is released before the next ID. Inserts
        // are ignored because no arguments are passed for placeholders such as %1.
        win32::LocalMemory<wchar_t*> message;
        const DWORD length = ::FormatMessageW(
            FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS |
                FORMAT_MESSAGE_ALLOCATE_BUFFER,
            module->get(), event_id, 0, reinterpret_cast<wchar_t*>(message.out()), 0, nullptr);
        if (length == 0) {
            reading.missing_ids.push_back(event_id);
        }
    }
}

// Goes step by step from the key to its value, the file and the texts in it, and stops at the
// first that is absent. Later fields then keep their initial values.
EventSourceReading read_event_source() {
    EventSourceReading reading;
    reading.registered = key_exists(kEventSourceKey);
    if (!reading.registered) {
        return reading;
    }
    const auto file = machine_text(kEventSourceKey, L"EventMessageFile");
    if (file) {
        reading.message_file = win32::to_utf8(*file);
        reading.message_file_exists = file_exists(fs::path(*file));
        // Checked first so that an absent file is reported as absent and not as one that could not
        // be read.
        if (reading.message_file_exists) {
            look_up_event_ids(*file, reading);
        }
    } else if (file.error() != ERROR_FILE_NOT_FOUND) {
        reading.failure = win32::describe_os_error(file.error());
    }
    return reading;
}

}  // namespace

PlatformReadings read_platform(const std::optional<fs::path>& program_directory) {
    PlatformReadings readings;
    readings.os = read_os();
    readings.privilege = read_privilege();
    readings.webview2 = read_runtime(program_directory);
    // This and the readings below have no counterpart in the POSIX version, which leaves them at
    // their initial values.
    readings.separate_elevated_search = true;
    readings.install = read_install(program_directory);
    readings.byte_code = read_byte_code();
    readings.event_source = read_event_source();
    return readings;
}

}  // namespace ardentis::doctor
