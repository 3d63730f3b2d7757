// The service runner on Windows: the cases of runner_cases.inc, with python.exe stand-ins in
// place of Python scripts and shell-script interpreters, and the interpreter's search on
// Windows. Paths hold blanks and Chinese (see WinTempDir), so every case also crosses the UTF-16
// boundary and the command-line quoting.

#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runner/interpreter_win32.hpp"
#include "runner/runner.hpp"
#include "text/utf8.hpp"
#include "win_support.hpp"

namespace ardentis {
namespace {

using nlohmann::json;
using testing::ScopedCwd;
using testing::ScopedEnvW;
using testing::standin_interpreter;
using testing::utf8;
using testing::WinTempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_text(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Copies the stand-in into `directory` under `name`; it reports its own path when it echoes,
// so the directory shows which copy ran.
void place_interpreter(const fs::path& directory, const std::string& name = "python.exe") {
    fs::create_directories(directory);
    fs::copy_file(standin_interpreter(), directory / name, fs::copy_options::overwrite_existing);
}

// The same stand-in marked as a 32-bit image (x86 in its PE header): the search reads only
// that, so it need not run.
void place_32_bit_interpreter(const fs::path& directory, const std::string& name = "python.exe") {
    place_interpreter(directory, name);
    std::fstream image(directory / name, std::ios::in | std::ios::out | std::ios::binary);
    image.seekg(0x3C);
    std::uint32_t pe_offset = 0;
    image.read(reinterpret_cast<char*>(&pe_offset), sizeof pe_offset);
    image.seekp(pe_offset + 4);
    const std::uint16_t x86 = IMAGE_FILE_MACHINE_I386;
    image.write(reinterpret_cast<const char*>(&x86), sizeof x86);
}

// What the interpreter saw before the script, less the byte-code folder, which depends on what
// earlier runs left in the evidence folder (RunnerWin32.ByteCodeFolder looks at it).
json flags_of(const json& echo) {
    json flags = json::array();
    for (const json& flag : echo["flags"]) {
        if (!flag.get<std::string>().starts_with("pycache_prefix=")) {
            flags.push_back(flag);
        } else {
            flags.erase(flags.size() - 1);  // its "-X"
        }
    }
    return flags;
}

std::string label_of(const json& echo) {
    const auto text = echo["interpreter"].get<std::string>();
    return utf8(fs::path(std::u8string(text.begin(), text.end())).parent_path().filename());
}

fs::path path_of(const json& text) {
    const auto value = text.get<std::string>();
    return fs::path(std::u8string(value.begin(), value.end())).lexically_normal();
}

// A runner's error text as the user gets it: the dispatcher makes every one safe to show.
std::string shown(const std::string& error) {
    return text::sanitize_error_text(error);
}

// A temporary tree with an interpreter on PATH and nothing else; each test adds scripts.
class Runner : public ::testing::Test {
  protected:
    Runner() : m_path(L"PATH", (m_root / "path").native()) {
        place_interpreter(m_root / "path");
        fs::create_directories(cwd());
        fs::create_directories(app());
    }

    fs::path cwd() const { return m_root / "cwd"; }
    fs::path app() const { return m_root / "app"; }
    // As a standard user's window runs it; the search cases name their privilege themselves.
    ServiceLocations locations() const {
        return {app() / "ardentis.exe", process::Privilege::standard};
    }
    static ServiceLocations bare_name_locations() { return {fs::path("ardentis.exe")}; }
    fs::path script_path() const { return app() / "python_service" / "main.py"; }
    // The stand-in answers by the command; a script holding JSON answers for it.
    void script(std::string_view content = "") { write_text(script_path(), content); }
    static void place_script(const fs::path& path) { write_text(path, ""); }
    static void place_script_directory(const fs::path& path) { fs::create_directories(path); }
    static void place_failing_script(const fs::path& path, const std::string& reason) {
        write_text(path, json{{"echo", {{"stderr", reason}, {"exit", 1}}}}.dump());
    }
    void mark_starts(const fs::path& marker) {
        m_started.emplace(L"ARDENTIS_STANDIN_STARTED", marker.native());
    }

    static std::string text(const fs::path& path) { return utf8(path); }
    static fs::path reported(const json& path) { return path_of(path); }
    static fs::path resolved(const fs::path& directory) { return directory.lexically_normal(); }

    static void expect_ended(long long pid) {
        if (HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid))) {
            EXPECT_EQ(::WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
            ::CloseHandle(process);
        }
    }

    std::expected<json, std::string> run(std::string_view command,
                                         const std::vector<std::string>& extra = {},
                                         const RunnerLimits& limits = {}) {
        return run_service_script_from(locations(), command, extra, limits);
    }

    WinTempDir m_root;
    ScopedEnvW m_path;
    std::optional<ScopedEnvW> m_started;
};

// One interpreter registration (PEP 514) written into the test's Wine prefix. Directories
// are under the temporary root; an empty text leaves that value out.
struct Registration {
    HKEY hive;
    REGSAM view;  // KEY_WOW64_64KEY or KEY_WOW64_32KEY
    std::string company;
    std::string tag;
    std::string sys_version;
    std::string install_path;     // the InstallPath key's default value
    std::string executable_path;  // its ExecutablePath value
};

Registration core(const char* tag, const char* directory, REGSAM view = KEY_WOW64_64KEY) {
    return {HKEY_LOCAL_MACHINE, view, "PythonCore", tag, "", directory, ""};
}

fs::path windows_directory() {
    std::wstring buffer(MAX_PATH, L'\0');
    buffer.resize(::GetWindowsDirectoryW(buffer.data(), static_cast<UINT>(buffer.size())));
    return buffer;
}

// The registrations and the py.exe launcher live outside the temporary tree, in the prefix:
// both are cleared before and after each case, so a case that failed half-way spoils no other.
// CTest runs the tests that search for an interpreter one at a time (RESOURCE_LOCK).
class MachineWidePythons {
  public:
    MachineWidePythons() { clear(); }
    MachineWidePythons(const MachineWidePythons&) = delete;
    MachineWidePythons& operator=(const MachineWidePythons&) = delete;
    ~MachineWidePythons() { clear(); }

