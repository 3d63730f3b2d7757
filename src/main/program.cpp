#include "main/program.hpp"

#include "commands/dispatcher.hpp"
#include "main/context_thread.hpp"
#include "main/startup.hpp"
#include "shell/shell.hpp"

namespace ardentis {

int run_program() {
    ShellBuilder builder;
    builder.invoke_handler(dispatch_command);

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
