/*
 * Follows a page's call through the shell: text is parsed into a command, run on a worker thread,
 * and answered back to the page as a script or a message. It also checks how request paths are
 * matched to compressed assets. The worker and bridge cases replace the handlers, the UI thread
 * and the page with small recorders, and wait on answer or task counts because answers come from
 * another thread. One channel case runs the page script itself and needs `node` to be installed.
 */
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/channel.hpp"
#include "shell/command_worker.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace ardentis {
namespace {

std::vector<std::uint8_t> brotli(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    // `size` goes in as the capacity and comes back as the number of bytes written, so the resize
    // below cuts off the unused tail.
    EXPECT_TRUE(BrotliEncoderCompress(
        BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

std::string text_of(const Asset& asset) {
    return {asset.bytes.begin(), asset.bytes.end()};
}

// Starts with a doctype, so it counts as HTML even when it is given for a path such as
// `/logo.png`. The expected media types below rely on that.
constexpr std::string_view page =
    "<!doctype html><html><body><div id=\"root\"></div></body></html>";
constexpr std::string_view style = "body{margin:0}";
constexpr std::string_view script = "document.title='x';";

// Built the way the generator builds the program's table: sorted keys, compressed bytes.
class ShippedTable {
  public:
    // The keys are in byte order: `/assets` comes before `/index`, and `B6Al87cu` before
    // `DN3deWN9`. An added entry has to keep that order.
    ShippedTable()
        : m_css(brotli(style)),
          m_js(brotli(script)),
          m_html(brotli(page)),
          m_entries{{{"/assets/index-B6Al87cu.js", m_js},
                     {"/assets/index-DN3deWN9.css", m_css},
                     {"/index.html", m_html}}} {}
    AssetTable table() const { return m_entries; }

  private:
    // Declared before m_entries because members are initialised in declaration order, whatever the
    // initialiser list says, and the entries are built from these vectors.
    std::vector<std::uint8_t> m_css, m_js, m_html;
    std::array<AssetEntry, 3> m_entries;
};

TEST(ResolveAsset, AnswersEveryRequestOfTheShippedTable) {
    const ShippedTable shipped;
    struct Case {
        std::string_view path;
        std::string_view content;
        std::string_view media_type;
    };
    // One trailing slash is tolerated, but two are not: `/assets/index-B6Al87cu.js//` gets the
    // page. Escapes are decoded before the lookup with hex digits in either case, while the path
    // itself is matched case-sensitively, so the upper-case script path gets the page too. A path
    // that matches no entry gets `/index.html` instead of an empty result.
    const Case cases[] = {
        {"/index.html", page, "text/html"},
        {"/index.html/", page, "text/html"},
        {"/assets/index-DN3deWN9.css", style, "text/css"},
        {"/assets/index-DN3deWN9.css/", style, "text/css"},
        {"/assets/index-B6Al87cu.js", script, "text/javascript"},
        {"/assets/index-B6Al87cu.js/", script, "text/javascript"},
        {"/", page, "text/html"},
        {"", page, "text/html"},
        {"/index%2Ehtml", page, "text/html"},
        {"/index%2ehtml", page, "text/html"},
        {"/assets/index-B6Al87cu%2Ejs", script, "text/javascript"},
        {"/ASSETS/INDEX-B6AL87CU.JS", page, "text/html"},
        {"/Index.html", page, "text/html"},
        {"/assets", page, "text/html"},
        {"/assets/", page, "text/html"},
        {"/index", page, "text/html"},
        {"/logo.png", page, "text/html"},
        {"/assets/index-B6Al87cu.js//", page, "text/html"},
        {"/%FF%FE", page, "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        const auto asset = resolve_asset(shipped.table(), c.path);
        // Has to end the test on failure, since the next lines dereference the optional.
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(text_of(*asset), c.content);
        EXPECT_EQ(asset->media_type, c.media_type);
    }
}

TEST(ResolveAsset, FallsBackThroughHtmlAndDirectoryIndex) {
    const auto about = brotli("about page");
    const auto docs = brotli("docs index");
    // The white space before the doctype and its upper-case letters are deliberate test input:
    // neither may keep the content from being recognised as HTML.
    const auto html_text = brotli("  \n<!DOCTYPE HTML><p>notes</p>");
    const auto root = brotli(page);
    const std::array<AssetEntry, 4> entries{{{"/about.html", about},
                                             {"/docs/index.html", docs},
                                             {"/index.html", root},
                                             {"/notes.txt", html_text}}};
    struct Case {
        std::string_view path;
        std::string_view content;
        std::string_view media_type;
    };
    // `/about` finds `/about.html`, and `/docs` finds `/docs/index.html`, with or without the
    // slash, ahead of the root page. The requested path has no extension in these cases and the
    // content no doctype, which leaves the general binary type.
    const Case cases[] = {
        // The media type follows the requested path when the content is not an HTML document.
        {"/about", "about page", "application/octet-stream"},
        {"/about.html", "about page", "text/html"},
        {"/docs", "docs index", "application/octet-stream"},
        {"/docs/", "docs index", "application/octet-stream"},
        // Content that starts as an HTML document is HTML whatever its name says.
        {"/notes.txt", "  \n<!DOCTYPE HTML><p>notes</p>", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        const auto asset = resolve_asset(entries, c.path);
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(text_of(*asset), c.content);
        EXPECT_EQ(asset->media_type, c.media_type);
    }
}

TEST(ResolveAsset, GivesNothingWithoutPageEntryOrForDamagedBytes) {
    const auto css = brotli(style);
    // Without an `/index.html` entry there is no last resort, so an unknown path gives an empty
    // result while a listed one still resolves.
    const std::array<AssetEntry, 1> without_page{{{"/app.css", css}}};
    EXPECT_FALSE(resolve_asset(without_page, "/other").has_value());
    EXPECT_TRUE(resolve_asset(without_page, "/app.css").has_value());

    auto truncated = brotli(page);
    // Half of a Brotli stream can be partly decoded, but it never reaches its end. The result must
    // be empty, not the part that came out.
    truncated.resize(truncated.size() / 2);
    const std::array<std::uint8_t, 4> garbage{0xff, 0xff, 0xff, 0xff};
    const std::array<AssetEntry, 2> damaged{{{"/cut.html", truncated}, {"/index.html", garbage}}};
    EXPECT_FALSE(resolve_asset(damaged, "/cut.html").has_value());
    EXPECT_FALSE(resolve_asset(damaged, "/").has_value());
}

TEST(PercentDecode, KeepsMalformedEscapesAndReplacesBadUtf8) {
    // An escape needs two hex digits, so `%zz` and the cut-off `%4` stay as written. UTF-8 is
    // checked after decoding, which lets three escapes join into one character. C0 can never start
    // a sequence, and F4 cannot be followed by 90 because that would pass U+10FFFF, so in those
    // cases each byte is replaced separately.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/a%2Eb", "/a.b"},
        {"%41%62", "Ab"},
        {"%zz%4", "%zz%4"},
        {"%", "%"},
        {"%E4%B8%AD", "中"},
        {"中", "中"},
        {"%FF", "\xef\xbf\xbd"},
        {"%E4%B8", "\xef\xbf\xbd"},  // one truncated sequence is one fault
        {"%E4%B8x", "\xef\xbf\xbdx"},
        {"%C0%AF", "\xef\xbf\xbd\xef\xbf\xbd"},                 // overlong "/"
        {"%ED%A0%80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"%F4%90%80%80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(percent_decode_lossy(input), expected) << input;
    }
}

TEST(Channel, ReadsCallsPostedByThePage) {
    auto call = parse_call(R"({"id":7,"name":"install_security_software","args":{"name":"360"}})");
    ASSERT_TRUE(call.has_value()) << call.error();
    EXPECT_EQ(call->id, 7u);
    EXPECT_EQ(call->command.name, "install_security_software");
    EXPECT_EQ(std::get<nlohmann::json>(call->command.args), (nlohmann::json{{"name", "360"}}));

    // Left-out `args` become an empty object, not null.
    call = parse_call(R"({"id":1,"name":"inspect_state"})");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(std::get<nlohmann::json>(call->command.args), nlohmann::json::object());

    // `bytes` in place of `args` selects the other alternative of the variant, and std::get throws
    // if the wrong one is held. 255 is the highest element accepted; 256 is refused below.
    call = parse_call(R"({"id":2,"name":"upload","bytes":[0,1,255]})");
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(call->command.args),
              (std::vector<std::uint8_t>{0, 1, 255}));

    // A call must be a JSON object with a non-negative id and a string name, and `bytes`, if
    // given, must be an array of byte values. Each text here breaks one of these rules or repeats
    // a key.
    for (const std::string_view bad : {
             R"(not json)",
             R"([1,2])",
             R"({"name":"inspect_state"})",
             R"({"id":-1,"name":"inspect_state"})",
             R"({"id":1,"name":5})",
             R"({"id":1,"name":"x","bytes":[256]})",
             R"({"id":1,"name":"x","bytes":"abc"})",
             // Repeated keys name no one call, product or id.
             R"({"id":1,"name":"install_security_software","args":{"name":"evil","name":"360"}})",
             R"({"id":1,"name":"enable_firewall","name":"install_security_software"})",
             R"({"id":1,"id":2,"name":"inspect_state"})",
         }) {
        EXPECT_FALSE(parse_call(bad).has_value()) << bad;
    }
}

// The answer must reach the page as data: whatever it holds, the script is one call whose last
// argument is a JSON string literal carrying exactly that text.
TEST(Channel, SettleScriptCarriesAnswersAsStringLiterals) {
    const std::string prefix_ok = "window.__ARDENTIS__.settle(42, true, ";
    const std::string prefix_err = "window.__ARDENTIS__.settle(42, false, ";
    // These hold what could end the literal or the call early: a quote followed by `);`, a
    // backslash, a newline, and U+2028, which JavaScript before ES2019 took as a line end inside a
    // string.
    const std::string_view payloads[] = {
        R"({"a":[1,2],"b":"中文"})",       "Command nope not found",      "\"); alert(1); (\"",
        "back\\slash\nnew line </script>", "\xe2\x80\xa8 line separator",
    };
    for (const auto payload : payloads) {
        for (const bool resolved : {true, false}) {
            const std::string script = settle_script(42, resolved, payload);
            const std::string& prefix = resolved ? prefix_ok : prefix_err;
            ASSERT_TRUE(script.starts_with(prefix)) << script;
            ASSERT_TRUE(script.ends_with(");")) << script;
            // The 2 is the length of the closing `);`. If a payload broke out of its literal, text
            // would follow the string and the JSON parse below would throw.
            const auto literal = script.substr(prefix.size(), script.size() - prefix.size() - 2);
            const auto decoded = nlohmann::json::parse(literal);
            ASSERT_TRUE(decoded.is_string());
            EXPECT_EQ(decoded.get<std::string>(), payload);
        }
    }
    // Bytes that are not UTF-8 (a script's raw error output) still make a valid answer.
    const std::string script = settle_script(1, false, "bad \xff byte");
    // The byte FF turns into U+FFFD, written as its three raw bytes and not as an escape. By
    // default nlohmann's dump throws on invalid UTF-8, so the replacement has to be explicit.
    EXPECT_NE(script.find("bad \xef\xbf\xbd byte"), std::string::npos);
}

// The web-message form of the same answer: the page reads id, outcome and payload from it.
TEST(Channel, SettleMessageCarriesAnswersAsData) {
    for (const std::string_view payload :
         {std::string_view(R"({"a":"中文"})"), std::string_view("\"}); alert(1); ({\"")}) {
        for (const bool resolved : {true, false}) {
            const auto message = nlohmann::json::parse(settle_message(9, resolved, payload));
            // Comparing whole objects also catches an extra or missing key. The payload stays a
            // string even when it holds JSON.
            EXPECT_EQ(message,
                      (nlohmann::json{
                          {"id", 9}, {"resolved", resolved}, {"payload", std::string(payload)}}));
        }
    }
    const auto message = nlohmann::json::parse(settle_message(1, false, "bad \xff byte"));
    EXPECT_EQ(message["payload"], "bad \xef\xbf\xbd byte");
}

// Each transport posts through its own host object; the rest of the script is shared.
TEST(Channel, ScriptUsesTheTransportsHostObject) {
    const std::string webkit = channel_script(ChannelTransport::webkit);
    const std::string webview2 = channel_script(ChannelTransport::webview2);
    // Each script is also searched for the other transport's object, which its own web view does
    // not provide.
    EXPECT_NE(webkit.find("window.webkit.messageHandlers.ardentis.postMessage"), std::string::npos);
    EXPECT_EQ(webkit.find("chrome.webview"), std::string::npos);
    EXPECT_NE(webview2.find("window.chrome.webview.postMessage"), std::string::npos);
    EXPECT_NE(webview2.find("addEventListener(\"message\""), std::string::npos);
    EXPECT_EQ(webview2.find("messageHandlers"), std::string::npos);
}

// The WebView2 page side run for real, in Node with a stand-in for `chrome.webview`: what invoke
// posts, and how the answers the program posts back (settle_message) settle its promises. Events
// that are not answers are ignored.
TEST(Channel, WebView2ScriptKeepsThePagesInvokeContract) {
    // The fake host comes before the channel script so that `chrome.webview` exists when the
    // script loads. The output of settle_message is pasted in unquoted, as an object literal, so
    // the listener gets an object and not text. Call 2 is answered before call 1, which shows that
    // answers are matched by id and not by order.
    const std::string harness = R"JS(
const posted = [];
const listeners = [];
globalThis.window = globalThis;
window.chrome = { webview: {
  postMessage: (message) => posted.push(message),
  addEventListener: (type, listener) => { if (type === "message") listeners.push(listener); },
} };
)JS" + channel_script(ChannelTransport::webview2) +
                                R"JS(
const deliver = (data) => listeners.forEach((listener) => listener({ data }));
(async () => {
  const out = [];
  const state = window.__ARDENTIS__.invoke("inspect_state", { x: 1 });
  const missing = window.__ARDENTIS__.invoke("nope");
  out.push(posted.map((message) => JSON.parse(message)));
  deliver(null);
  deliver({ unrelated: true });
  deliver()JS" + settle_message(2, false, "Command nope not found") +
                                R"JS();
  deliver()JS" + settle_message(1, true, R"({"terminalName":"PC"})") +
                                R"JS();
  out.push(await state);
  await missing.catch((reason) => out.push(reason));
  console.log(JSON.stringify(out));
})();
)JS";
    // The process id keeps test processes that run at the same time from sharing one file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("ardentis-channel-" + std::to_string(::getpid()) + ".js");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before node opens it.
    std::ofstream(path) << harness;
    // popen starts a shell, so it succeeds even where `node` is missing; that case shows up as a
    // non-zero status from pclose.
    FILE* node = ::popen(("node " + path.string()).c_str(), "r");
    ASSERT_NE(node, nullptr);
    std::string output;
    char buffer[4096];
    // Reads until the output ends, so that pclose does not shut the pipe while node is still
    // writing.
    while (const std::size_t read = std::fread(buffer, 1, sizeof buffer, node)) {
        output.append(buffer, read);
    }
    ASSERT_EQ(::pclose(node), 0) << output;
    std::filesystem::remove(path);
    // Ids count up from 1, and left-out arguments are posted as `{}`. A resolved payload reaches
    // the caller as a parsed value, a rejected one as plain text.
    EXPECT_EQ(nlohmann::json::parse(output), nlohmann::json::parse(R"([
        [{"id":1,"name":"inspect_state","args":{"x":1}},{"id":2,"name":"nope","args":{}}],
        {"terminalName":"PC"},
        "Command nope not found"
    ])"));
}

// Collects answers as lines such as `known1 resolve {}`. The mutex guards `answers`, which the
// worker thread writes. The responders keep a pointer to this object, so a test declares it before
// the worker and it is destroyed after it.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> answers;

    Responder responder(std::string tag) {
        auto note = [this, tag](std::string kind, std::string text) {
            std::lock_guard lock(mutex);
            answers.push_back(tag + " " + kind + " " + text);
            changed.notify_all();
        };
        // Both callbacks hold their own copy of `note`, and with it the tag, so they stay usable
        // after this call returns.
        return {[note](std::string json) { note("resolve", std::move(json)); },
                [note](std::string message) { note("reject", std::move(message)); }};
    }
    // Waits without a time limit, so `count` must not exceed the number of answers the test can
    // produce.
    void wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return answers.size() >= count; });
    }
};

