#pragma once

#include "shell/shell.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace ardentis {

// Runs page commands one after another, in arrival order, on one thread of its own, so a command
// that waits for the service script never blocks the window. The handler answers through each
// command's responder; a command it does not handle is rejected here.
class CommandWorker {
  public:
    explicit CommandWorker(CommandHandler handler);
    ~CommandWorker();
    CommandWorker(const CommandWorker&) = delete;
    CommandWorker& operator=(const CommandWorker&) = delete;

    void submit(Command command);

    // The name of the command running now, empty when none is.
    std::string running() const;

    // Drops the commands still waiting and waits for the one that is running. Nothing that the
    // user has not yet seen start is started after the window is gone.
    void stop();

  private:
    void loop();

    CommandHandler m_handler;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Command> m_queue;
    std::string m_running;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace ardentis