    static fs::path launcher() { return windows_directory() / L"py.exe"; }

    void add(const Registration& r, const fs::path& root) {
        const std::wstring name =
            L"Software\\Python\\" + fs::path(r.company).native() + L"\\" + fs::path(r.tag).native();
        set(r.hive, r.view, name, L"SysVersion", r.sys_version, {});
        set(r.hive, r.view, name + L"\\InstallPath", L"", r.install_path, root);
        set(r.hive, r.view, name + L"\\InstallPath", L"ExecutablePath", r.executable_path, root);
    }

  private:
    static void set(HKEY hive, REGSAM view, const std::wstring& key_name, const wchar_t* value,
                    const std::string& text, const fs::path& root) {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(hive, key_name.c_str(), 0, nullptr, 0, KEY_WRITE | view,
                                    nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        if (!text.empty()) {
            const std::wstring data =
                root.empty() ? fs::path(text).native() : (root / fs::path(text)).native();
            ::RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                             static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
        }
        ::RegCloseKey(key);
    }

    static void clear() {
        for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
            for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
                HKEY software = nullptr;
                if (::RegOpenKeyExW(hive, L"Software", 0, KEY_ALL_ACCESS | view, &software) ==
                    ERROR_SUCCESS) {
                    ::RegDeleteTreeW(software, L"Python");
                    ::RegCloseKey(software);
                }
            }
        }
        std::error_code ignored;
        fs::remove(launcher(), ignored);
    }
};

using process::Privilege;

struct SearchCase {
    const char* name;
    // Stand-ins to create: directory (under the root) and file name.
    std::vector<std::pair<std::string, std::string>> stand_ins;
    std::vector<Registration> registered;
    bool launcher;         // py.exe in the Windows directory
    const char* path;      // PATH, with {} for the root
    const char* expected;  // directory of the stand-in that runs, or nullptr: none is found
    // What the interpreter saw before the script.
    std::vector<std::string> flags = {"-I", "-S", "-X", "utf8"};
    Privilege privilege = Privilege::standard;
    // Stand-ins (directories) that are 32-bit images.
    std::vector<std::string> thirty_two_bit = {};
    // With `expected` nullptr: the failure, where it is not "program not found". {} for the root.
    const char* error = nullptr;
};

class Search : public Runner, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(Search, FindsTheInterpreterInOrderAndStartsItIsolated) {
    const SearchCase& c = GetParam();
    fs::remove(m_root / "path" / "python.exe");
    for (const auto& [directory, file] : c.stand_ins) {
        if (std::ranges::find(c.thirty_two_bit, directory) != c.thirty_two_bit.end()) {
            place_32_bit_interpreter(m_root / directory, file);
        } else {
            place_interpreter(m_root / directory, file);
        }
    }
    MachineWidePythons machine;
    for (const Registration& registration : c.registered) {
        machine.add(registration, m_root.path());
    }
    if (c.launcher) {
        fs::copy_file(standin_interpreter(), MachineWidePythons::launcher());
    }
    std::wstring path = fs::path(c.path).native();
    for (std::size_t at; (at = path.find(L"{}")) != std::wstring::npos;) {
        path.replace(at, 2, m_root.path().native());
    }
    ScopedEnvW path_variable(L"PATH", path);
    // The current directory holds a stand-in too; it must never be the one that runs.
    place_interpreter(cwd());
    ScopedCwd inside(cwd());
    script();