TEST(CommandWorker, RunsCommandsInOrderAndRejectsUnknownNames) {
    Recorder recorder;
    // Needs no lock of its own: each push comes before an answer noted under the recorder's mutex,
    // and the test reads it only after wait_for has seen all five.
    std::vector<std::string> handled;
    CommandWorker worker([&](Command command) {
        if (command.name == "boom") {
            // The worker turns the exception into a rejection carrying its text and goes on, as
            // the answer to `Known1` after it shows.
            throw std::runtime_error("handler failed");
        }
        if (command.name.starts_with("known")) {
            handled.push_back(command.name);
            command.responder.resolve("{}");
            return true;
        }
        // False means the name is not known here. The responder is left uncalled, and the worker
        // rejects the command itself.
        return false;
    });
    for (const std::string name : {"known1", "nope", "known2", "boom", "Known1"}) {
        worker.submit({name, nlohmann::json::object(), recorder.responder(name)});
    }
    // Must come before stop(), which drops commands that are still queued.
    recorder.wait_for(5);
    worker.stop();
    EXPECT_EQ(handled, (std::vector<std::string>{"known1", "known2"}));
    EXPECT_EQ(recorder.answers, (std::vector<std::string>{
                                    "known1 resolve {}",
                                    "nope reject Command nope not found",
                                    "known2 resolve {}",
                                    "boom reject handler failed",
                                    "Known1 reject Command Known1 not found",
                                }));
}

