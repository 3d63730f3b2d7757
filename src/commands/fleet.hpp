#pragma once

#include <ostream>

#include "commands/dispatcher.hpp"

namespace ardentis {

// Exit statuses of `check` and `remediate-all`, for deployment tools: every item at the
// baseline, or the summary printed and some item not.
inline constexpr int kExitCompliant = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitNotCompliant = 3;

// `ardentis-cli check`: inspects the endpoint through the dispatcher and prints the compliance
// summary on `out`. A failure prints its reason on `err` and gives kExitFailed.
int run_check(std::ostream& out, std::ostream& err, const ServiceRunner& runner);

// `ardentis-cli remediate-all`: runs, in the dashboard's order, the remediation of each item
// outside the baseline, with progress lines on `err`; stops at the first failure. Then
// inspects again and prints the summary as `check` does; the status is check's, but
// kExitFailed when a remediation failed.
int run_remediate_all(std::ostream& out, std::ostream& err, const ServiceRunner& runner);

}  // namespace ardentis
