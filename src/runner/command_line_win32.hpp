#pragma once

// Windows only: a command line built the way run_captured builds its own, for callers that
// start a program by other means (ShellExecuteExW's parameters).

#include <string>
#include <vector>

namespace ardentis::process {

// The UTF-8 arguments joined by blanks, each quoted by the MSVCRT rules so that the program
// reads back exactly these arguments.
std::wstring quote_arguments(const std::vector<std::string>& arguments);

}  // namespace ardentis::process
