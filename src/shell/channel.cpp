/*
 * Builds the JavaScript through which a page calls native commands, and translates between that
 * script and C++ in both directions. A call leaves the page as one JSON text, which parse_call
 * checks and turns into an IncomingCall. The id it carries must come back through settle_script or
 * settle_message, where it picks the waiting promise out of the script's `pending` map. The C++
 * functions keep no state between calls, so their caller holds on to the id until it answers.
 */
#include "shell/channel.hpp"

#include <nlohmann/json.hpp>

#include "records/bounded_json.hpp"

namespace ardentis {

// The WebKit transport below spells this name out as `messageHandlers.ardentis`; changing one
// without the other would leave the page posting to a handler nobody registered.
const std::string_view channel_handler_name = "ardentis";

namespace {

// Ids only grow within one document; answers meant for an earlier document never reach this one
// because the bridge drops them once a new document starts. `post` and `listen` are the
// transport's two halves.
constexpr std::string_view channel_core = R"JS(
  const pending = new Map();
  let nextId = 1;
  const encode = (id, name, args) => {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const view = args instanceof ArrayBuffer
        ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      return JSON.stringify({ id, name, bytes: Array.from(view) });
    }
    return JSON.stringify({ id, name, args: args === undefined || args === null ? {} : args });
  };
  const invoke = (name, args) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      let message;
      try {
        message = encode(id, String(name), args);
      } catch (error) {
        reject(String(error && error.message ? error.message : error));
        return;
      }
      pending.set(id, { resolve, reject });
      post(message);
    });
  const settle = (id, resolved, payload) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (!resolved) {
      call.reject(payload);
      return;
    }
    let value;
    try {
      value = JSON.parse(payload);
    } catch (error) {
      call.reject(String(error && error.message ? error.message : error));
      return;
    }
    call.resolve(value);
  };
  listen(settle);
  Object.defineProperty(window, "__ARDENTIS__", {
    value: Object.freeze({ invoke, settle }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
)JS";

// `listen` has nothing to do here: the text from settle_script calls the published `settle`
// directly.
constexpr std::string_view webkit_transport = R"JS(
  const post = (message) => window.webkit.messageHandlers.ardentis.postMessage(message);
  const listen = () => {};
)JS";

// Answers come as web messages; anything else the host might post is not ours to read.
constexpr std::string_view webview2_transport = R"JS(
  const post = (message) => window.chrome.webview.postMessage(message);
  const listen = (settle) =>
    window.chrome.webview.addEventListener("message", (event) => {
      const data = event.data;
      if (data && typeof data.id === "number" && typeof data.payload === "string") {
        settle(data.id, data.resolved === true, data.payload);
      }
    });
)JS";

}  // namespace

// The transport has to precede the core, whose `listen(settle)` runs at once and would throw if
// the constants were not yet initialised. The enclosing function keeps `post`, `pending` and the
// rest out of the page's global scope, leaving `__ARDENTIS__` as the one name added to window.
std::string channel_script(ChannelTransport transport) {
    std::string script = "(() => {";
    script += transport == ChannelTransport::webkit ? webkit_transport : webview2_transport;
    script += channel_core;
    script += "})();\n";
    return script;
}

std::expected<IncomingCall, std::string> parse_call(std::string_view message) {
    // {"name":"evil","name":"360"} would otherwise install whichever came last.
    auto parsed = parse_json(message, {.refuse_repeated_keys = true});
    if (!parsed) {
        return std::unexpected("command message is not JSON: " + parsed.error());
    }
    if (!parsed->is_object()) {
        return std::unexpected("command message is not a JSON object");
    }
    const nlohmann::json& json = *parsed;
    const auto id = json.find("id");
    // The parser stores non-negative integers as unsigned, so -1, 1.0 and "1" are all refused
    // here.
    if (id == json.end() || !id->is_number_unsigned()) {
        return std::unexpected("command message has no call id");
    }
    const auto name = json.find("name");
    if (name == json.end() || !name->is_string()) {
        return std::unexpected("command message has no command name");
    }
    IncomingCall call;
    call.id = id->get<std::uint64_t>();
    call.command.name = name->get<std::string>();
    // `bytes` wins when both members are present. An empty array still counts as a byte payload
    // and gives an empty vector, not the empty object used for absent arguments.
    if (const auto bytes = json.find("bytes"); bytes != json.end()) {
        std::vector<std::uint8_t> payload;
        if (!bytes->is_array()) {
            return std::unexpected("command message has a malformed byte payload");
        }
        payload.reserve(bytes->size());
        for (const auto& byte : *bytes) {
            // The type test makes the 64-bit read valid, and the range test comes before
            // narrowing: 256 would otherwise wrap to 0.
            if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) {
                return std::unexpected("command message has a malformed byte payload");
            }
            payload.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
        }
        call.command.args = std::move(payload);
    } else if (const auto args = json.find("args"); args != json.end()) {
        // The value goes on as it came, be it object, array, string or null; checking its shape is
        // left to whoever handles the command.
        call.command.args = *args;
    } else {
        // The page gets here too: JSON.stringify omits a member whose value is a function, so
        // `invoke("x", () => {})` sends neither `args` nor `bytes`.
        call.command.args = nlohmann::json::object();
    }
    return call;
}

std::string settle_script(std::uint64_t id, bool resolved, std::string_view payload) {
    // Answers may carry bytes that are not UTF-8 (a script's own error output); they reach the
    // page as U+FFFD rather than failing the answer.
    const std::string literal = nlohmann::json(std::string(payload))
                                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // For id 7, resolved, and payload {"a":1} this gives window.__ARDENTIS__.settle(7, true,
    // "{\"a\":1}"); and `settle` then parses the string once more to get the object.
    return "window.__ARDENTIS__.settle(" + std::to_string(id) + ", " +
           (resolved ? "true" : "false") + ", " + literal + ");";
}

std::string settle_message(std::uint64_t id, bool resolved, std::string_view payload) {
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    const nlohmann::json message = {
        {"id", id},
        {"resolved", resolved},
        {"payload", std::string(payload)},
    };
    // The default error handler would throw on a payload that is not valid UTF-8, and the call
    // would go unanswered.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ardentis
