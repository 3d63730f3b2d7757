/*
 * Answers two commands with fixed JSON, one after a two-second sleep, and returns false for other
 * names without calling the responder.
 */
#include "commands/dispatcher.hpp"

#include <chrono>
#include <thread>

namespace ardentis {

bool dispatch_command(Command command) {
    if (command.name == "inspect_state") {
        command.responder.resolve(R"({"terminalName":"FIXTURE-PC"})");
        return true;
    }
    if (command.name == "list_logs") {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        command.responder.resolve("[]");
        return true;
    }
    return false;
}

}  // namespace ardentis
