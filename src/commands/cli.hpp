#pragma once

#include <ostream>
#include <span>
#include <string>

namespace ardentis {

// `ardentis-cli COMMAND [ARGS_JSON]`: runs one command through dispatch_command, for scripts,
// scheduled tasks and fleet tools. `args` excludes the program name and is UTF-8. Returns the
// exit status: 0 answered, 1 the command failed or is unknown, 2 misuse.
// `ardentis-cli check` and `ardentis-cli remediate-all` (see fleet.hpp) answer with the
// compliance summary instead, and exit 3 when an item is outside the baseline.
// `ardentis-cli doctor [--json]` (see doctor.hpp) reports what holds on this endpoint, exit 1
// when a check failed; `--help`/`-h` and `--version` answer on `out` with 0.
int run_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace ardentis
