/*
 * Answers questions about running processes from what /proc shows at the moment of the call. Text
 * files pass through read_small, are cut into fields and end in parse_number; executables and
 * namespaces are identified by the inode, mostly paired with its device, that stat reports behind
 * a /proc link. socket_holders combines these lookups to find which processes hold a socket.
 * Nothing is cached, so two lookups of one pid may see different states, or another process if the
 * number was reused. Failed lookups come back as nullopt, an empty list or false, without a
 * reason.
 */
#include <platform/process_facts.h>
#include <platform/unique_fd.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

namespace platform::proc {

namespace {

std::string proc_path(pid_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

// The whole of a small /proc file; nothing when it cannot be read.
std::optional<std::string> read_small(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  std::array<char, 4096> chunk;
  // Reads on until a read returns 0, because /proc files do not report their real size. An error
  // midway drops what was gathered, so callers do not parse cut text.
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

// Parses the number at the very start of the text and ignores what follows: "12 kB" gives 12. A
// leading blank, no digits or a value too large for T gives nullopt.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The text after "`key`:" on its line of a status file, leading blanks dropped.
std::optional<std::string_view> status_field(std::string_view status, std::string_view key) {
  for (std::size_t at = 0; at < status.size();) {
    std::size_t nl = status.find('\n', at);
    std::string_view line = status.substr(at, nl == std::string_view::npos ? nl : nl - at);
    // The colon must follow the key directly, so "Seccomp" does not match a "Seccomp_filters:"
    // line. The returned view points into `status`, which has to outlive it.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      line.remove_prefix(key.size() + 1);
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
      return line;
    }
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

// A link reading "socket:[12345]" yields 12345. The list is sorted because holds_socket searches
// it by halves; a socket open on two descriptors appears twice. An unreadable folder looks the
// same as a process without sockets.
std::vector<std::uint64_t> sockets_of(pid_t pid) {
  std::vector<std::uint64_t> inodes;
  DIR* dir = ::opendir(proc_path(pid, "fd").c_str());
  if (dir == nullptr) return inodes;
  std::array<char, 64> target;
  constexpr std::string_view kPrefix = "socket:[";
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, target.data(), target.size());
    if (n <= 0) continue;
    std::string_view link(target.data(), static_cast<std::size_t>(n));
    if (!link.starts_with(kPrefix) || !link.ends_with(']')) continue;
    link.remove_prefix(kPrefix.size());
    link.remove_suffix(1);
    if (auto inode = parse_number<std::uint64_t>(link)) inodes.push_back(*inode);
  }
  ::closedir(dir);
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

bool holds_socket(pid_t pid, std::uint64_t inode) {
  return std::ranges::binary_search(sockets_of(pid), inode);
}

std::vector<pid_t> socket_holders(std::uint64_t inode, uid_t uid,
                                  const std::optional<std::filesystem::path>& running) {
  // The path a process's exe link shows for the program, and the file itself.
  std::string program_path;
  std::optional<FileId> program;
  if (running) {
    std::error_code ec;
    program_path = std::filesystem::canonical(*running, ec).string();
    program = file_id(*running);
    // A program that cannot be resolved matches nobody; going on would compare against an empty
    // path.
    if (ec || !program) return {};
  }
  std::vector<pid_t> holders;
  UniqueFd proc_fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc_fd.valid()) return holders;
  // closedir closes the descriptor its stream owns, so the stream gets a duplicate and proc_fd
  // stays usable for the relative lookups below.
  DIR* proc = ::fdopendir(::dup(proc_fd.get()));
  if (proc == nullptr) return holders;
  while (const dirent* entry = ::readdir(proc)) {
    // Entries such as "self" or "meminfo" do not start with a digit and drop out here.
    auto pid = parse_number<pid_t>(entry->d_name);
    if (!pid || *pid <= 0) continue;
    // The folder belongs to the process's effective uid (root for a process that may not be
    // dumped): a cheap first sieve before its descriptors are read.
    struct stat st;
    if (::fstatat(proc_fd.get(), entry->d_name, &st, 0) != 0) continue;
    if (st.st_uid != uid && st.st_uid != 0) continue;
    if (running) {
      std::array<char, 4096> link;
      const std::string exe = std::string(entry->d_name) + "/exe";
      ssize_t n = ::readlinkat(proc_fd.get(), exe.c_str(), link.data(), link.size());
      // Both path and file must agree: a hard link has the same inode under another path, and
      // another mount namespace can show the same path for a different file. The length test comes
      // first and also stops a failed readlinkat, whose -1 must not become a view's length.
      if (n != static_cast<ssize_t>(program_path.size()) ||
          std::string_view(link.data(), static_cast<std::size_t>(n)) != program_path ||
          executable_of(*pid) != program) {
        continue;
      }
    }
    // The sieve let root-owned folders through, so the status file decides: for uid 1000, a
    // process that may not be dumped but runs as 1000 stays, and a real root process goes.
    if (holds_socket(*pid, inode) && effective_uid(*pid) == uid) holders.push_back(*pid);
  }
  ::closedir(proc);
  std::sort(holders.begin(), holders.end());
  return holders;
}

std::optional<uid_t> effective_uid(pid_t pid) {
  auto status = read_small(proc_path(pid, "status"));
  if (!status) return std::nullopt;
  auto uids = status_field(*status, "Uid");
  if (!uids) return std::nullopt;
  // Real, effective, saved, file-system.
  std::string_view rest = *uids;
  // With "1000\t1001\t1000\t1001", cutting through the first tab leaves the effective uid, 1001,
  // in front.
  std::size_t tab = rest.find_first_of("\t ");
  if (tab == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(tab + 1);
  return parse_number<uid_t>(rest.substr(0, rest.find_first_of("\t ")));
}

std::optional<std::uint64_t> user_namespace(pid_t pid) {
  struct stat st;
  if (::stat(proc_path(pid, "ns/user").c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

std::optional<std::uint64_t> pid_namespace(pid_t pid) {
  struct stat st;
  if (::stat(proc_path(pid, "ns/pid").c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

std::optional<FileId> namespace_of(pid_t pid, const char* kind) {
  struct stat st;
  if (pid <= 0 || ::stat(proc_path(pid, std::string("ns/") + kind).c_str(), &st) != 0) {
    return std::nullopt;
  }
  return FileId{st.st_dev, st.st_ino};
}

std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_small(proc_path(pid, "stat"));
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": the fields resume after the last ')'.
  std::size_t close = stat->rfind(')');
  // A program name may itself contain ") ", hence the search from the end. Index 0 is the state,
  // field 3 in proc's numbering, so field N sits at index N - 3.
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::istringstream rest(stat->substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

std::optional<pid_t> session_of(pid_t pid) {
  auto fields = stat_fields(pid);
  if (!fields || fields->size() <= 3) return std::nullopt;
  // State, parent, process group, session: field 6 is at index 3.
  return parse_number<pid_t>((*fields)[3]);
}

std::optional<int> seccomp_filters(pid_t pid) {
  auto status = read_small(proc_path(pid, "status"));
  if (!status) return std::nullopt;
  auto count = status_field(*status, "Seccomp_filters");
  if (!count) return std::nullopt;
  return parse_number<int>(*count);
}

std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> executable_of(pid_t pid) { return file_id(proc_path(pid, "exe")); }

std::optional<pid_t> flock_holder(const FileId& file) {
  auto locks = read_small("/proc/locks");
  if (!locks) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiting request reads "1: -> FLOCK ...".
  // The device is the superblock's major and minor in hex.
  char device[64];
  // Major 8, minor 1 and inode 1234 give "08:01:1234", compared as text with the sixth word of the
  // line.
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", ::major(file.device), ::minor(file.device),
                static_cast<unsigned long long>(file.inode));
  std::istringstream lines(*locks);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, access, pid, where;
    // In a waiting request "->" lands in `kind`, so the test below skips it.
    if (!(fields >> number >> kind >> advisory >> access >> pid >> where)) continue;
    // A shared lock (READ) keeps an exclusive one out as surely.
    if (kind != "FLOCK" || where != device) continue;
    auto holder = parse_number<pid_t>(pid);
    if (holder && *holder > 0) return holder;
  }
  return std::nullopt;
}

}  // namespace platform::proc
