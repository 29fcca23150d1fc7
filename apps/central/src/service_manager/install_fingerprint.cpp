#include "service_manager/install_fingerprint.h"

#include "service_manager/file_io.h"

#include <platform/unique_fd.h>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace central::service_manager::install_fingerprint {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

constexpr std::string_view kHeader = "velmora install fingerprint 1\n";
constexpr std::string_view kReservedPrefix = ".vsp-";
constexpr std::string_view kDataFolder = "data";
// Far above what a package may unpack (its entry cap) at a line each: more is not ours.
constexpr off_t kMaxFileSize = 64 << 20;
constexpr std::uint32_t kNoFolder = UINT32_MAX;
// A line's usual length, to size a check's list from the fingerprint's.
constexpr std::size_t kLineGuess = 80;

// One entry below the install folder, in the order of the fingerprint: folders depth first, the
// names of each folder in byte order. Small: a check holds one per file.
struct Entry {
  std::uint32_t folder = 0;  // index of the folder holding it
  std::uint32_t opened =
      kNoFolder;  // the folder it names, opened while listing: its look must agree
  std::string name;
  mode_t mode = 0;
  ino_t inode = 0;
  dev_t device = 0;
  off_t size = 0;
  timespec changed{};
  timespec modified{};
};

// A folder opened while listing, with its path relative to the install folder ("" for it) and
// what it was when opened; its descriptor is closed early once its entries were looked at.
struct Folder {
  UniqueFd fd;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

// The folders held open for the looks after the listing; past them, each folder's entries are
// looked at as soon as its listing is done and it is closed: a package may hold thousands of
// folders, far more than the hub's descriptors (1,024 in a usual desktop session).
constexpr std::size_t kHeldFolders = 128;

// Below this many entries one thread looks at them all; above, the looks (a system call each,
// most of a check's time) are shared out.
constexpr std::size_t kSharedLooks = 256;
constexpr unsigned kMaxLookers = 4;

// The names in the folder open at `fd` with their listed types, in byte order ("." and ".."
// left out).
platform::Result<std::vector<std::pair<std::string, unsigned char>>, int> names_in(int fd) {
  // fdopendir takes the descriptor it is given: a duplicate keeps `fd` ours.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return platform::err(errno);
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int code = errno;
    ::close(copy);
    return platform::err(code);
  }
  // A duplicate shares the read position: start from the top whatever was read before.
  ::rewinddir(dir);
  std::vector<std::pair<std::string, unsigned char>> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name, entry->d_type);
    errno = 0;
  }
  const int code = errno;
  ::closedir(dir);
  if (code != 0) return platform::err(code);
  std::sort(names.begin(), names.end());
  return names;
}

void keep_look(Entry& e, const struct stat& st) {
  e.mode = st.st_mode;
  e.inode = st.st_ino;
  e.device = st.st_dev;
  e.size = st.st_size;
  e.changed = st.st_ctim;
  e.modified = st.st_mtim;
}

