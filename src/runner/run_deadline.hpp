#pragma once

// The time one run_captured call has, the same on both platforms: the caller's bound, cut short
// to a grace once a cancel has come.

#include <algorithm>
#include <chrono>

#include "runner/process.hpp"

namespace ardentis::process {

// After a cancel the script gets this long to record what happened and end.
inline constexpr auto kCancelGrace = std::chrono::seconds(5);

class RunDeadline {
  public:
    explicit RunDeadline(std::chrono::milliseconds timeout) : m_at(Clock::now() + timeout) {}

    // Starts the grace, once, when a cancel has come since the run began.
    void note_cancel() {
        if (!m_grace_started && cancel_requested()) {
            m_grace_started = true;
            m_at = std::min(m_at, Clock::now() + kCancelGrace);
        }
    }

    bool grace_started() const { return m_grace_started; }
    bool passed() const { return Clock::now() >= m_at; }

    // Whole milliseconds left, rounded up, at most `most`: a wait for them wakes at or after
    // the deadline, never before.
    long long remaining_ms(long long most) const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_at - Clock::now()).count();
        return std::clamp<long long>(left, 0, most);
    }

    // What a run that outlived the deadline failed with.
    static Failure expired() {
        return Failure{cancel_requested() ? FailureKind::cancelled : FailureKind::timed_out, {}};
    }

  private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point m_at;
    bool m_grace_started = false;
};

}  // namespace ardentis::process
