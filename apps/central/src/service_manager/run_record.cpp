#include "service_manager/run_record.h"

#include "service_manager/file_io.h"

#include <platform/json_reader.h>
#include <platform/log.h>
#include <platform/process_facts.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

namespace central::service_manager::run_record {

namespace fs = std::filesystem;

std::optional<ProcessStat> stat_of(pid_t pid) {
  // Field 3 is the state, field 22 the start time.
  auto fields = platform::proc::stat_fields(pid);
  if (!fields || fields->size() <= 19) return std::nullopt;
  const std::string& started = (*fields)[19];
  ProcessStat out;
  out.state = (*fields)[0].front();
  auto [end, ec] = std::from_chars(started.data(), started.data() + started.size(), out.start_time);
  if (ec != std::errc() || end == started.data()) return std::nullopt;
  return out;
}

std::optional<Record> of_process(pid_t pid) {
  auto stat = stat_of(pid);
  if (!stat) return std::nullopt;
  Record record{pid, stat->start_time};
  const auto pid_ns = platform::proc::namespace_of(pid, "pid");
  const auto user_ns = platform::proc::namespace_of(pid, "user");
  if (pid_ns) record.pid_namespace = pid_ns->inode;
  // Both on the one namespace file system, or the pair is not recorded.
  if (pid_ns && user_ns && pid_ns->device == user_ns->device) {
    record.user_namespace = user_ns->inode;
    record.namespace_device = user_ns->device;
  }
  return record;
}

bool is_live(const Record& record) {
  auto stat = stat_of(record.pid);
  // A zombie has ended; only its parent's wait is missing.
  return stat && stat->state != 'Z' && stat->state != 'X' && stat->start_time == record.start_time;
}

namespace {

// Whether the live process of `record` runs `binary` or another file inside `install_dir`: how a
// record without its user namespace proves itself.
bool runs_from_install_folder(const Record& record, const fs::path& install_dir,
                              const fs::path& binary) {
  const auto running = platform::proc::executable_of(record.pid);
  if (!running) return false;
  // The installed program itself, never a link put in its place: that could name any program.
  struct stat installed;
  if (::lstat(binary.c_str(), &installed) == 0 && S_ISREG(installed.st_mode) &&
      *running == platform::proc::FileId{installed.st_dev, installed.st_ino}) {
    return true;
  }
  // Another program of the install folder that the first process went on to run: its link
  // names it (as the hub sees it, the view binding the folder at the same path), and the file
  // there must be the one it runs.
  std::error_code ec;
  const fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", record.pid), ec);
  if (ec || !exe.is_absolute() || exe.lexically_normal() != exe) return false;
  const auto [stop, _] =
      std::mismatch(install_dir.begin(), install_dir.end(), exe.begin(), exe.end());
  return stop == install_dir.end() && exe != install_dir && platform::proc::file_id(exe) == running;
}

}  // namespace

bool is_service(const Record& record, const fs::path& install_dir, const fs::path& binary) {
  if (record.pid_namespace == 0 || !is_live(record)) return false;
  const auto pid_ns = platform::proc::namespace_of(record.pid, "pid");
  const auto own_pid_ns = platform::proc::namespace_of(::getpid(), "pid");
  if (!pid_ns || pid_ns->inode != record.pid_namespace ||
      (own_pid_ns && own_pid_ns->inode == record.pid_namespace)) {
    return false;
  }
  if (record.user_namespace != 0) {
    // The namespaces the hub made for that launch, whatever program runs in them now.
    const platform::proc::FileId recorded{static_cast<dev_t>(record.namespace_device),
                                          static_cast<ino_t>(record.user_namespace)};
    if (pid_ns->device != recorded.device ||
        platform::proc::namespace_of(record.pid, "user") != recorded ||
        platform::proc::namespace_of(::getpid(), "user") == recorded) {
      return false;
    }
  } else if (!runs_from_install_folder(record, install_dir, binary)) {
    return false;
  }
  // Still the one process: the checks above read /proc while it could have ended.
  return is_live(record);
}

std::string to_json(const Record& record) {
  // Without a namespace, as older hubs wrote it: from_json takes no 0 for one.
  if (record.pid_namespace == 0) {
    return fmt::format("{{\"pid\": {}, \"start_time\": {}}}", record.pid, record.start_time);
  }
  if (record.user_namespace == 0) {
    return fmt::format("{{\"pid\": {}, \"start_time\": {}, \"pid_namespace\": {}}}", record.pid,
                       record.start_time, record.pid_namespace);
  }
  return fmt::format(
      "{{\"pid\": {}, \"start_time\": {}, \"pid_namespace\": {}, \"user_namespace\": {}, "
      "\"namespace_device\": {}}}",
      record.pid, record.start_time, record.pid_namespace, record.user_namespace,
      record.namespace_device);
}

std::optional<Record> from_json(std::string_view text) {
  auto events = platform::json::tokenize(text);
  // Two or three keys (an older hub's record) or five, each followed by its value.
  if (!events || (events->size() != 6 && events->size() != 8 && events->size() != 12)) {
    return std::nullopt;
  }
  const platform::json::Events& e = *events;
  using platform::json::EventKind;
  if (e[0].kind != EventKind::ObjectBegin || e.back().kind != EventKind::ObjectEnd) {
    return std::nullopt;
  }
  // A non-negative integer value, whichever kind the reader gave it.
  auto unsigned_value = [](const platform::json::Event& value) -> std::optional<std::uint64_t> {
    if (value.kind == EventKind::Uint64) return value.u;
    if (value.kind == EventKind::Int64 && value.i >= 0) return static_cast<std::uint64_t>(value.i);
    return std::nullopt;
  };
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> start_time;
  std::optional<std::uint64_t> pid_namespace;
  std::optional<std::uint64_t> user_namespace;
  std::optional<std::uint64_t> namespace_device;
  for (std::size_t i = 1; i + 1 < e.size() - 1; i += 2) {
    if (e[i].kind != EventKind::Key) return std::nullopt;
    const platform::json::Event& value = e[i + 1];
    if (e[i].text == "pid" && !pid && value.kind == EventKind::Int64) {
      pid = value.i;
    } else if (e[i].text == "start_time" && !start_time && unsigned_value(value)) {
      start_time = unsigned_value(value);
    } else if (e[i].text == "pid_namespace" && !pid_namespace && unsigned_value(value) > 0u) {
      pid_namespace = unsigned_value(value);
    } else if (e[i].text == "user_namespace" && !user_namespace && unsigned_value(value) > 0u) {
      user_namespace = unsigned_value(value);
    } else if (e[i].text == "namespace_device" && !namespace_device && unsigned_value(value)) {
      namespace_device = unsigned_value(value);
    } else {
      return std::nullopt;
    }
  }
  if (!pid || !start_time || *pid < 1 || *pid > std::numeric_limits<pid_t>::max()) {
    return std::nullopt;
  }
  // The user namespace comes with its device and the PID namespace, never alone.
  const bool whole = pid_namespace && user_namespace && namespace_device;
  if (events->size() == 12 && !whole) return std::nullopt;
  if (events->size() == 8 && !pid_namespace) return std::nullopt;
  return Record{static_cast<pid_t>(*pid), *start_time, pid_namespace.value_or(0),
                user_namespace.value_or(0), namespace_device.value_or(0)};
}

fs::path file_in(const fs::path& install_dir) { return install_dir / kFileName; }

platform::Result<void, std::string> write(const fs::path& install_dir, const Record& record) {
  return detail::replace_file(file_in(install_dir), to_json(record), 0600, /*durable=*/false);
}

std::optional<Record> read(const fs::path& install_dir) {
  auto text = detail::read_text_file(file_in(install_dir));
  if (!text) return std::nullopt;
  return from_json(*text);
}

void remove(const fs::path& install_dir) {
  std::error_code ec;
  fs::remove(file_in(install_dir), ec);
  if (ec) {
    platform::log::warn(kLogTarget, "Suppression de {} échouée : {}", file_in(install_dir).string(),
                        ec.message());
  }
}

}  // namespace central::service_manager::run_record
