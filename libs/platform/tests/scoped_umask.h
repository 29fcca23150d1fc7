// Test support shared by every test target: sets the process's umask for the life of the object
// and gives the previous one back, so that file modes can be checked under a known mask.
// Header-only; the umask is per process, so one at a time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace platform::test_support {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// The permission bits (with setuid, setgid and sticky) of what `path` names, or ~0 when it
// cannot be read.
inline mode_t mode_of(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return static_cast<mode_t>(~0u);
  return st.st_mode & 07777;
}

}  // namespace platform::test_support
