#include "commands/dispatcher.hpp"
#include "main/context_thread.hpp"
#include "main/startup.hpp"
#include "shell/shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fatal(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
    std::exit(ardentis::startup_failure_status);
}

}  // namespace

int main() {
    ardentis::ShellBuilder builder;
    builder.invoke_handler(ardentis::dispatch_command);

    auto context = ardentis::build_context_on_thread(ardentis::embedded_asset_table(),
                                                     ardentis::context_stack_size);
    if (!context) {
        fatal(context.error());
    }
    if (auto ran = std::move(builder).run(*context); !ran) {
        fatal(ardentis::run_failure_text(ran.error()));
    }
    return 0;
}
