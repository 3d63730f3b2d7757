// The dispatcher's argument reading: any command name of the table with any JSON arguments (or
// a raw byte payload) answers exactly once, passes the script no argument with NUL, and
// rejects with a text that is safe to show. The first byte picks the command.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "fuzz_support.hpp"
#include "records/bounded_json.hpp"

using namespace ardentis;

namespace {

constexpr std::array<std::string_view, 8> kNames{"inspect_state",
                                                 "fix_remote_port",
                                                 "enable_firewall",
                                                 "block_dangerous_ports",
                                                 "install_security_software",
                                                 "list_logs",
                                                 "export_report",
                                                 "unknown"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view name = kNames[data[0] % kNames.size()];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    Command command{std::string(name), nlohmann::json::object(), {}};
    if (auto parsed = parse_json(rest)) {
        command.args = std::move(*parsed);
    } else {
        command.args = std::vector<std::uint8_t>(rest.begin(), rest.end());
    }
    int answers = 0;
    command.responder = {[&](std::string) { ++answers; },
                         [&](std::string text) {
                             ++answers;
                             fuzz::require_safe_text(text);
                         }};
    // The script "fails" with the rest of the input as its reason, so that text is checked too.
    const bool handled = dispatch_command_with(
        std::move(command),
        [&](std::string_view,
            const std::vector<std::string>& extra) -> std::expected<nlohmann::json, std::string> {
            for (const std::string& argument : extra) {
                fuzz::require(argument.find('\0') == std::string::npos,
                              "no NUL reaches the script");
            }
            return std::unexpected(std::string(rest));
        });
    fuzz::require(handled == (name != "unknown"), "the table's names are handled, others not");
    fuzz::require(answers == (handled ? 1 : 0), "exactly one answer");
    return 0;
}
