/*
 * Passes commands from submit through a mutex-guarded queue to one thread, which runs the handler
 * outside the lock so that submit and running stay callable meanwhile. stop joins that thread, so
 * it has to be called from another one.
 */
#include "shell/command_worker.hpp"

#include <exception>
#include <utility>

namespace ardentis {

// m_thread is the last member declared, so the queue, mutex and flag that loop uses exist before
// the thread starts.
CommandWorker::CommandWorker(CommandHandler handler)
    : m_handler(std::move(handler)), m_thread([this] { loop(); }) {}

CommandWorker::~CommandWorker() {
    stop();
}

void CommandWorker::submit(Command command) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_queue.push_back(std::move(command));
    }
    m_wake.notify_one();
}

std::string CommandWorker::running() const {
    std::lock_guard lock(m_mutex);
    return m_running;
}

void CommandWorker::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_wake.notify_one();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void CommandWorker::loop() {
    for (;;) {
        Command command;
        {
            std::unique_lock lock(m_mutex);
            // The condition is checked under the lock before sleeping, so a notification sent
            // earlier is not lost.
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) {
                return;
            }
            command = std::move(m_queue.front());
            m_queue.pop_front();
            m_running = command.name;
        }
        // Copied first, because the handler takes the command by move and a rejection still needs
        // both.
        const std::string name = command.name;
        const Responder responder = command.responder;
        try {
            if (!m_handler(std::move(command))) {
                responder.reject(command_not_found_text(name));
            }
        } catch (const std::exception& error) {
            // A handler that throws must not leave the page's promise waiting forever.
            responder.reject(error.what());
        }
        std::lock_guard lock(m_mutex);
        m_running.clear();
    }
}

}  // namespace ardentis
