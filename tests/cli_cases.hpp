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
           R"("softwares":[],"logs":[],"lastScanAt":"t"})"
           "\n";
}

struct CliRun {
    int status;
    std::string out;
    std::string err;
};

}  // namespace ardentis::testing
