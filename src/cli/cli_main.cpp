#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "runner/runner.hpp"

int main(int argc, char** argv) {
    // Ctrl-C or a termination request must stop the remediation too, not only this tool.
    ardentis::cancel_service_scripts_on_interrupt();
    const std::vector<std::string> args(argv + 1, argv + argc);
    return ardentis::run_cli(args, std::cout, std::cerr);
}
