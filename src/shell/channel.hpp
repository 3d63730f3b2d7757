#pragma once

#include "commands/command.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ardentis {

// How messages travel between the page and the program: WebKit's script message handler named
// `channel_handler_name`, with answers evaluated as script; or WebView2's `chrome.webview`, with
// answers posted back as web messages.
enum class ChannelTransport { webkit, webview2 };

// The page side of the command channel, injected into the page before its own scripts run:
// `window.__ARDENTIS__.invoke(name, args)` posts {id, name, args | bytes} to the program and
// returns a Promise that `settle_script` or `settle_message` later settles.
extern const std::string_view channel_handler_name;
std::string channel_script(ChannelTransport transport);

struct IncomingCall {
    std::uint64_t id = 0;
    Command command;  // without a responder; the shell attaches one
};

// Reads one message posted by `channel_script`. An error names what was wrong with it.
std::expected<IncomingCall, std::string> parse_call(std::string_view message);

// A script that settles call `id` in the page: resolves with the JSON value `payload`, or rejects
// with `payload` as a plain string. Both travel as JSON string literals, so no answer can run as
// script, whatever bytes it holds.
std::string settle_script(std::uint64_t id, bool resolved, std::string_view payload);

// The same answer as a web message: the JSON object {"id", "resolved", "payload"}, the payload
// again a string, so the page reads it exactly as `settle_script` hands it over.
std::string settle_message(std::uint64_t id, bool resolved, std::string_view payload);

}  // namespace ardentis