TEST(CommandWorker, StopWaitsForTheRunningCommandAndDropsTheRest) {
    Recorder recorder;
    // One mutex and one condition variable serve both directions: the handler announces `started`,
    // and the test announces `release`. This holds `slow` in the middle of its run for as long as
    // the test needs.
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool started = false;
    bool release = false;
    CommandWorker worker([&](Command command) {
        std::unique_lock lock(gate_mutex);
        started = true;
        gate.notify_all();
        // Waiting gives up gate_mutex, which lets the test take it to read `started` and to set
        // `release`.
        gate.wait(lock, [&] { return release; });
        command.responder.resolve("done");
        return true;
    });
    worker.submit({"slow", nlohmann::json::object(), recorder.responder("slow")});
    worker.submit({"queued", nlohmann::json::object(), recorder.responder("queued")});
    {
        std::unique_lock lock(gate_mutex);
        // Once `started` is set, `slow` is running and `queued` is still behind it, so the check
        // of running() does not depend on timing.
        gate.wait(lock, [&] { return started; });
    }
    // The running command is named (a window asks before closing on a remediation), not the
    // queued one.
    EXPECT_EQ(worker.running(), "slow");
    // stop() waits for `slow`, which ends only after this thread sets `release`. Called directly
    // here, it would never return.
    std::thread stopper([&] { worker.stop(); });
    // Give stop() time to clear the queue before the running command ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard lock(gate_mutex);
        release = true;
    }
    gate.notify_all();
    stopper.join();
    EXPECT_EQ(worker.running(), "");
    // A command submitted after stop() is neither run nor rejected. `queued` and `late` are both
    // absent from the answers below.
    worker.submit({"late", nlohmann::json::object(), recorder.responder("late")});
    EXPECT_EQ(recorder.answers, (std::vector<std::string>{"slow resolve done"}));
}

