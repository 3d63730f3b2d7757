/*
 * Carries each call from the page to the worker and its answer back through the UI thread. Page
 * state is shared with the posted tasks, which can therefore run after the bridge is gone.
 */
#include "shell/bridge.hpp"

#include "shell/channel.hpp"

#include <utility>

namespace ardentis {

Bridge::Bridge(CommandHandler handler, PostToUi post, SettleCall settle)
    : m_page(std::make_shared<Page>(Page{0, true, std::move(settle)})),
      m_post(std::move(post)),
      m_worker(std::move(handler)) {}

Bridge::~Bridge() {
    close();
}

std::expected<void, std::string> Bridge::receive(std::string_view message) {
    auto call = parse_call(message);
    if (!call) {
        return std::unexpected(call.error());
    }
    // The responders run on the worker thread: they only carry the answer to the UI thread, where
    // the page's state may be read.
    auto answer = [page = m_page, post = m_post, generation = m_page->generation, id = call->id](
                      bool resolved, std::string payload) {
        post([page, generation, id, resolved, payload = std::move(payload)] {
            if (page->open && page->generation == generation) {
                page->settle(id, resolved, payload);
            }
        });
    };
    call->command.responder = Responder{
        [answer](std::string json) { answer(true, std::move(json)); },
        [answer](std::string message) { answer(false, std::move(message)); },
    };
    m_worker.submit(std::move(call->command));
    return {};
}

void Bridge::page_replaced() {
    // A call made at generation 0 finds 1 when its answer arrives, and the answer is dropped.
    ++m_page->generation;
}

std::string Bridge::running_command() const {
    return m_worker.running();
}

void Bridge::page_closed() {
    m_page->open = false;
}

void Bridge::close() {
    // Closing the page first keeps answers that arrive during the stop from reaching it.
    page_closed();
    m_worker.stop();
}

}  // namespace ardentis
