#include "service_manager/run_record.h"

#include "service_manager/file_io.h"

#include <platform/json_reader.h>
#include <platform/log.h>
#include <platform/process_facts.h>

#include <fmt/format.h>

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
  return Record{pid, stat->start_time};
}

bool is_live(const Record& record) {
  auto stat = stat_of(record.pid);
  // A zombie has ended; only its parent's wait is missing.
  return stat && stat->state != 'Z' && stat->state != 'X' && stat->start_time == record.start_time;
}

std::string to_json(const Record& record) {
  return fmt::format("{{\"pid\": {}, \"start_time\": {}}}", record.pid, record.start_time);
}

std::optional<Record> from_json(std::string_view text) {
  auto events = platform::json::tokenize(text);
  if (!events || events->size() != 6) return std::nullopt;
  const platform::json::Events& e = *events;
  using platform::json::EventKind;
  if (e[0].kind != EventKind::ObjectBegin || e[5].kind != EventKind::ObjectEnd) {
    return std::nullopt;
  }
  std::optional<std::int64_t> pid;
  std::optional<std::uint64_t> start_time;
  for (std::size_t i = 1; i < 5; i += 2) {
    if (e[i].kind != EventKind::Key) return std::nullopt;
    const platform::json::Event& value = e[i + 1];
    if (e[i].text == "pid" && !pid && value.kind == EventKind::Int64) {
      pid = value.i;
    } else if (e[i].text == "start_time" && !start_time &&
               (value.kind == EventKind::Int64 || value.kind == EventKind::Uint64)) {
      if (value.kind == EventKind::Int64 && value.i < 0) return std::nullopt;
      start_time = value.kind == EventKind::Int64 ? static_cast<std::uint64_t>(value.i) : value.u;
    } else {
      return std::nullopt;
    }
  }
  if (!pid || !start_time || *pid < 1 || *pid > std::numeric_limits<pid_t>::max()) {
    return std::nullopt;
  }
  return Record{static_cast<pid_t>(*pid), *start_time};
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
