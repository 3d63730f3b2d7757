// The system calls the service script's Windows driver makes through ctypes (windows/system.py,
// windows/folders.py, windows/installer.py), made the same way from C++ so they run under Wine:
// system folders come from the system whatever the environment says; the driver's security
// descriptor texts hold exactly the owner and entries it relies on, and a folder is created from
// them (and, on Windows, reads back with them); and a file held open with only read sharing
// cannot be changed, replaced or deleted, yet can still be started.

#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <shlobj.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "win_support.hpp"

namespace ardentis::testing {
namespace {

namespace fs = std::filesystem;

// The same texts as EVIDENCE_SDDL and PRIVATE_SDDL in windows/folders.py (whose tests pin them
// too).
constexpr const wchar_t* kEvidenceSddl =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
constexpr const wchar_t* kPrivateSddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// FOLDERID_ProgramData, spelled out so the test needs no import library for it.
constexpr GUID kProgramData = {
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

template <typename T, auto Free>
struct Owned {
    T value{};
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (value) {
            Free(value);
        }
    }
};

struct Handle {
    HANDLE value;
    explicit Handle(HANDLE h) : value(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (value != INVALID_HANDLE_VALUE && value != nullptr) {
            ::CloseHandle(value);
        }
    }
};

std::wstring sid_text(PSID sid) {
    Owned<LPWSTR, ::LocalFree> text;
    if (!::ConvertSidToStringSidW(sid, &text.value)) {
        return L"?";
    }
    return text.value;
}

std::wstring system_text(UINT (*call)(LPWSTR, UINT)) {
    std::wstring buffer(32768, L'\0');
    const UINT length = call(buffer.data(), static_cast<UINT>(buffer.size()));
    buffer.resize(length < buffer.size() ? length : 0);
    return buffer;
}

TEST(TrustWin32, SystemFoldersDoNotFollowTheEnvironment) {
    const std::wstring planted = L"C:\\planted by a user";
    ScopedEnvW program_data(L"ProgramData", planted);
    ScopedEnvW system_root(L"SystemRoot", planted);
    ScopedEnvW windir(L"windir", planted);

    Owned<PWSTR, ::CoTaskMemFree> known;
    ASSERT_EQ(::SHGetKnownFolderPath(kProgramData, 0, nullptr, &known.value), S_OK);
    const std::wstring program_data_path = known.value;
    EXPECT_NE(program_data_path.rfind(planted, 0), 0u);
    EXPECT_TRUE(fs::is_directory(program_data_path));

    for (const auto& folder :
         {system_text(::GetSystemDirectoryW), system_text(::GetSystemWindowsDirectoryW)}) {
        ASSERT_FALSE(folder.empty());
        EXPECT_NE(folder.rfind(planted, 0), 0u);
        EXPECT_TRUE(fs::is_directory(folder));
    }
    EXPECT_TRUE(fs::exists(fs::path(system_text(::GetSystemDirectoryW)) / L"kernel32.dll"));
}

struct ExpectedAce {
    const wchar_t* sid;
    ACCESS_MASK mask;
};

// The owner and entries of a descriptor, checked the way windows/folders.py reads a folder's: the
// entry count from the list's header, the mask at offset 4 of an entry and the SID at 8.
void expect_security(PSID owner, PACL dacl, const std::vector<ExpectedAce>& expected) {
    EXPECT_EQ(sid_text(owner), L"S-1-5-32-544");
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, expected.size());
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        ASSERT_TRUE(::GetAce(dacl, index, &entry));
        const auto* bytes = static_cast<BYTE*>(entry);
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                  OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        EXPECT_EQ(*reinterpret_cast<const DWORD*>(bytes + 4), expected[index].mask);
        EXPECT_EQ(sid_text(const_cast<BYTE*>(bytes + 8)), expected[index].sid);
    }
}

