/*
 * Writes the fatal line to standard error and flushes it.
 */
#include "main/program.hpp"

#include <cstdio>

namespace ardentis {

void report_startup_failure(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace ardentis
