/*
 * Hands control to the shared start-up sequence and returns its status.
 */
#include "main/program.hpp"

int main() {
    return ardentis::run_program();
}
