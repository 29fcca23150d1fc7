/*
 * Gives a file descriptor a single owner, with -1 meaning none, and writes whole buffers to a
 * descriptor.
 */
#include <platform/unique_fd.h>

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The source gives up its descriptor before reset closes the old one; self-assignment must not
  // close anything.
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

int UniqueFd::release() noexcept { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace platform
