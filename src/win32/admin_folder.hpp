#pragma once

// Windows only: the folders under the evidence folder (%ProgramData%\Ardentis) that an elevated
// Ardentis writes and others read, and the judgement of whether something there could have been
// prepared or changed by anyone but SYSTEM and Administrators. The rule is the one
// python_service/ardentis_service/windows/folders.py applies to the evidence folder itself.

#include <windows.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ardentis::win32 {

// Owner Administrators; SYSTEM and Administrators full control; Users read and execute;
// protected, so %ProgramData%'s own "Users may create" does not reach in. EVIDENCE_SDDL in
// windows/folders.py, and the access list the installer gives the evidence folder.
inline constexpr const wchar_t* kEvidenceSddl =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Why an object with this owner and access list could be changed by someone other than SYSTEM
// and Administrators, or none. `dacl` null means no access list: everyone may do anything.
// TrustedInstaller counts as theirs too: it owns, and may change, everything under Program Files,
// and no user can act as it.
std::optional<std::string> untrusted_reason(PSID owner, const ACL* dacl);

// The same, read from an open handle (which needs READ_CONTROL).
std::optional<std::string> untrusted_reason(HANDLE object);

// %ProgramData%\Ardentis, from the system, never from the environment.
std::optional<std::filesystem::path> evidence_folder();

// How an open object is judged: untrusted_reason(HANDLE), or a test's own (Wine keeps no access
// list of its own for files, so what it reads back says nothing).
using Judge = std::function<std::optional<std::string>(HANDLE)>;
Judge system_judge();

// The folder at `path` exists, is no link, and only SYSTEM and Administrators can change it.
std::expected<void, std::string> check_trusted_folder(const std::filesystem::path& path,
                                                      const Judge& judge = system_judge());

// The folder or file at `path` is no link, and only SYSTEM and Administrators can change it.
std::expected<void, std::string> check_trusted_entry(const std::filesystem::path& path,
                                                     const Judge& judge = system_judge());

// Creates the folder with `sddl`, or accepts an existing one as check_trusted_folder does.
std::expected<void, std::string> make_trusted_folder(const std::filesystem::path& path,
                                                     const wchar_t* sddl,
                                                     const Judge& judge = system_judge());

}  // namespace ardentis::win32
