/*
 * Passes the arguments after the program name to run_cli and returns its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "commands/cli.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return ardentis::run_cli(args, std::cout, std::cerr);
}
