#pragma once

// Windows only: the named pipe that carries one of a child's output streams to the runner.

#include <windows.h>

#include <expected>
#include <functional>
#include <string>

#include "win32/handle.hpp"

namespace ardentis::process {

struct OutputPipe {
    win32::UniqueHandle ours;    // overlapped, read end
    win32::UniqueHandle childs;  // synchronous, inheritable write end
};

// "\\.\pipe\ardentis-runner-" followed by 128 random bits as hexadecimal digits; empty when the
// system has no randomness to give.
std::wstring random_pipe_name();

// Creates the pipe under the first name from `next_name` that nobody holds yet, as its only
// instance, with an access list that lets this process's own account alone open it or add an
// instance; a name already taken (by anyone, with any access list) is passed over for the next
// one, a few times. The system error when no pipe could be made.
std::expected<OutputPipe, DWORD> make_output_pipe(
    const std::function<std::wstring()>& next_name = random_pipe_name);

}  // namespace ardentis::process
