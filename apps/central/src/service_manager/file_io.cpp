#include "service_manager/file_io.h"

#include <platform/unicode.h>
#include <platform/unique_fd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace central::service_manager::detail {

namespace {

std::atomic<unsigned> temp_counter{0};

}  // namespace

std::string os_text(int code) { return std::system_category().message(code); }

platform::Result<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return platform::err(os_text(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::err(os_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  fd.reset();
  if (!platform::unicode::is_valid_utf8(text)) {
    return platform::err(std::string("stream did not contain valid UTF-8"));
  }
  return text;
}

platform::Result<void, std::string> replace_file(const std::filesystem::path& path,
                                                 std::string_view content, unsigned mode,
                                                 bool durable) {
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter++);
  platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                               static_cast<mode_t>(mode)));
  if (!fd.valid()) return platform::err(os_text(errno));
  // Created with no more than `mode` (the umask only takes bits away); given exactly `mode`
  // before the first byte is written.
  bool ok = ::fchmod(fd.get(), static_cast<mode_t>(mode)) == 0 &&
            platform::write_all(fd.get(), content) && (!durable || ::fsync(fd.get()) == 0);
  int code = ok ? 0 : errno;
  // Closing is checked here: a failed close can be the first sign the content was not stored.
  if (::close(fd.release()) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    code = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return platform::err(os_text(code));
  }
  if (durable) {
    // The rename itself is only durable once the folder is flushed too.
    platform::UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) ::fsync(dir.get());
  }
  return {};
}

}  // namespace central::service_manager::detail
