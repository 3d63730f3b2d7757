#pragma once

// Windows only: what the interpreter search reads from a candidate file besides its place.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ardentis::process {

// The package an app execution alias (a reparse point tagged IO_REPARSE_TAG_APPEXECLINK) starts,
// from its reparse data after the 8-byte header: a 32-bit version (3), then NUL-terminated
// UTF-16 texts, the first of which is the package's full name. None when malformed.
std::optional<std::wstring> alias_package(std::span<const std::byte> data);

// Whether an alias of this package starts Python itself: the Python Software Foundation's
// packages (the Python install manager, the Store's Python), not the App Installer's
// placeholder of the same name, which opens the Store.
bool is_python_package(std::wstring_view package);

// The package of the alias at `path`, or none when it is no alias.
std::optional<std::wstring> read_alias_package(const std::filesystem::path& path);

// A 32-bit image (x86 or 32-bit ARM), read from its PE header. Anything unreadable is not: it
// fails with its own reason when started.
bool is_32_bit_image(const std::filesystem::path& path);

}  // namespace ardentis::process
