#include "main/program.hpp"

#include <utility>

#include "commands/dispatcher.hpp"
#include "elevation/elevation.hpp"
#include "main/context_thread.hpp"
#include "main/startup.hpp"
#include "shell/shell.hpp"

namespace ardentis {

int run_program() {
    ShellBuilder builder;
    // Remediations asked for by a window that is not elevated go through the consent step.
    builder.invoke_handler([runner = window_service_runner()](Command command) {
        return dispatch_command_with(std::move(command), runner);
    });

    auto context = build_context_on_thread(embedded_asset_table(), context_stack_size);
    if (!context) {
        report_startup_failure(context.error());
        return startup_failure_status;
    }
    if (auto ran = std::move(builder).run(*context); !ran) {
        report_startup_failure(run_failure_text(shell_name(), ran.error()));
        return startup_failure_status;
    }
    return 0;
}

}  // namespace ardentis
