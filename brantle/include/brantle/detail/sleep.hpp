// SPDX-License-Identifier: MIT
// The awaitable of EventLoop::sleep_for, sleep_until and yield: a wait on
// the loop's timers alone. Included by event_loop.hpp; nothing here is the
// library's API.
#pragma once

#include <coroutine>
#include <expected>

#include "brantle/detail/loop_core.hpp"
#include "brantle/detail/operation.hpp"
#include "brantle/error.hpp"

namespace brantle::detail {

/// A wait for `deadline` alone; fails only when the timers cannot grow
/// (ENOMEM). One whose deadline has passed yields: the task goes last
/// among those ready, so that every other ready task runs first.
class Sleep : private Waiter {
 public:
  Sleep(LoopCore& loop, LoopClock::time_point deadline) noexcept
      : Waiter(nullptr, Direction::read), loop_(&loop), deadline_(deadline) {}
  Sleep(const Sleep&) = delete;
  Sleep& operator=(const Sleep&) = delete;
  Sleep(Sleep&&) = delete;
  Sleep& operator=(Sleep&&) = delete;
  ~Sleep() {
    if (linked()) {
      loop_->unlink(*this);
    }
  }

  // NOLINTNEXTLINE(readability-convert-member-functions-to-static): called on the awaiter
  [[nodiscard]] bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiting) noexcept {
    loop_->check_thread("EventLoop.sleep");
    frame = awaiting.address();
    timer_slot = no_timer;
    if (deadline_ <= LoopClock::now()) {
      loop_->yield_turn(*this);
      return true;
    }
    set_failure(loop_->add_timer(*this, deadline_));
    if (failure != 0) [[unlikely]] {
      return false;
    }
    place = Place::timer;
    return true;
  }
  [[nodiscard]] Result<void> await_resume() const {
    if (failure != 0) [[unlikely]] {
      return std::unexpected(wait_error("EventLoop.sleep", failure));
    }
    return {};
  }

 private:
  LoopCore* loop_;
  LoopClock::time_point deadline_;
};

}  // namespace brantle::detail
