#include "shell/shell.hpp"

namespace ardentis {

// Until the program registers its own handler, the channel knows no command at all.
ShellBuilder::ShellBuilder() : m_handler([](Command) { return false; }) {}

ShellBuilder& ShellBuilder::invoke_handler(CommandHandler handler) {
    m_handler = std::move(handler);
    return *this;
}

std::expected<void, std::string> ShellBuilder::run(const AppContext& context) && {
    return run_shell(context, std::move(m_handler));
}

}  // namespace ardentis
