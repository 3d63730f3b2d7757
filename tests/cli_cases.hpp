#pragma once

// What the ardentis-cli tests on both platforms share besides the cases themselves (see
// cli_cases.inc).

#include <string>
#include <string_view>

namespace ardentis::testing {

// The service state both platforms' script stand-ins answer with, one line.
inline std::string state_text(std::string_view terminal_name) {
    return R"({"terminalName":")" + std::string(terminal_name) +
           R"(","remoteDesktopPort":3389,"targetRemoteDesktopPort":33899,)"
           R"("remoteDesktopRuleReady":false,"firewallEnabled":true,"dangerousPorts":[],)"
           R"("softwares":[],"logs":[],"lastScanAt":"t",)"
           R"("compliance":{"remote":{"met":false,"portMet":false},"firewall":{"met":true},)"
           R"("ports":{"met":true},"software":{}}})"
           "\n";
}

// A broken log's verification, as both stand-ins answer `verify_log`, one line.
inline constexpr std::string_view kVerificationText =
    R"({"intact":false,"entryCount":12,"firstMismatchId":"1718000000123-0a1b2c3d4e5f6789",)"
    R"("headHash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"})"
    "\n";

struct CliRun {
    int status;
    std::string out;
    std::string err;
};

}  // namespace ardentis::testing