// Wine does not keep the descriptor a folder is created with (it answers a default one), so
// what a folder reads back is checked on Windows only.
bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(TrustWin32, FoldersAreCreatedWithTheDriversAccessLists) {
    WinTempDir temp;
    const std::vector<std::pair<const wchar_t*, std::vector<ExpectedAce>>> cases = {
        {kEvidenceSddl,
         {{L"S-1-5-18", FILE_ALL_ACCESS},
          {L"S-1-5-32-544", FILE_ALL_ACCESS},
          {L"S-1-5-32-545", 0x1200A9}}},
        {kPrivateSddl, {{L"S-1-5-18", FILE_ALL_ACCESS}, {L"S-1-5-32-544", FILE_ALL_ACCESS}}},
    };
    int serial = 0;
    for (const auto& [sddl, expected] : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << serial);
        Owned<PSECURITY_DESCRIPTOR, ::LocalFree> descriptor;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl, SDDL_REVISION_1, &descriptor.value, nullptr))
            << ::GetLastError();
        PSID owner = nullptr;
        BOOL defaulted = FALSE;
        ASSERT_TRUE(::GetSecurityDescriptorOwner(descriptor.value, &owner, &defaulted));
        BOOL present = FALSE;
        PACL dacl = nullptr;
        ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor.value, &present, &dacl, &defaulted));
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        ASSERT_TRUE(::GetSecurityDescriptorControl(descriptor.value, &control, &revision));
        EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing is inherited from the parent";
        expect_security(owner, dacl, expected);

        const fs::path path = temp.path() / (L"Ardentis " + std::to_wstring(serial++));
        SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.value, FALSE};
        ASSERT_TRUE(::CreateDirectoryW(path.c_str(), &attributes)) << ::GetLastError();
        // A folder that is already there is reported, never taken over.
        EXPECT_FALSE(::CreateDirectoryW(path.c_str(), &attributes));
        EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

        if (under_wine()) {
            continue;
        }
        PSID folder_owner = nullptr;
        PACL folder_dacl = nullptr;
        Owned<PSECURITY_DESCRIPTOR, ::LocalFree> folder;
        ASSERT_EQ(
            ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &folder_owner, nullptr, &folder_dacl, nullptr, &folder.value),
            ERROR_SUCCESS);
        expect_security(folder_owner, folder_dacl, expected);
    }
}

TEST(TrustWin32, AReadSharedFileCannotBeChangedButCanBeStarted) {
    WinTempDir temp;
    const fs::path installer = temp.path() / L"setup.exe";
    fs::copy_file(standin_interpreter(), installer);

    // As LockedFile in windows/installer.py opens it.
    Handle locked(::CreateFileW(installer.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(locked.value, INVALID_HANDLE_VALUE) << ::GetLastError();

    Handle writer(::CreateFileW(installer.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_EQ(writer.value, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(::DeleteFileW(installer.c_str()));
    const fs::path aside = temp.path() / L"moved.exe";
    EXPECT_FALSE(::MoveFileExW(installer.c_str(), aside.c_str(), 0));
    EXPECT_TRUE(fs::exists(installer));
    EXPECT_FALSE(fs::exists(aside));

    // Reading (a signature check) still works, and so does starting it.
    Handle reader(::CreateFileW(installer.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_NE(reader.value, INVALID_HANDLE_VALUE) << ::GetLastError();

    std::wstring command = L"\"" + installer.wstring() + L"\" script exit 7";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(::CreateProcessW(installer.c_str(), command.data(), nullptr, nullptr, FALSE,
                                 CREATE_NO_WINDOW, nullptr, temp.path().c_str(), &startup,
                                 &process))
        << ::GetLastError();
    Handle process_handle(process.hProcess);
    Handle thread_handle(process.hThread);
    ASSERT_EQ(::WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(::GetExitCodeProcess(process.hProcess, &code));
    EXPECT_EQ(code, 7u);
}

}  // namespace
}  // namespace ardentis::testing
