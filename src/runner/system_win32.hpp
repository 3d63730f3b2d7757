#pragma once

// Windows only: the small helpers that the runner's Windows files (process creation and the
// interpreter search) share.

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ardentis::process {

inline bool is_file(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Calls `get(buffer, size)` (a Win32 "fill this buffer" function) with a growing buffer.
template <typename Get>
inline std::optional<std::wstring> read_growing(Get get) {
    // The buffer starts at 260 characters and doubles when short: 260, 520, up to 33280. The next
    // size, 66560, is over the limit and ends the loop.
    std::wstring buffer(MAX_PATH, L'\0');
    while (buffer.size() <= 64 * 1024) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD length = get(buffer.data(), static_cast<DWORD>(buffer.size()));
        // A value of length zero is reported like a failure.
        if (length == 0) {
            return std::nullopt;
        }
        if (length < buffer.size() && ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            buffer.resize(length);
            return buffer;
        }
        // Some functions return the size they need, others only fill the buffer; the larger of the
        // two guesses serves both.
        buffer.resize(std::max<std::size_t>(buffer.size() * 2, length + 1));
    }
    return std::nullopt;
}

// Names compare as Windows compares them: ordinal, without regard to case.
inline int compare_names(std::wstring_view a, std::wstring_view b) {
    const int order = ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                             static_cast<int>(b.size()), TRUE);
    // CompareStringOrdinal answers 1, 2 or 3 for less, equal and greater; subtracting 2 gives the
    // usual negative, zero or positive.
    return order - CSTR_EQUAL;
}

inline bool same_name(std::wstring_view a, std::wstring_view b) {
    return compare_names(a, b) == 0;
}

}  // namespace ardentis::process
