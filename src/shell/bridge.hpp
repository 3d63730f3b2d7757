#pragma once

#include "shell/command_worker.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ardentis {

// Work for the UI thread. Each shell offers one way to post it there from any thread (an idle
// source on GTK, a window message on Windows); the bridge needs nothing else of the platform.
using UiTask = std::function<void()>;
using PostToUi = std::function<void(UiTask task)>;

// Hands one settled call to the page. Always called on the UI thread.
using SettleCall = std::function<void(std::uint64_t id, bool resolved, const std::string& payload)>;

// The program's half of the command channel for one page: reads the calls the page posts, runs
// them on the command worker and takes each answer back to the UI thread, where it reaches the
// page only if the page that asked is still the one shown. Used on the UI thread only.
class Bridge {
  public:
    Bridge(CommandHandler handler, PostToUi post, SettleCall settle);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // One message posted by the channel script. An error names what was wrong with it; without a
    // call id there is no promise to settle, so nothing is answered.
    std::expected<void, std::string> receive(std::string_view message);

    // The page's document is being replaced: answers to its calls have no caller any more.
    void page_replaced();

    // The command the worker runs now, empty when none is.
    std::string running_command() const;

    // The page is gone for good: no answer reaches it any more. Cheap; the worker runs on.
    void page_closed();

    // Also drops the commands still queued and waits for the one running.
    void close();

  private:
    struct Page {
        std::uint64_t generation = 0;
        bool open = true;
        SettleCall settle;
    };

    std::shared_ptr<Page> m_page;
    PostToUi m_post;
    CommandWorker m_worker;
};

}  // namespace ardentis
