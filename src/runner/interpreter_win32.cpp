#include "runner/interpreter_win32.hpp"

#include <windows.h>
#include <winioctl.h>

#include <array>
#include <cstring>
#include <fstream>
#include <vector>

namespace ardentis::process::win32 {
namespace {

namespace fs = std::filesystem;

constexpr std::wstring_view kPythonPublisher = L"PythonSoftwareFoundation.";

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

bool is_python_package(std::wstring_view package) {
    return package.size() > kPythonPublisher.size() &&
           ::CompareStringOrdinal(package.data(), static_cast<int>(kPythonPublisher.size()),
                                  kPythonPublisher.data(),
                                  static_cast<int>(kPythonPublisher.size()), TRUE) == CSTR_EQUAL;
}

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
    const std::span<const std::byte> whole(buffer.data(), read ? got : 0);
    const auto tag = read_at<std::uint32_t>(whole, 0);
    if (!tag || *tag != IO_REPARSE_TAG_APPEXECLINK) {
        return std::nullopt;
    }
    return alias_package(whole.subspan(kHeader));
}

bool is_32_bit_image(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::array<char, 4096> head{};
    in.read(head.data(), head.size());
    const std::span<const std::byte> data(reinterpret_cast<const std::byte*>(head.data()),
                                          static_cast<std::size_t>(in.gcount()));
    const auto dos = read_at<std::uint16_t>(data, 0);
    const auto pe_offset = read_at<std::uint32_t>(data, 0x3C);
    if (!dos || *dos != IMAGE_DOS_SIGNATURE || !pe_offset) {
        return false;
    }
    const auto signature = read_at<std::uint32_t>(data, *pe_offset);
    const auto machine = read_at<std::uint16_t>(data, std::size_t{*pe_offset} + 4);
    if (!signature || *signature != IMAGE_NT_SIGNATURE || !machine) {
        return false;
    }
    return *machine == IMAGE_FILE_MACHINE_I386 || *machine == IMAGE_FILE_MACHINE_ARMNT;
}

}  // namespace ardentis::process::win32
