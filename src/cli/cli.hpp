#pragma once

#include <ostream>
#include <span>
#include <string>

namespace ardentis {

// `ardentis-cli COMMAND [ARGS_JSON]`: runs one command through dispatch_command, for scripts,
// scheduled tasks and fleet tools. `args` excludes the program name and is UTF-8. Returns one
// of the exit statuses of exit_status.hpp: 0 answered, 1 the command failed, 2 misuse (an
// unknown command, an argument key the command does not take, repeated, missing or with a
// value outside its set: checked against the contract's table before anything runs), 4 a
// verify_log verdict whose chain is not intact.
// `ardentis-cli check` and `ardentis-cli remediate-all` (see fleet.hpp) answer with the
// compliance summary instead, and exit 3 when an item is outside the baseline.
// `ardentis-cli doctor [--json]` (see doctor.hpp) reports what holds on this endpoint, exit 1
// when a check failed; `--help`/`-h` and `--version` answer on `out` with 0.
int run_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace ardentis
