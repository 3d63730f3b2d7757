#pragma once

#include <string>

namespace ardentis {

// The whole start-up sequence, then the shell's event loop. Returns the process's exit status:
// 0 once the main window has closed, startup_failure_status after a fatal start-up failure.
int run_program();

// Reports one fatal start-up line where the platform's user or administrator will see it.
// Implemented once per platform.
void report_startup_failure(const std::string& line);

}  // namespace ardentis