// The UI thread of a shell, reduced to a queue the test drains by hand.
struct FakeUiThread {
    // Guards `tasks`, which other threads fill through poster() and run() empties on the test's
    // thread.
    std::mutex mutex;
    std::condition_variable posted;
    std::vector<UiTask> tasks;

    PostToUi poster() {
        return [this](UiTask task) {
            std::lock_guard lock(mutex);
            tasks.push_back(std::move(task));
            posted.notify_all();
        };
    }
    // Waits until `count` tasks have been posted, then runs them all.
    void run(std::size_t count) {
        std::vector<UiTask> ready;
        {
            std::unique_lock lock(mutex);
            posted.wait(lock, [&] { return tasks.size() >= count; });
            // The tasks are taken out under the lock but run without it, so a task that posts
            // another one does not deadlock on the mutex.
            ready.swap(tasks);
        }
        for (auto& task : ready) {
            task();
        }
    }
};

// Has no lock because the calls are expected only from tasks that FakeUiThread::run executes on
// the test's own thread.
struct Settled {
    std::vector<std::string> calls;
    SettleCall settle() {
        return [this](std::uint64_t id, bool resolved, const std::string& payload) {
            calls.push_back(std::to_string(id) + (resolved ? " ok " : " err ") + payload);
        };
    }
};

