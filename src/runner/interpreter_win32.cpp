// The interpreter search on Windows: the programs a command line names, and the Python
// interpreter the service script runs with, found in the places process.hpp lists. Process
// creation itself is process_win32.cpp's.

#include "runner/interpreter_win32.hpp"

#include <windows.h>
#include <winioctl.h>

#include <shlobj.h>

#include <array>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <tuple>
#include <vector>

#include "runner/process.hpp"
#include "runner/system_win32.hpp"
#include "win32/admin_folder.hpp"
#include "win32/co_task_string.hpp"
#include "win32/handle.hpp"
#include "win32/registry.hpp"
#include "win32/text.hpp"

namespace ardentis::process {
namespace {

namespace fs = std::filesystem;

// The closing dot is part of the prefix, so a publisher whose name merely starts with the same
// letters does not match.
constexpr std::wstring_view kPythonPublisher = L"PythonSoftwareFoundation.";

// Testing the offset first keeps the subtraction from wrapping, where `offset + sizeof(T)` could
// overflow. With 8 bytes of data and offset 6, a 32-bit read finds 2 bytes left and returns none.
// The memcpy allows for offsets that are not aligned for T.
template <typename T>
std::optional<T> read_at(std::span<const std::byte> data, std::size_t offset) {
    if (offset > data.size() || data.size() - offset < sizeof(T)) {
        return std::nullopt;
    }
    T value{};
    std::memcpy(&value, data.data() + offset, sizeof(T));
    return value;
}

}  // namespace

// `data` is what follows the reparse header: a 32-bit version, then the package name in UTF-16 up
// to its NUL. For a package "AB" the units are read at offsets 4 and 6 and the NUL at 8. Other
// versions are refused, as their layout may differ.
std::optional<std::wstring> alias_package(std::span<const std::byte> data) {
    const auto version = read_at<std::uint32_t>(data, 0);
    if (!version || *version != 3) {
        return std::nullopt;
    }
    std::wstring package;
    for (std::size_t at = sizeof(std::uint32_t);; at += sizeof(wchar_t)) {
        const auto unit = read_at<wchar_t>(data, at);
        if (!unit) {
            return std::nullopt;  // no terminating NUL
        }
        if (*unit == L'\0') {
            break;
        }
        package += *unit;
    }
    if (package.empty()) {
        return std::nullopt;
    }
    return package;
}

// The strict size test demands something after the prefix and also keeps the comparison inside the
// view. Lengths are passed because a view need not end in NUL, and TRUE makes the comparison
// ignore case.
bool is_python_package(std::wstring_view package) {
    return package.size() > kPythonPublisher.size() &&
           ::CompareStringOrdinal(package.data(), static_cast<int>(kPythonPublisher.size()),
                                  kPythonPublisher.data(),
                                  static_cast<int>(kPythonPublisher.size()), TRUE) == CSTR_EQUAL;
}

// The file is opened as the reparse point itself, so the alias is read rather than followed. A
// missing file, an ordinary file and a link of another kind all give none.
std::optional<std::wstring> read_alias_package(const fs::path& path) {
    const HANDLE file = ::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::vector<std::byte> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD got = 0;
    const BOOL read = ::DeviceIoControl(file, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                                        static_cast<DWORD>(buffer.size()), &got, nullptr);
    ::CloseHandle(file);
    // The header: the tag (32 bits), the data's length (16), a reserved 16.
    constexpr std::size_t kHeader = 8;
    // A failed call leaves an empty span, so the tag read gives none and the code returns before
    // it skips the header.
    const std::span<const std::byte> whole(buffer.data(), read ? got : 0);
    const auto tag = read_at<std::uint32_t>(whole, 0);
    if (!tag || *tag != IO_REPARSE_TAG_APPEXECLINK) {
        return std::nullopt;
    }
    return alias_package(whole.subspan(kHeader));
}

// False means "not known to be 32-bit": a file that cannot be opened, is no PE image, or has its
// PE header beyond the first 4096 bytes also gives false, and find_python then keeps it as a
// candidate.
bool is_32_bit_image(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<char, 4096> head{};
    in.read(head.data(), head.size());
    // A file shorter than the buffer sets the stream's fail state, yet gcount still tells how much
    // arrived, and the reads below are limited to that.
    const std::span<const std::byte> data(reinterpret_cast<const std::byte*>(head.data()),
                                          static_cast<std::size_t>(in.gcount()));
    const auto dos = read_at<std::uint16_t>(data, 0);
    const auto pe_offset = read_at<std::uint32_t>(data, 0x3C);
    if (!dos || *dos != IMAGE_DOS_SIGNATURE || !pe_offset) {
        return false;
    }
    const auto signature = read_at<std::uint32_t>(data, *pe_offset);
    // The machine field follows the 4-byte signature: with 0x80 stored at 0x3C, the signature is
    // at 0x80 and the machine at 0x84. Widening before the addition keeps a huge offset from
    // wrapping where size_t has 64 bits.
    const auto machine = read_at<std::uint16_t>(data, std::size_t{*pe_offset} + 4);
    if (!signature || *signature != IMAGE_NT_SIGNATURE || !machine) {
        return false;
    }
    return *machine == IMAGE_FILE_MACHINE_I386 || *machine == IMAGE_FILE_MACHINE_ARMNT;
}

namespace {

using win32::to_wide;
using win32::UniqueKey;

// FOLDERID_LocalAppData, spelled out: MinGW's import library for it needs a GUID definition unit.
constexpr GUID kLocalAppData = {
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

// Absolute PATH entries in order. An empty or relative entry would mean the current directory,
// which is never searched: a planted python.exe there must not run.
std::vector<fs::path> path_directories() {
    // As an example, `"C:\A B";;tools;C:\C` gives C:\A B and C:\C: the quotes are stripped, and
    // the empty and the relative entry are dropped.
    std::vector<fs::path> directories;
    auto path = read_growing([](wchar_t* buffer, DWORD size) {
        return ::GetEnvironmentVariableW(L"PATH", buffer, size);
    });
    if (!path) {
        return directories;
    }
    std::wstring_view entries(*path);
    while (!entries.empty()) {
        const std::size_t semicolon = entries.find(L';');
        std::wstring_view entry = entries.substr(0, semicolon);
        entries = semicolon == std::wstring_view::npos ? std::wstring_view{}
                                                       : entries.substr(semicolon + 1);
        // Entries with blanks are often written in quotes.
        if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') {
            entry = entry.substr(1, entry.size() - 2);
        }
        // On Windows an absolute path needs both a drive or share and a root, so `\tools` and
        // `C:tools` are dropped too; both depend on the current drive or directory.
        const fs::path directory(entry);
        if (!entry.empty() && directory.is_absolute()) {
            directories.push_back(directory);
        }
    }
    return directories;
}

std::optional<fs::path> windows_directory() {
    auto windows = read_growing(
        [](wchar_t* buffer, DWORD size) { return ::GetWindowsDirectoryW(buffer, size); });
    return windows ? std::optional<fs::path>(*windows) : std::nullopt;
}

// The Microsoft Store puts python.exe and python3.exe "app execution aliases" on every user's
// PATH (%LOCALAPPDATA%\Microsoft\WindowsApps): without the Store's Python they open the Store.
bool is_store_alias(const fs::path& directory, const fs::path& candidate) {
    fs::path last = directory.filename();
    if (last.empty()) {  // written with a trailing separator
        last = directory.parent_path().filename();
    }
    if (same_name(last.native(), L"WindowsApps")) {
        return true;
    }
    WIN32_FIND_DATAW found{};
    const win32::UniqueSearch search(::FindFirstFileW(candidate.c_str(), &found));
    if (!search) {
        return false;
    }
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           found.dwReserved0 == static_cast<DWORD>(IO_REPARSE_TAG_APPEXECLINK);
}

// The Python install manager's (or the Store Python's) app execution aliases in this user's
// WindowsApps folder, python.exe before python3.exe. An alias of another package there (the
// App Installer's placeholder, which opens the Store) is none.
std::vector<fs::path> install_manager_aliases() {
    std::vector<fs::path> found;
    win32::CoTaskString local;
    if (::SHGetKnownFolderPath(kLocalAppData, 0, nullptr, local.out()) != S_OK) {
        return found;
    }
    const fs::path folder = fs::path(local.view()) / L"Microsoft" / L"WindowsApps";
    for (const wchar_t* name : {L"python.exe", L"python3.exe"}) {
        fs::path alias = folder / name;
        if (auto package = read_alias_package(alias); package && is_python_package(*package)) {
            found.push_back(std::move(alias));
        }
    }
    return found;
}

// "3.12", "3.12-32", "3.13t" and the like: the leading "major.minor".
std::optional<std::pair<unsigned, unsigned>> major_minor(std::wstring_view text) {
    // For "3.12-32" the first round reads 3 and steps over the dot, the second reads 12 and stops
    // at the hyphen, giving {3, 12}. "3" and "3." give none. At most six digits are taken per
    // part, so the sum cannot overflow.
    unsigned parts[2] = {0, 0};
    std::size_t at = 0;
    for (int i = 0; i < 2; ++i) {
        const std::size_t start = at;
        while (at < text.size() && text[at] >= L'0' && text[at] <= L'9' && at - start < 6) {
            parts[i] = parts[i] * 10 + static_cast<unsigned>(text[at] - L'0');
            ++at;
        }
        // The end of the text is tested before `text[at++]` reads it, and that increment is what
        // moves past the dot. After the second part anything may follow.
        if (at == start || (i == 0 && (at == text.size() || text[at++] != L'.'))) {
            return std::nullopt;
        }
    }
    return std::pair{parts[0], parts[1]};
}

// One usable registry entry with the keys it is sorted by. In both ranks the lower number comes
// first.
struct Registered {
    int hive_rank;  // 0: the user's own (HKCU)
    std::pair<unsigned, unsigned> version;
    int view_rank;  // 0: the 64-bit view
    bool core;      // the python.org distribution
    std::wstring company;
    std::wstring tag;
    fs::path program;
};

// Python 3 installations registered (PEP 514), the user's own (HKCU) first when `with_user`,
// then the machine's (HKLM), each newest first. HKEY_CURRENT_USER is writable by any process of
// the user, so an elevated caller leaves it out. An entry whose interpreter is missing is passed
// over.
std::vector<Registered> registered_pythons(bool with_user) {
    std::vector<Registered> found;
    // HKCU\Software is one key for both views (PEP 514), so it is read once.
    struct Place {
        HKEY hive;
        REGSAM view;
        int hive_rank;
        int view_rank;
    };
    std::vector<Place> places;
    if (with_user) {
        places.push_back({HKEY_CURRENT_USER, KEY_WOW64_64KEY, 0, 0});
    }
    places.push_back({HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, 1, 0});
    places.push_back({HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, 1, 1});
    for (const Place& place : places) {
        const int rank = place.view_rank;
        const UniqueKey root = UniqueKey::open(place.hive, L"Software\\Python", place.view);
        if (!root) {
            continue;
        }
        for (const std::wstring& company : root.subkeys()) {
            // Reserved for the launcher's own settings; no interpreter lives there.
            if (same_name(company, L"PyLauncher")) {
                continue;
            }
            const bool core = same_name(company, L"PythonCore");
            const UniqueKey company_key = UniqueKey::open(root.get(), company, place.view);
            if (!company_key) {
                continue;
            }
            for (const std::wstring& tag : company_key.subkeys()) {
                const UniqueKey tag_key = UniqueKey::open(company_key.get(), tag, place.view);
                if (!tag_key) {
                    continue;
                }
                // SysVersion is optional for PythonCore, whose tags are the version itself.
                std::optional<std::pair<unsigned, unsigned>> version;
                // A SysVersion that is present but unreadable as a version drops the entry, even
                // for PythonCore; the tag is consulted only when the value is absent. Entries of
                // other companies need SysVersion.
                if (auto sys_version = tag_key.text(L"SysVersion")) {
                    version = major_minor(*sys_version);
                } else if (core) {
                    version = major_minor(tag);
                }
                if (!version || version->first != 3) {
                    continue;
                }
                const UniqueKey install =
                    UniqueKey::open(tag_key.get(), L"InstallPath", place.view);
                if (!install) {
                    continue;
                }
                std::optional<fs::path> program;
                // ExecutablePath wins over the key's default value, the install directory. If it
                // names a missing file the entry is passed over, and the directory is not tried
                // instead.
                if (auto executable = install.text(L"ExecutablePath")) {
                    program = fs::path(*executable);
                } else if (auto directory = install.text(nullptr)) {
                    program = fs::path(*directory) / L"python.exe";
                }
                // A relative path would be resolved against the current directory, so it is
                // refused before the file is looked for.
                if (program && program->is_absolute() && is_file(*program)) {
                    found.push_back(
                        {place.hive_rank, *version, rank, core, company, tag, std::move(*program)});
                }
            }
        }
    }
    // Versions compare as number pairs, so 3.10 ranks above 3.9, which a comparison of texts would
    // reverse.
    std::ranges::sort(found, [](const Registered& a, const Registered& b) {
        if (a.hive_rank != b.hive_rank) {
            return a.hive_rank < b.hive_rank;
        }
        if (a.version != b.version) {
            return a.version > b.version;
        }
        // `core` is swapped between the two sides so that true sorts first. The view counts before
        // it, so among equal versions a 64-bit view entry of another company precedes a PythonCore
        // entry of the 32-bit view. Company and tag settle the remaining ties, which keeps the
        // choice the same from run to run.
        return std::tie(a.view_rank, b.core, a.company, a.tag) <
               std::tie(b.view_rank, a.core, b.company, b.tag);
    });
    return found;
}

}  // namespace

// Looks in the given directory, the system directory, the Windows directory and then PATH, and the
// first file found wins. `bare_name` comes without extension, as ".exe" is appended: "python"
// becomes python.exe.
std::optional<fs::path> find_program(std::string_view bare_name,
                                     const std::optional<fs::path>& executable_directory) {
    const std::wstring file_name = to_wide(bare_name) + L".exe";
    std::vector<fs::path> directories;
    if (executable_directory && !executable_directory->empty()) {
        directories.push_back(*executable_directory);
    }
    if (auto system = read_growing(
            [](wchar_t* buffer, DWORD size) { return ::GetSystemDirectoryW(buffer, size); })) {
        directories.emplace_back(*system);
    }
    if (auto windows = windows_directory()) {
        directories.push_back(std::move(*windows));
    }
    for (fs::path& directory : path_directories()) {
        directories.push_back(std::move(directory));
    }
    for (const fs::path& directory : directories) {
        if (fs::path candidate = directory / file_name; is_file(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::expected<Interpreter, NoInterpreter> find_python(
    const std::optional<fs::path>& executable_directory, Privilege privilege) {
    const bool elevated = privilege == Privilege::elevated;
    // Candidates in order; the first that is no 32-bit image runs.
    std::vector<Interpreter> candidates;
    if (executable_directory && !executable_directory->empty()) {
        if (fs::path bundled = *executable_directory / L"python.exe"; is_file(bundled)) {
            candidates.push_back({std::move(bundled), {}});
        }
    }
    for (Registered& registered : registered_pythons(!elevated)) {
        candidates.push_back({std::move(registered.program), {}});
    }
    if (!elevated) {
        for (fs::path& alias : install_manager_aliases()) {
            candidates.push_back({std::move(alias), {}});
        }
        if (auto windows = windows_directory()) {
            // The launcher picks among what is registered; "-64" leaves out 32-bit runtimes.
            if (fs::path launcher = *windows / L"py.exe"; is_file(launcher)) {
                candidates.push_back({std::move(launcher), {"-3-64"}});
            }
        }
        const std::vector<fs::path> directories = path_directories();
        for (const wchar_t* name : {L"python.exe", L"python3.exe"}) {
            for (const fs::path& directory : directories) {
                if (fs::path candidate = directory / name;
                    is_file(candidate) && !is_store_alias(directory, candidate)) {
                    candidates.push_back({std::move(candidate), {}});
                }
            }
        }
    }
    std::optional<fs::path> first_32_bit;
    for (Interpreter& candidate : candidates) {
        if (candidate.leading_arguments.empty() && is_32_bit_image(candidate.program)) {
            if (!first_32_bit) {
                first_32_bit = candidate.program;
            }
            continue;
        }
        return std::move(candidate);
    }
    return std::unexpected(NoInterpreter{std::move(first_32_bit)});
}

std::optional<std::filesystem::path> byte_code_folder(Privilege privilege) {
    // Byte code is code: what an elevated interpreter loads from here must come from an
    // administrator. The evidence folder is the installer's (or the first elevated run's).
    auto evidence = win32::evidence_folder();
    if (!evidence || !win32::check_trusted_folder(*evidence)) {
        return std::nullopt;
    }
    std::filesystem::path folder = *evidence / L"bytecode";
    const auto ready = privilege == Privilege::elevated
                           ? win32::make_trusted_folder(folder, win32::kEvidenceSddl)
                           : win32::check_trusted_folder(folder);
    if (!ready) {
        return std::nullopt;
    }
    return folder;
}

}  // namespace ardentis::process