    auto result = run_service_script_from({app() / "ardentis.exe", c.privilege}, "echo", {"x"});
    if (c.expected == nullptr) {
        ASSERT_FALSE(result.has_value()) << result->dump();
        std::string error =
            c.error == nullptr ? "执行 Python 服务失败: program not found" : c.error;
        if (const auto at = error.find("{}"); at != std::string::npos) {
            error.replace(at, 2, utf8(m_root.path()));
        }
        EXPECT_EQ(result.error(), error);
        return;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(label_of(*result), c.expected);
    EXPECT_EQ(flags_of(*result), json(c.flags));
    EXPECT_EQ((*result)["args"], json::array({utf8(script_path()), "echo", "x"}));
}

const Registration kOtherDistribution{
    HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, "ExampleCorp", "Dist-7", "3.13", "corp", ""};
const Registration kOtherWithoutVersion{
    HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, "ExampleCorp", "3.14", "", "nover", ""};
const Registration kCurrentUserOnly{
    HKEY_CURRENT_USER, KEY_WOW64_64KEY, "PythonCore", "3.12", "", "user", ""};
const Registration kExecutablePath{
    HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, "PythonCore", "3.12", "", "inst", "exe\\python3.12.exe"};

INSTANTIATE_TEST_SUITE_P(
    Order, Search,
    ::testing::Values(
        SearchCase{"bundled_beside_the_program_first",
                   {{"app", "python.exe"}, {"reg", "python.exe"}, {"b", "python.exe"}},
                   {core("3.12", "reg")},
                   true,
                   "{}\\b",
                   "app"},
        SearchCase{
            "newest_registered_3x_before_launcher_and_path",
            {{"py39", "python.exe"},
             {"py310", "python.exe"},
             {"py27", "python.exe"},
             {"py40", "python.exe"},
             {"b", "python.exe"}},
            {core("3.9", "py39"), core("3.10", "py310"), core("2.7", "py27"), core("4.0", "py40")},
            true,
            "{}\\b",
            "py310"},
        SearchCase{"executable_path_before_install_directory",
                   {{"inst", "python.exe"}, {"exe", "python3.12.exe"}},
                   {kExecutablePath},
                   false,
                   "",
                   "exe"},
        SearchCase{"registered_but_missing_passed_over",
                   {{"py311", "python.exe"}},
                   {core("3.13", "gone"), core("3.11", "py311")},
                   false,
                   "",
                   "py311"},
        SearchCase{"other_distribution_by_its_sys_version",
                   {{"corp", "python.exe"}, {"core", "python.exe"}, {"nover", "python.exe"}},
                   {kOtherDistribution, core("3.11", "core"), kOtherWithoutVersion},
                   false,
                   "",
                   "corp"},
        SearchCase{"thirty_two_bit_view_when_newer",
                   {{"py32", "python.exe"}, {"py64", "python.exe"}},
                   {core("3.12-32", "py32", KEY_WOW64_32KEY), core("3.11", "py64")},
                   false,
                   "",
                   "py32"},
        SearchCase{"sixty_four_bit_view_first_at_the_same_version",
                   {{"py32", "python.exe"}, {"py64", "python.exe"}},
                   {core("3.12-32", "py32", KEY_WOW64_32KEY), core("3.12", "py64")},
                   false,
                   "",
                   "py64"},
        SearchCase{"current_user_registration_before_the_machines",
                   {{"user", "python.exe"}, {"py313", "python.exe"}, {"b", "python.exe"}},
                   {kCurrentUserOnly, core("3.13", "py313")},
                   true,
                   "{}\\b",
                   "user"},
        SearchCase{"launcher_with_version_3_64_bit_before_path",
                   {{"b", "python.exe"}},
                   {},
                   true,
                   "{}\\b",
                   "windows",
                   {"-3-64", "-I", "-S", "-X", "utf8"}},
        // Elevated: nothing a standard user can change chooses what runs as administrator.
        SearchCase{"elevated_bundled_beside_the_program_first",
                   {{"app", "python.exe"}, {"reg", "python.exe"}},
                   {core("3.12", "reg")},
                   true,
                   "",
                   "app",
                   {"-I", "-S", "-X", "utf8"},
                   Privilege::elevated},
        SearchCase{"elevated_machine_registration_never_the_users",
                   {{"user", "python.exe"}, {"py311", "python.exe"}, {"b", "python.exe"}},
                   {kCurrentUserOnly, core("3.11", "py311")},
                   true,
                   "{}\\b",
                   "py311",
                   {"-I", "-S", "-X", "utf8"},
                   Privilege::elevated},
        SearchCase{"elevated_never_the_users_registration_launcher_or_path",
                   {{"user", "python.exe"}, {"b", "python.exe"}},
                   {kCurrentUserOnly},
                   true,
                   "{}\\b",
                   nullptr,
                   {},
                   Privilege::elevated},
        // A 32-bit interpreter sees System32 redirected and Program Files (x86) as Program
        // Files: passed over while a 64-bit one exists, named when it is all there is.
        SearchCase{"thirty_two_bit_passed_over_for_a_later_sixty_four_bit",
                   {{"app", "python.exe"}, {"py313", "python.exe"}, {"py311", "python.exe"}},
                   {core("3.13-32", "py313", KEY_WOW64_32KEY), core("3.11", "py311")},
                   false,
                   "",
                   "py311",
                   {"-I", "-S", "-X", "utf8"},
                   Privilege::elevated,
                   {"app", "py313"}},
        SearchCase{"thirty_two_bit_registration_passed_over_for_path",
                   {{"user", "python.exe"}, {"b", "python.exe"}},
                   {kCurrentUserOnly},
                   false,
                   "{}\\b",
                   "b",
                   {"-I", "-S", "-X", "utf8"},
                   Privilege::standard,
                   {"user"}},
        SearchCase{"only_thirty_two_bit_fails_naming_the_first",
                   {{"app", "python.exe"}, {"py312", "python.exe"}},
                   {core("3.12-32", "py312", KEY_WOW64_32KEY)},
                   false,
                   "",
                   nullptr,
                   {},
                   Privilege::elevated,
                   {"app", "py312"},
                   "需要 64 位 Python 3：{}\\app\\python.exe 为 32 位"},
        SearchCase{"store_alias_skipped",
                   {{"Microsoft\\WindowsApps", "python.exe"}, {"c", "python.exe"}},
                   {},
                   false,
                   "{}\\Microsoft\\WindowsApps;{}\\c",
                   "c"},
        SearchCase{"store_alias_alone_is_no_interpreter",
                   {{"Microsoft\\WindowsApps", "python3.exe"}},
                   {},
                   false,
                   "{}\\Microsoft\\windowsapps\\",
                   nullptr},
        SearchCase{"path_entries_in_order",
                   {{"b", "python.exe"}, {"c", "python.exe"}},
                   {},
                   false,
                   "{}\\a;{}\\b;{}\\c",
                   "b"},
        SearchCase{"python_anywhere_before_python3",
                   {{"b", "python3.exe"}, {"c", "python.exe"}},
                   {},
                   false,
                   "{}\\b;{}\\c",
                   "c"},
        SearchCase{"python3_beside_the_program_is_not_bundled",
                   {{"app", "python3.exe"}, {"c", "python3.exe"}},
                   {},
                   false,
                   "{}\\b;{}\\c",
                   "c"},
        SearchCase{"quoted_entry", {{"c", "python.exe"}}, {}, false, "\"{}\\c\"", "c"},
        SearchCase{"without_extension_not_taken",
                   {{"b", "python"}, {"c", "python.exe"}},
                   {},
                   false,
                   "{}\\b;{}\\c",
                   "c"},
        SearchCase{"empty_and_relative_entries_skipped",
                   {{"c", "python.exe"}},
                   {},
                   false,
                   ";.;cwd;;{}\\c",
                   "c"},
        SearchCase{"none_anywhere", {}, {}, false, ";.;{}\\b", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The reparse data of an app execution alias: the version, then NUL-terminated texts.
std::vector<std::byte> alias_data(std::uint32_t version, const std::vector<std::wstring>& texts,
                                  bool terminated = true) {
    std::vector<std::byte> data(sizeof version);
    std::memcpy(data.data(), &version, sizeof version);
    for (const std::wstring& text : texts) {
        const auto* bytes = reinterpret_cast<const std::byte*>(text.c_str());
        data.insert(data.end(), bytes, bytes + (text.size() + (terminated ? 1 : 0)) * 2);
    }
    return data;
}

struct AliasCase {
    const char* name;
    std::vector<std::byte> data;
    std::optional<std::wstring> package;
    bool python;
};

class Alias : public ::testing::TestWithParam<AliasCase> {};

TEST_P(Alias, PackageIsReadAndOnlyPythonsOwnRunPython) {
    const AliasCase& c = GetParam();
    const auto package = process::alias_package(c.data);
    EXPECT_EQ(package, c.package);
    EXPECT_EQ(package && process::is_python_package(*package), c.python);
}

const std::wstring kManager = L"PythonSoftwareFoundation.PythonManager_3847v3x7pw1km";
const std::wstring kInstaller = L"Microsoft.DesktopAppInstaller_8wekyb3d8bbwe";

INSTANTIATE_TEST_SUITE_P(
    Reparse, Alias,
    ::testing::Values(
        AliasCase{
            "install_manager",
            alias_data(3, {kManager, kManager + L"!Python",
                           L"C:\\Program Files\\WindowsApps\\" + kManager + L"\\python.exe", L"0"}),
            kManager, true},
        AliasCase{
            "store_python",
            alias_data(3, {L"PythonSoftwareFoundation.Python.3.13_qbz5n2kfra8p0", L"x", L"y"}),
            L"PythonSoftwareFoundation.Python.3.13_qbz5n2kfra8p0", true},
        AliasCase{"store_placeholder",
                  alias_data(3, {kInstaller, kInstaller + L"!PythonRedirector",
                                 L"C:\\Program Files\\WindowsApps\\" + kInstaller +
                                     L"\\AppInstallerPythonRedirector.exe",
                                 L"0"}),
                  kInstaller, false},
        AliasCase{"lookalike_publisher", alias_data(3, {L"PythonSoftwareFoundationX.Python_1"}),
                  L"PythonSoftwareFoundationX.Python_1", false},
        AliasCase{"publisher_alone", alias_data(3, {L"PythonSoftwareFoundation."}),
                  L"PythonSoftwareFoundation.", false},
        AliasCase{"other_version", alias_data(2, {kManager}), std::nullopt, false},
        AliasCase{"unterminated", alias_data(3, {kManager}, false), std::nullopt, false},
        AliasCase{"empty_package", alias_data(3, {L""}), std::nullopt, false},
        AliasCase{"no_texts", alias_data(3, {}), std::nullopt, false},
        AliasCase{"shorter_than_its_version", {std::byte{3}, std::byte{0}}, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// FOLDERID_LocalAppData, spelled out so the test needs no import library for it.
constexpr GUID kLocalAppData = {
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

// The user's WindowsApps folder, where the install manager's aliases live.
fs::path users_windows_apps() {
    PWSTR local = nullptr;
    EXPECT_EQ(::SHGetKnownFolderPath(kLocalAppData, 0, nullptr, &local), S_OK);
    const fs::path folder = fs::path(local) / L"Microsoft" / L"WindowsApps";
    ::CoTaskMemFree(local);
    return folder;
}

TEST_F(Runner, APlainProgramInTheUsersWindowsAppsIsNoAlias) {
    // Only an alias of Python's own package is taken there; a file anyone could drop is not.
    const fs::path folder = users_windows_apps();
    fs::create_directories(folder);
    place_interpreter(folder);
    struct Remove {
        fs::path path;
        ~Remove() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } remove{folder / "python.exe"};
    script();
    auto result = run("echo");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(label_of(*result), "path");
}

// An elevated run refuses a place someone else could change, before anything starts: the
// program's folder, its script's, the interpreter's folder and the interpreter itself. The
// judgement is told here by name (Wine keeps no access list of its own for a file).
struct TrustCase {
    const char* name;
    const wchar_t* distrusted;  // the name of the one place someone else could change
    std::string_view prefix;    // none: the run goes ahead
    std::string_view fix;
};

class Trust : public Runner, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(Trust, AnElevatedRunStartsNothingFromAPlaceOthersCouldChange) {
    const TrustCase& c = GetParam();
    // An all-users registration in a folder of its own, as C:\Python312 would be.
    place_interpreter(m_root / "Python312");
    MachineWidePythons machine;
    machine.add(core("3.12", "Python312"), m_root.path());
    script();
    const fs::path marker = m_root / "started.json";
    mark_starts(marker);
    std::vector<fs::path> judged;
    ServiceLocations elevated{app() / "ardentis.exe", process::Privilege::elevated,
                              [&](const fs::path& place) -> std::optional<std::string> {
                                  judged.push_back(place);
                                  if (place.filename() == c.distrusted) {
                                      return utf8(place) + " S-1-5-11 拥有写入权限";
                                  }
                                  return std::nullopt;
                              }};
    auto result = run_service_script_from(elevated, "inspect_state", {});
    EXPECT_EQ(judged.front(), app());
    if (c.prefix.empty()) {
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(label_of(*result), "Python312");
        EXPECT_TRUE(fs::exists(marker));
        EXPECT_EQ(judged,
                  (std::vector<fs::path>{app(), app() / "python_service", m_root / "Python312",
                                         m_root / "Python312" / "python.exe"}));
        return;
    }
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
    EXPECT_TRUE(result.error().ends_with(c.fix)) << result.error();
    EXPECT_NE(result.error().find(" S-1-5-11 拥有写入权限"), std::string::npos);
    EXPECT_FALSE(fs::exists(marker)) << "the interpreter was started";
}

INSTANTIATE_TEST_SUITE_P(
    Places, Trust,
    ::testing::Values(TrustCase{"all_the_administrators_own", L"elsewhere", {}, {}},
                      TrustCase{"program_folder", L"app", kUntrustedInstallPrefix,
                                kUntrustedInstallFix},
                      TrustCase{"script_folder", L"python_service", kUntrustedInstallPrefix,
                                kUntrustedInstallFix},
                      TrustCase{"interpreter_folder", L"Python312", kUntrustedInterpreterPrefix,
                                kUntrustedInterpreterFix},
                      TrustCase{"interpreter", L"python.exe", kUntrustedInterpreterPrefix,
                                kUntrustedInterpreterFix}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Runner, TheSystemsJudgementReadsRealAccessListsOnly) {
    // A folder of this user's temporary tree: the user may change it.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr) {
        // Wine reads back a default list owned by the user for every file, the system folder
        // too: nothing there is worth judging, and nothing is refused.
        EXPECT_EQ(process::changeable_by_others(app()), std::nullopt);
    } else {
        EXPECT_NE(process::changeable_by_others(app()), std::nullopt);
    }
}

TEST_F(Runner, AStandardRunJudgesNothing) {
    script();
    ServiceLocations standard{app() / "ardentis.exe", process::Privilege::standard,
                              [](const fs::path& place) -> std::optional<std::string> {
                                  ADD_FAILURE() << utf8(place) << " judged";
                                  return "?";
                              }};
    auto result = run_service_script_from(standard, "inspect_state", {});
    EXPECT_TRUE(result) << result.error();
}

TEST_F(Runner, StartFailureIsReportedWithTheSystemErrorNumber) {
    // A python.exe the system cannot run. Wine words its messages differently, so only the
    // prefix and the number are compared.
    write_text(app() / "python.exe", "not a program");
    script();
    auto result = run("echo");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with(kStartFailedPrefix)) << result.error();
    EXPECT_TRUE(result.error().ends_with("(os error 193)")) << result.error();
}

TEST_F(Runner, TimeLimitReplacesAnInheritedOneWhateverItsCase) {
    // Windows names are case-blind: a stale entry spelt otherwise must not survive beside ours.
    ScopedEnvW stale(L"ardentis_time_limit_ms", L"1");
    script();
    RunnerLimits limits;
    limits.timeout = std::chrono::seconds(42);
    auto result = run("env", {"ARDENTIS_TIME_LIMIT_MS"}, limits);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, json::parse(R"(["42000", 1])"));
    // The rest of the environment is still inherited.
    result = run("env", {"PATH"}, limits);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)[1], 1);
    EXPECT_FALSE((*result)[0].is_null());
}

#include "../runner_cases.inc"

// What only Windows exit codes carry: an exception code, and more than 8 bits.
INSTANTIATE_TEST_SUITE_P(
    Win32Streams, Outcome,
    ::testing::Values(
        // What a crash leaves: the exception code as exit code, in full.
        OutcomeCase{"crash_code_counts_as_failure", "0xC0000005", "{}\r\n", "", nullptr, "{}"},
        OutcomeCase{"exit_code_256_is_not_success", "256", "{}", "", nullptr, "{}"},
        OutcomeCase{"silent_crash_code_in_hex", "0xC0000005", "", "", nullptr,
                    "Python 服务异常退出（退出码 0xC0000005）"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ardentis