// Sends a call's own arguments back, so the payload shows which call was answered. The arguments
// are dumped as JSON, so a string keeps its quotes: `new` is recorded as `1 ok "new"`. A call with
// `bytes` would make std::get throw.
CommandHandler echo_handler() {
    return [](Command command) {
        if (command.name != "echo") {
            return false;
        }
        command.responder.resolve(std::get<nlohmann::json>(command.args).dump());
        return true;
    };
}

TEST(Bridge, AnswersReachThePageOnTheUiThread) {
    FakeUiThread ui;
    Settled settled;
    // The bridge is given callbacks that point at `ui` and `settled`, so both are declared first
    // and outlive it.
    Bridge bridge(echo_handler(), ui.poster(), settled.settle());
    ASSERT_TRUE(bridge.receive(R"({"id":1,"name":"echo","args":{"a":1}})"));
    // An unknown name is still a well-formed call: receive accepts it, and the rejection arrives
    // later as an answer. The next message has no id to answer to and is refused at once, so two
    // tasks are expected.
    ASSERT_TRUE(bridge.receive(R"({"id":2,"name":"nope"})"));
    EXPECT_FALSE(bridge.receive(R"({"name":"echo"})"));
    ui.run(2);
    EXPECT_EQ(settled.calls, (std::vector<std::string>{
                                 R"(1 ok {"a":1})",
                                 "2 err Command nope not found",
                             }));
}

