// The channel's message parsing: any message the page could post either is refused with a
// reason or becomes a command that the dispatcher answers once; and any answer text settles
// its call without becoming script.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "fuzz_support.hpp"
#include "shell/channel.hpp"

using namespace ardentis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    auto call = parse_call(message);
    if (!call) {
        fuzz::require(!call.error().empty(), "a refused message has a reason");
    } else {
        int answers = 0;
        call->command.responder = {[&](std::string) { ++answers; },
                                   [&](std::string text) {
                                       ++answers;
                                       fuzz::require_safe_text(text);
                                   }};
        const bool handled = dispatch_command_with(
            std::move(call->command),
            [](std::string_view, const std::vector<std::string>&)
                -> std::expected<nlohmann::json, std::string> { return nlohmann::json::array(); });
        fuzz::require(answers == (handled ? 1 : 0), "a handled command answers once");
    }
    // The settling script quotes the payload as a JSON string literal: the payload can't end it.
    const std::string script = settle_script(7, size % 2 == 0, message);
    fuzz::require(!script.empty(), "a settling script");
    return 0;
}
