#pragma once

#include <ostream>

#include "cli/exit_status.hpp"
#include "commands/dispatcher.hpp"

namespace ardentis {

// `check` and `remediate-all` exit with kExitCompliant, kExitNotCompliant or kExitFailed.
inline constexpr int kExitCompliant = kExitAnswered;

// `ardentis-cli check`: inspects the endpoint through the dispatcher and prints the compliance
// summary on `out`. A failure prints its reason on `err` and gives kExitFailed.
int run_check(std::ostream& out, std::ostream& err, const ServiceRunner& runner);

// `ardentis-cli remediate-all`: runs, in the dashboard's order, the remediation of each item
// outside the baseline, with progress lines on `err`; stops at the first failure. Then
// inspects again and prints the summary as `check` does; the status is check's, but
// kExitFailed when a remediation failed.
int run_remediate_all(std::ostream& out, std::ostream& err, const ServiceRunner& runner);

// `ardentis-cli remediate-all --plan [--json]`: inspects the endpoint (a read: nothing is written,
// the store included) and prints, in the order remediate-all would take them, the steps it would
// run and what each would change, waived items and ports named as left alone; with `json`, one
// JSON object. kExitCompliant when no step would run, kExitNotCompliant when some would.
int run_remediation_plan(std::ostream& out, std::ostream& err, const ServiceRunner& runner,
                         bool json);

}  // namespace ardentis