// A reload while a call runs: its answer is for a page that no longer exists. A call the new
// page makes afterwards is answered as usual.
TEST(Bridge, DropsAnswersMeantForAReplacedOrClosedPage) {
    FakeUiThread ui;
    Settled settled;
    Bridge bridge(echo_handler(), ui.poster(), settled.settle());
    ASSERT_TRUE(bridge.receive(R"({"id":1,"name":"echo","args":"old"})"));
    bridge.page_replaced();
    // Uses id 1 again, as a freshly loaded page counts from the start. The id alone therefore
    // cannot tell the old answer from the new one.
    ASSERT_TRUE(bridge.receive(R"({"id":1,"name":"echo","args":"new"})"));
    // A task arrives for the old answer as well, so this waits for two, but running it settles
    // nothing.
    ui.run(2);
    EXPECT_EQ(settled.calls, (std::vector<std::string>{R"(1 ok "new")"}));

    ASSERT_TRUE(bridge.receive(R"({"id":2,"name":"echo","args":"late"})"));
    // Settles call 2 while its page is still open. The task for call 3 runs only after page_closed
    // and must leave no trace.
    ui.run(1);
    ASSERT_TRUE(bridge.receive(R"({"id":3,"name":"echo","args":"gone"})"));
    bridge.page_closed();
    ui.run(1);
    EXPECT_EQ(settled.calls, (std::vector<std::string>{R"(1 ok "new")", R"(2 ok "late")"}));
}

}  // namespace
}  // namespace ardentis
