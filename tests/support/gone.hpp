// SPDX-License-Identifier: MIT
// Gone: a local whose destructor shows that the frame holding it went, for
// tests of what destroys a task's frame and when.
#pragma once

namespace brantle::testing {

/// Sets its flag when the frame holding it goes.
class Gone {
 public:
  explicit Gone(bool& flag) noexcept : flag_(&flag) {}
  Gone(const Gone&) = delete;
  Gone& operator=(const Gone&) = delete;
  Gone(Gone&&) = delete;
  Gone& operator=(Gone&&) = delete;
  ~Gone() { *flag_ = true; }

 private:
  bool* flag_;
};

}  // namespace brantle::testing