// Lists the entries below `folders[index]`, opening each folder among them (never through a
// link). `held`: how many folders are open.
platform::Result<void, int> list(std::uint32_t index, std::vector<Folder>& folders,
                                 std::vector<Entry>& out, std::size_t& held) {
  auto names = names_in(folders[index].fd.get());
  if (!names) return platform::err(names.error());
  const std::size_t first = out.size();
  for (auto& [name, type] : *names) {
    if (index == 0 && (name == kDataFolder || name.starts_with(kReservedPrefix))) continue;
    const int parent = folders[index].fd.get();
    bool folder = type == DT_DIR;
    out.push_back(Entry{.folder = index, .name = std::move(name)});
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(parent, out.back().name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return platform::err(errno);
      }
      folder = S_ISDIR(st.st_mode);
    }
    if (!folder) continue;
    UniqueFd sub(
        ::openat(parent, out.back().name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) return platform::err(errno);
    struct stat opened;
    if (::fstat(sub.get(), &opened) != 0) return platform::err(errno);
    const std::string& prefix = folders[index].path;
    std::string path = prefix.empty() ? out.back().name : prefix + "/" + out.back().name;
    out.back().opened = static_cast<std::uint32_t>(folders.size());
    folders.push_back(Folder{std::move(sub), std::move(path), opened.st_dev, opened.st_ino});
    ++held;
    if (auto below = list(out.back().opened, folders, out, held); !below) return below;
  }
  if (held > kHeldFolders && index != 0) {
    // Its own entries, between those of its folders listed after each of them.
    struct stat st;
    for (std::size_t i = first; i < out.size(); ++i) {
      Entry& e = out[i];
      if (e.folder != index) continue;
      const int parent = folders[index].fd.get();
      if (::fstatat(parent, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return platform::err(errno);
      }
      keep_look(e, st);
    }
    folders[index].fd.reset();
    --held;
  }
  return {};
}

// Looks at entries [begin, end); gives 0 or the first errno value.
int look(const std::vector<Folder>& folders, std::vector<Entry>& entries, std::size_t begin,
         std::size_t end) {
  struct stat st;
  for (std::size_t i = begin; i < end; ++i) {
    Entry& e = entries[i];
    // Looked at already, right after its folder was listed.
    if (!folders[e.folder].fd.valid()) continue;
    if (::fstatat(folders[e.folder].fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno;
    }
    keep_look(e, st);
  }
  return 0;
}

// Gives each line of the fingerprint of the folder open at `fd` to `line`, in order, until it
// returns false (then Ok(false)). Error: the errno value of a walk that failed.
template <typename Line>
platform::Result<bool, int> walk(int fd, std::size_t expected_entries, Line&& line) {
  std::vector<Folder> folders;
  folders.push_back(Folder{UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), ""});
  if (!folders.back().fd.valid()) return platform::err(errno);
  std::vector<Entry> entries;
  entries.reserve(expected_entries);
  std::size_t held = 1;
  if (auto listed = list(0, folders, entries, held); !listed) {
    return platform::err(listed.error());
  }

  const unsigned lookers = entries.size() < kSharedLooks
                               ? 1
                               : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxLookers);
  std::vector<int> failures(lookers, 0);
  {
    std::vector<std::jthread> threads;
    const std::size_t share = (entries.size() + lookers - 1) / lookers;
    for (unsigned t = 1; t < lookers; ++t) {
      const std::size_t begin = std::min(entries.size(), t * share);
      const std::size_t end = std::min(entries.size(), begin + share);
      threads.emplace_back(
          [&, t, begin, end] { failures[t] = look(folders, entries, begin, end); });
    }
    failures[0] = look(folders, entries, 0, std::min(entries.size(), share));
  }
  for (int code : failures) {
    if (code != 0) return platform::err(code);
  }

  fmt::memory_buffer text;
  for (const Entry& e : entries) {
    // A folder replaced between the listing and the look, or the other way round: not the
    // folder that was listed.
    if (S_ISDIR(e.mode) != (e.opened != kNoFolder)) return platform::err(ESTALE);
    if (e.opened != kNoFolder &&
        (folders[e.opened].inode != e.inode || folders[e.opened].device != e.device)) {
      return platform::err(ESTALE);
    }
    const std::string& prefix = folders[e.folder].path;
    const std::size_t path_size =
        prefix.empty() ? e.name.size() : prefix.size() + 1 + e.name.size();
    // The path last, after its length: a name may hold blanks and line feeds.
    text.clear();
    fmt::format_to(std::back_inserter(text), "{:o} {} {} {}.{:09} {}.{:09} {}:{}{}{}\n",
                   static_cast<unsigned>(e.mode), static_cast<unsigned long long>(e.inode),
                   static_cast<long long>(e.size), static_cast<long long>(e.changed.tv_sec),
                   e.changed.tv_nsec, static_cast<long long>(e.modified.tv_sec), e.modified.tv_nsec,
                   path_size, prefix, prefix.empty() ? "" : "/", e.name);
    if (!line(std::string_view(text.data(), text.size()))) return false;
  }
  return true;
}

// The fingerprint file's text; nothing with `missing` set when there is none. A fingerprint that
// is not a plain file of a sane size gives nothing with `missing` unset.
std::optional<std::string> read_kept(int dir_fd, bool& missing) {
  missing = false;
  const std::string name(kFileName);
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    missing = errno == ENOENT;
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  // Grown since the look: not as written.
  char extra;
  if (::read(fd.get(), &extra, 1) != 0) return std::nullopt;
  return text;
}

}  // namespace

platform::Result<std::string, int> take(int dir_fd) {
  std::string out(kHeader);
  auto walked = walk(dir_fd, 0, [&out](std::string_view line) {
    out += line;
    return true;
  });
  if (!walked) return platform::err(walked.error());
  return out;
}

State check(const fs::path& install_dir) {
  UniqueFd dir(::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return State::Changed;
  bool missing = false;
  auto kept = read_kept(dir.get(), missing);
  if (!kept) return missing ? State::Missing : State::Changed;
  if (!kept->starts_with(kHeader)) return State::Changed;
  // Line by line against the kept text, without a second copy of it.
  std::string_view rest = std::string_view(*kept).substr(kHeader.size());
  auto walked = walk(dir.get(), kept->size() / kLineGuess, [&rest](std::string_view line) {
    if (!rest.starts_with(line)) return false;
    rest.remove_prefix(line.size());
    return true;
  });
  return walked && *walked && rest.empty() ? State::Unchanged : State::Changed;
}

platform::Result<void, std::string> record(const fs::path& install_dir) {
  UniqueFd dir(::open(install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return platform::err(detail::os_text(errno));
  auto text = take(dir.get());
  if (!text) return platform::err(detail::os_text(text.error()));
  return detail::replace_file(install_dir / kFileName, *text, 0600, /*durable=*/false);
}

}  // namespace central::service_manager::install_fingerprint
