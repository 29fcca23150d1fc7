// Owning a POSIX file descriptor: it is closed exactly once, when its owner goes or is reset,
// and it moves but never copies. Also the loop that writes a whole buffer to a descriptor.
// An owner belongs to one thread at a time; write_all is safe from any thread.
#pragma once

#include <string_view>

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd`; a negative value (a failed open) makes an owner of nothing.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept;
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives up the descriptor without closing it; the caller owns it from then on.
  int release() noexcept;
  // Closes the held descriptor, if any, and takes `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying short and interrupted writes. False on the first failure, with
// errno left as the failing write set it.
bool write_all(int fd, std::string_view data);

}  // namespace platform
