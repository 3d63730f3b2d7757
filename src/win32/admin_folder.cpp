#include "win32/admin_folder.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <utility>

#include "win32/co_task_string.hpp"
#include "win32/error.hpp"
#include "win32/handle.hpp"
#include "win32/text.hpp"

namespace ardentis::win32 {
namespace {

namespace fs = std::filesystem;

// FOLDERID_ProgramData, spelled out: MinGW's import library for it needs a GUID definition unit.
constexpr GUID kProgramData = {
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

// Any right that lets a holder add, replace or remove what is inside, change the object, or
// take it over (windows/folders.py's WRITE_RIGHTS).
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE |
                                     WRITE_DAC | WRITE_OWNER | GENERIC_ALL | GENERIC_WRITE;

// NT SERVICE\TrustedInstaller, which owns the system's own files and may change every folder
// under Program Files: no user can act as it.
bool is_trusted_installer(PSID sid) {
    LocalMemory<PSID> installer;
    if (!::ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                                  installer.out())) {
        return false;
    }
    return ::EqualSid(sid, installer.get()) != 0;
}

bool trusted(PSID sid) {
    return sid != nullptr && ::IsValidSid(sid) &&
           (::IsWellKnownSid(sid, WinLocalSystemSid) ||
            ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || is_trusted_installer(sid));
}

std::string sid_text(PSID sid) {
    LocalMemory<LPWSTR> text;
    if (sid == nullptr || !::IsValidSid(sid) || !::ConvertSidToStringSidW(sid, text.out())) {
        return "未知账户";
    }
    return to_utf8(text.get());
}

std::string path_text(const fs::path& path) {
    return to_utf8(path.native());
}

// The object itself, never what a link there points to: no link, a folder where one is
// expected, and only SYSTEM and Administrators may change it.
std::expected<void, std::string> check_trusted(const fs::path& path, const Judge& judge,
                                               bool folder_only) {
    const UniqueHandle entry(::CreateFileW(
        path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!entry) {
        return std::unexpected(path_text(path) + " 无法打开: " +
                               describe_os_error(static_cast<int>(::GetLastError())));
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(entry.get(), &information)) {
        return std::unexpected(path_text(path) + " 无法读取: " +
                               describe_os_error(static_cast<int>(::GetLastError())));
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::unexpected(path_text(path) + " 是指向其他位置的链接");
    }
    if (folder_only && (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::unexpected(path_text(path) + " 不是文件夹");
    }
    if (auto reason = judge(entry.get())) {
        return std::unexpected(path_text(path) + " " + *reason);
    }
    return {};
}

}  // namespace

std::optional<std::string> untrusted_reason(PSID owner, const ACL* dacl) {
    if (!trusted(owner)) {
        return "所有者为 " + sid_text(owner) + "，不是 SYSTEM 或 Administrators";
    }
    if (dacl == nullptr) {
        return std::string("没有访问控制列表，任何用户都可写入");
    }
    for (DWORD index = 0; index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (!::GetAce(const_cast<ACL*>(dacl), index, &entry)) {
            return std::string("访问控制列表无法读取");
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        PSID sid = nullptr;
        ACCESS_MASK mask = 0;
        switch (header->AceType) {
            case ACCESS_ALLOWED_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
                // Both keep the mask and then the SID at the same places.
                auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
                mask = allowed->Mask;
                sid = &allowed->SidStart;
                break;
            }
            case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
            case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
                // Where the SID sits depends on flags; whoever it names is not one we trust.
                mask = static_cast<ACCESS_ALLOWED_OBJECT_ACE*>(entry)->Mask;
                break;
            default:
                continue;  // denials and audits grant nothing
        }
        if ((mask & kWriteRights) == 0 || trusted(sid)) {
            continue;
        }
        // Reaches only what its creator makes, and only administrators can create here.
        if (sid != nullptr && ::IsWellKnownSid(sid, WinCreatorOwnerSid) &&
            (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        return (sid == nullptr ? std::string("未知账户") : sid_text(sid)) + " 拥有写入权限";
    }
    return std::nullopt;
}

std::optional<std::string> untrusted_reason(HANDLE object) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    const DWORD status = ::GetSecurityInfo(object, SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                           &owner, nullptr, &dacl, nullptr, descriptor.out());
    if (status != ERROR_SUCCESS) {
        return "无法读取权限: " + describe_os_error(static_cast<int>(status));
    }
    return untrusted_reason(owner, dacl);
}

std::optional<fs::path> evidence_folder() {
    CoTaskString known;
    if (::SHGetKnownFolderPath(kProgramData, 0, nullptr, known.out()) != S_OK) {
        return std::nullopt;
    }
    return fs::path(known.view()) / L"Ardentis";
}

Judge system_judge() {
    return [](HANDLE object) { return untrusted_reason(object); };
}

std::expected<void, std::string> check_trusted_folder(const fs::path& path, const Judge& judge) {
    return check_trusted(path, judge, true);
}

std::expected<void, std::string> make_trusted_folder(const fs::path& path, const wchar_t* sddl,
                                                     const Judge& judge) {
    LocalMemory<PSECURITY_DESCRIPTOR> descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                descriptor.out(), nullptr)) {
        return std::unexpected(describe_os_error(static_cast<int>(::GetLastError())));
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    if (!::CreateDirectoryW(path.c_str(), &attributes) &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return std::unexpected(path_text(path) + " 无法创建: " +
                               describe_os_error(static_cast<int>(::GetLastError())));
    }
    // Made just now or found: either way it must not be one someone else prepared.
    return check_trusted_folder(path, judge);
}

std::expected<void, std::string> check_trusted_entry(const fs::path& path, const Judge& judge) {
    return check_trusted(path, judge, false);
}

}  // namespace ardentis::win32
