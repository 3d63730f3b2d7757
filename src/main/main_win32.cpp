// A GUI-subsystem program: no console window opens with it.
#include "main/program.hpp"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    return ardentis::run_program();
}
