// Counts the steps of one call of our SQL functions and tells it when to end: the connection's
// CallLimit is read every few thousand steps, never more often. One per call, on its thread.
#pragma once

#include <amberlode/bounded_functions.h>

#include <cstdint>

namespace amberlode::detail {

// How many steps a call takes between two looks at its limit: some microseconds of work.
inline constexpr std::uint32_t kStepsPerCheck = 4096;

class Steps {
 public:
  explicit Steps(const CallLimit& limit) : limit_(limit) {}
  // True once the limit is reached; stays true.
  bool over() {
    if (++count_ < kStepsPerCheck) return false;
    count_ = 0;
    if (!stopped_) stopped_ = limit_.reached();
    return stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  const CallLimit& limit_;
  std::uint32_t count_ = 0;
  bool stopped_ = false;
};

}  // namespace amberlode::detail
