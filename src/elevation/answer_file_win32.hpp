#pragma once

// Windows only: the answer file an elevated ardentis-cli leaves for the window (see
// elevation_win32.cpp for why it cannot be forged or swapped), and the window its consent
// prompt belongs to.

#include <windows.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "win32/admin_folder.hpp"

namespace ardentis::win32 {

// The window the consent prompt belongs to: this process's own in front, else its first shown
// top-level one; none for a process without a window.
HWND consent_owner_window();

struct AnswerPlace {
    // The evidence folder; answers live in its "answers" folder.
    std::filesystem::path evidence;
    win32::Judge judge;
};

// %ProgramData%\Ardentis, judged by the access lists the system keeps; none without ProgramData.
std::optional<AnswerPlace> system_answer_place();

// Owner Administrators; SYSTEM and Administrators full control; Users may read the folder's
// access list and pass through to a name they know, not list it.
inline constexpr const wchar_t* kAnswersSddl =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a0;;;BU)";
// One answer: Users read it; only SYSTEM and Administrators change it.
inline constexpr const wchar_t* kAnswerSddl = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";

std::filesystem::path answer_path(const AnswerPlace& place, const std::string& id);

// The document under `id`: none when there is no such file; the reason when the folder or the
// file could have been written by someone else, is a link, a hard link or no plain file.
std::expected<std::optional<std::string>, std::string> read_answer(const AnswerPlace& place,
                                                                   const std::string& id);

// Creates the evidence and answers folders with their access lists, or accepts them as they are
// when only SYSTEM and Administrators can change them; the reason otherwise.
std::expected<void, std::string> prepare_answer_place(const AnswerPlace& place);

// Writes the document as a new file (never over an existing one), after making sure the
// evidence and answers folders are the administrators' own, and removes answers older than an
// hour.
std::expected<void, std::string> leave_answer(const AnswerPlace& place, const std::string& id,
                                              const std::string& document);

}  // namespace ardentis::win32
