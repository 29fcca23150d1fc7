#include "service_manager/installer.h"

#include "error_texts.h"
#include "service_manager/file_io.h"
#include "service_manager/folder_removal.h"
#include "service_manager/install_fingerprint.h"
#include "service_manager/registry.h"
#include "service_manager/user_folder.h"

#include <platform/log.h>
#include <platform/time.h>
#include <platform/unicode.h>
#include <platform/unique_fd.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace central::service_manager::installer {

namespace fs = std::filesystem;
using detail::os_text;
using platform::UniqueFd;
using platform::write_all;

namespace {

constexpr const char* kManifestName = "service.manifest.json";

// Opens (creating when missing) the folder `name` inside `parent`, never through a symbolic link.
// Gives the descriptor or an errno value; `created` tells whether this call made the folder.
platform::Result<UniqueFd, int> open_subfolder(int parent, const std::string& name,
                                               bool* created = nullptr) {
  const bool made = ::mkdirat(parent, name.c_str(), 0755) == 0;
  if (!made && errno != EEXIST) return platform::err(errno);
  if (created != nullptr) *created = made;
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return platform::err(errno);
  return UniqueFd(fd);
}

// The components of an entry name, or nothing when the entry must not be extracted: an absolute
// name, a drive or stream (any ':'), a NUL, or a '..' component. Both '/' and '\' separate;
// empty and '.' components are dropped.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Permission bits for an extracted file: the archive's own, without setuid, setgid or sticky.
mode_t file_mode(const platform::zip::Entry& entry) {
  auto mode = entry.unix_mode();
  if (!mode || (*mode & 0777) == 0) return 0644;
  return static_cast<mode_t>(*mode & 0777);
}

// Whether the file system can give the path's metadata (following links / not).
bool has_metadata(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
bool has_own_metadata(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Names of our own below a service folder (temporary files, the backup folder); package entries
// under them are skipped.
constexpr std::string_view kReservedPrefix = ".vsp-";

// Opens the folder made of the first `count` components below `root_fd`, creating nothing and
// following no link; an invalid descriptor when it is not there.
UniqueFd open_existing(int root_fd, const std::vector<std::string>& parts, std::size_t count) {
  UniqueFd current(::dup(root_fd));
  for (std::size_t k = 0; k < count && current.valid(); ++k) {
    current = UniqueFd(
        ::openat(current.get(), parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

// What one installation changed in an existing service folder, so that a failure can put the
// folder back as it was: the files it replaced (moved aside into a backup folder inside the
// service folder, so every move is a rename on one file system) and the files and folders it
// created. Exactly one of rollback() and commit() ends it.
class Journal {
 public:
  Journal(fs::path root, int root_fd) : root_(std::move(root)), root_fd_(root_fd) {}

  void created_folder(std::vector<std::string> parts) {
    created_folders_.push_back(std::move(parts));
  }

  // Renames `temp` in `folder` (the folder of `parts`) over the last component of `parts`,
  // keeping aside what was there. Gives an errno value, with nothing changed, on failure.
  platform::Result<void, int> replace(int folder, const std::vector<std::string>& parts,
                                      const std::string& temp) {
    const std::string& leaf = parts.back();
    struct stat st;
    std::string kept;
    // A folder in the way is not moved: the rename below fails on it, as it should.
    if (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      if (!open_backup()) return platform::err(errno);
      kept = std::to_string(replaced_.size());
      if (::renameat(folder, leaf.c_str(), backup_.get(), kept.c_str()) != 0) {
        return platform::err(errno);
      }
    }
    if (::renameat(folder, temp.c_str(), folder, leaf.c_str()) != 0) {
      int code = errno;
      if (!kept.empty()) ::renameat(backup_.get(), kept.c_str(), folder, leaf.c_str());
      return platform::err(code);
    }
    if (kept.empty()) {
      created_files_.push_back(parts);
    } else {
      replaced_.push_back({parts, std::move(kept)});
    }
    return {};
  }

  // Removes what was created and puts back what was replaced, newest first.
  void rollback() {
    bool complete = true;
    auto in_folder = [&](const std::vector<std::string>& parts, auto&& op) {
      UniqueFd folder = open_existing(root_fd_, parts, parts.size() - 1);
      if (!folder.valid() || op(folder.get(), parts.back().c_str()) != 0) complete = false;
    };
    for (auto it = created_files_.rbegin(); it != created_files_.rend(); ++it) {
      in_folder(*it, [](int f, const char* leaf) { return ::unlinkat(f, leaf, 0); });
    }
    for (auto it = replaced_.rbegin(); it != replaced_.rend(); ++it) {
      in_folder(it->parts, [&](int f, const char* leaf) {
        return ::renameat(backup_.get(), it->kept.c_str(), f, leaf);
      });
    }
    for (auto it = created_folders_.rbegin(); it != created_folders_.rend(); ++it) {
      in_folder(*it, [](int f, const char* leaf) { return ::unlinkat(f, leaf, AT_REMOVEDIR); });
    }
    if (!complete) {
      platform::log::warn(kLogTarget, "Restauration incomplète de {} après l'échec",
                          root_.string());
    }
    drop_backup();
  }

  void commit() { drop_backup(); }

 private:
  struct Replaced {
    std::vector<std::string> parts;
    std::string kept;  // its name in the backup folder
  };

  std::string backup_name() const {
    return std::string(kReservedPrefix) + "backup-" + std::to_string(::getpid());
  }

  bool open_backup() {
    if (backup_.valid()) return true;
    std::error_code ec;
    fs::remove_all(root_ / backup_name(), ec);  // left by an interrupted installation
    if (::mkdirat(root_fd_, backup_name().c_str(), 0700) != 0) return false;
    backup_.reset(
        ::openat(root_fd_, backup_name().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return backup_.valid();
  }

  void drop_backup() {
    if (!backup_.valid()) return;
    backup_.reset();
    std::error_code ec;
    fs::remove_all(root_ / backup_name(), ec);  // never follows links
  }

  fs::path root_;
  int root_fd_;
  UniqueFd backup_;
  std::vector<std::vector<std::string>> created_files_;
  std::vector<std::vector<std::string>> created_folders_;
  std::vector<Replaced> replaced_;
};

// Writes extracted files below one service folder, keeping the folder of the previous file open
// since archives list a folder's files together.
class Extractor {
 public:
  Extractor(const platform::zip::Reader& archive, fs::path root, int root_fd, const Limits& limits,
            Journal& journal, std::stop_token stop)
      : archive_(archive),
        root_(std::move(root)),
        root_fd_(root_fd),
        limits_(limits),
        journal_(journal),
        stop_(std::move(stop)) {}

  platform::Result<void, std::string> run() {
    const auto& entries = archive_.entries();
    if (entries.size() > limits_.max_entries) {
      return platform::err(fmt::format("Erreur lecture archive index {}: {} entrées, maximum {}",
                                       limits_.max_entries, entries.size(), limits_.max_entries));
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (stop_.stop_requested()) return platform::err(std::string(kInterrupted));
      if (auto checked = archive_.check(i); !checked) {
        return platform::err(fmt::format("Erreur lecture archive index {}: {}", i,
                                         error_texts::zip_detail(checked.error())));
      }
      const auto& entry = entries[i];
      auto parts = safe_components(entry.name);
      if (!parts || parts->front().starts_with(kReservedPrefix)) continue;
      // Links and special files are never created: a link could point anywhere.
      if (entry.is_symlink() || entry.is_special()) continue;
      if (entry.is_directory()) {
        (void)open_folder(*parts, parts->size());
        continue;
      }
      if (auto written = extract_file(i, *parts); !written) return written;
    }
    return {};
  }

 private:
  // Opens the folder made of the first `count` components, creating what is missing.
  platform::Result<int, int> open_folder(const std::vector<std::string>& parts, std::size_t count) {
    std::string key;
    for (std::size_t k = 0; k < count; ++k) key += parts[k] + '/';
    if (count == 0) return root_fd_;
    if (cached_.valid() && cached_key_ == key) return cached_.get();
    UniqueFd current;
    int at = root_fd_;
    for (std::size_t k = 0; k < count; ++k) {
      bool created = false;
      auto next = open_subfolder(at, parts[k], &created);
      if (!next) return platform::err(next.error());
      if (created) journal_.created_folder({parts.begin(), parts.begin() + k + 1});
      current = std::move(*next);
      at = current.get();
    }
    cached_ = std::move(current);
    cached_key_ = std::move(key);
    return cached_.get();
  }

  platform::Result<void, std::string> extract_file(std::size_t index,
                                                   const std::vector<std::string>& parts) {
    const auto& entry = archive_.entries()[index];
    fs::path out_path = root_;
    for (const auto& p : parts) out_path /= p;
    std::uint64_t budget = std::min(
        limits_.max_entry_size, limits_.max_total_size - std::min(total_, limits_.max_total_size));

    auto read_error = [&](const platform::zip::Error& e) {
      return platform::err(
          fmt::format("Lecture de '{}' échouée : {}", entry.name, error_texts::zip_detail(e)));
    };
    auto write_error = [&](int code) {
      return platform::err(
          fmt::format("Écriture de '{}' échouée : {}", out_path.string(), os_text(code)));
    };

    // The content goes to a temporary file that replaces the target only once the entry has
    // been read and checked whole.
    int folder = -1;
    int open_errno = 0;
    UniqueFd file;
    std::string temp_name =
        std::string(kReservedPrefix) + "extract-" + std::to_string(::getpid()) + ".tmp";
    if (auto opened = open_folder(parts, parts.size() - 1); opened) {
      folder = *opened;
      ::unlinkat(folder, temp_name.c_str(), 0);  // left by an interrupted installation
      file.reset(::openat(folder, temp_name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, file_mode(entry)));
      if (!file.valid()) open_errno = errno;
    } else {
      open_errno = opened.error();
    }

    if (!file.valid()) {
      // Nothing can be written; a damaged entry is still reported as the reading failure.
      auto read = archive_.extract(
          index, [](std::string_view) { return true; }, budget);
      if (!read) return read_error(read.error());
      return write_error(open_errno);
    }

    int write_errno = 0;
    std::uint64_t written = 0;
    auto read = archive_.extract(
        index,
        [&](std::string_view chunk) {
          if (stop_.stop_requested()) return false;
          if (!write_all(file.get(), chunk)) {
            write_errno = errno;
            return false;
          }
          written += chunk.size();
          return true;
        },
        budget);
    if (!read) {
      ::unlinkat(folder, temp_name.c_str(), 0);
      if (stop_.stop_requested()) return platform::err(std::string(kInterrupted));
      if (write_errno != 0) return write_error(write_errno);
      return read_error(read.error());
    }
    file.reset();
    if (auto replaced = journal_.replace(folder, parts, temp_name); !replaced) {
      ::unlinkat(folder, temp_name.c_str(), 0);
      return write_error(replaced.error());
    }
    total_ += written;
    return {};
  }

  const platform::zip::Reader& archive_;
  fs::path root_;
  int root_fd_;
  Limits limits_;
  Journal& journal_;
  std::stop_token stop_;
  std::uint64_t total_ = 0;
  UniqueFd cached_;
  std::string cached_key_;
};

// Gives the service's binary its execute bit (for each class that may read it).
void make_executable(int root_fd, const std::string& binary_name) {
  UniqueFd bin(::openat(root_fd, "bin", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!bin.valid()) return;
  struct stat st;
  if (::fstatat(bin.get(), binary_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return;
  }
  mode_t mode = st.st_mode & 0777;
  mode |= S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  ::fchmodat(bin.get(), binary_name.c_str(), mode, 0);
}

// Writes `text` to a temporary reserved file named by `tag`, then puts it at `name` through the
// journal, so that a failed installation puts the previous file back. With `exact_mode`, the
// file gets `mode` whatever the umask. Gives 0 or the errno value.
int replace_through_journal(int root_fd, Journal& journal, const std::string& name,
                            std::string_view tag, std::string_view text, mode_t mode,
                            bool exact_mode) {
  const std::string temp =
      std::string(kReservedPrefix) + std::string(tag) + "-" + std::to_string(::getpid()) + ".tmp";
  ::unlinkat(root_fd, temp.c_str(), 0);
  UniqueFd fd(
      ::openat(root_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  int code = 0;
  if (!fd.valid() || (exact_mode && ::fchmod(fd.get(), mode) != 0) || !write_all(fd.get(), text)) {
    code = errno;
  } else {
    fd.reset();
    if (auto replaced = journal.replace(root_fd, {name}, temp); !replaced) code = replaced.error();
  }
  if (code != 0) ::unlinkat(root_fd, temp.c_str(), 0);
  return code;
}

platform::Result<void, std::string> write_manifest(int root_fd,
                                                   const velmora::ServiceManifest& manifest,
                                                   Journal& journal) {
  if (const int code = replace_through_journal(root_fd, journal, kManifestName, "manifest",
                                               velmora::to_pretty_json(manifest), 0644,
                                               /*exact_mode=*/false);
      code != 0) {
    return platform::err("Écriture du manifeste échouée : " + os_text(code));
  }
  return {};
}

// Records what the folder holds now, its last step before the commit: the file is replaced
// through the journal, so a failure after it puts the previous one back.
platform::Result<void, std::string> write_fingerprint(int root_fd, Journal& journal) {
  auto text = install_fingerprint::take(root_fd);
  const int code =
      !text ? text.error()
            : replace_through_journal(root_fd, journal, std::string(install_fingerprint::kFileName),
                                      "install", *text, 0600, /*exact_mode=*/true);
  if (code != 0) {
    return platform::err("Écriture de l'empreinte du dossier échouée : " + os_text(code));
  }
  return {};
}

// True when `dir` names an entry directly inside `services` (by its text, or once the parents
// are resolved), with a real name of its own.
bool is_direct_child(const fs::path& dir, const fs::path& services) {
  std::error_code ec;
  fs::path d = fs::absolute(dir, ec).lexically_normal();
  if (ec) return false;
  if (!d.has_filename()) d = d.parent_path();  // a trailing separator
  fs::path name = d.filename();
  if (name.empty() || name == "." || name == "..") return false;
  fs::path s = fs::absolute(services, ec).lexically_normal();
  if (ec) return false;
  if (!s.has_filename()) s = s.parent_path();
  if (d.parent_path() == s) return true;
  fs::path dp = fs::weakly_canonical(d.parent_path(), ec);
  if (ec) return false;
  fs::path sp = fs::weakly_canonical(s, ec);
  return !ec && dp == sp;
}

}  // namespace

std::string executable_name(const velmora::ServiceManifest& manifest) {
  return manifest.binary_name ? *manifest.binary_name : manifest.id + ".exe";
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

platform::Result<std::string, std::string> install_package(std::string_view bytes,
                                                           const Commit& commit,
                                                           std::stop_token stop) {
  auto archive = platform::zip::Reader::open_memory(bytes);
  if (!archive) {
    return platform::err("Package .vsp invalide (pas une archive ZIP) : " +
                         error_texts::zip_detail(archive.error()));
  }
  return install_archive(*archive, commit, {}, std::move(stop));
}

platform::Result<std::string, std::string> install_package(std::string_view bytes,
                                                           velmora::ServiceRegistryData& registry) {
  return install_package(bytes, record_in(registry));
}

platform::Result<std::string, std::string> install_archive(const platform::zip::Reader& archive,
                                                           velmora::ServiceRegistryData& registry,
                                                           const Limits& limits) {
  return install_archive(archive, record_in(registry), limits);
}

Commit record_in(velmora::ServiceRegistryData& registry) {
  return
      [&registry](const velmora::InstalledService& entry) -> platform::Result<void, std::string> {
        registry.services.insert_or_assign(entry.manifest.id, entry);
        return {};
      };
}

platform::Result<std::string, std::string> install_archive(const platform::zip::Reader& archive,
                                                           const Commit& commit,
                                                           const Limits& limits,
                                                           std::stop_token stop) {
  auto manifest_index = archive.find(kManifestName);
  if (!manifest_index || !archive.check(*manifest_index)) {
    return platform::err(std::string("service.manifest.json manquant dans le package"));
  }
  auto manifest_text = archive.read_all(*manifest_index, kMaxManifestSize);
  if (!manifest_text) {
    return platform::err("Lecture du manifeste échouée : " +
                         error_texts::zip_detail(manifest_text.error()));
  }
  if (!platform::unicode::is_valid_utf8(*manifest_text)) {
    return platform::err(std::string("Lecture du manifeste échouée : UTF-8 invalide"));
  }
  auto manifest = velmora::ServiceManifest::deserialize(*manifest_text);
  if (!manifest) {
    return platform::err("Manifeste JSON invalide : " + error_texts::json_detail(manifest.error()));
  }
  if (auto valid = manifest->validate(); !valid) {
    return platform::err("Manifeste invalide : " + valid.error().display());
  }
  // The executable's name is joined to bin/: it must not be able to name anything else.
  if (manifest->binary_name && !is_plain_file_name(*manifest->binary_name)) {
    return platform::err(fmt::format(
        "Manifeste invalide : binary_name invalide : '{}' (nom de fichier simple attendu)",
        platform::log::escape_control(*manifest->binary_name)));
  }

  const std::string& id = manifest->id;
  fs::path service_dir = registry::services_dir() / id;
  platform::log::info(kLogTarget, "Installation du service '{}' v{} dans {}", id, manifest->version,
                      service_dir.string());

  // A folder this installation creates is removed whole on failure; an existing one is put back
  // file by file from the journal.
  const bool fresh = !has_own_metadata(service_dir);
  // A failed update puts files back by renames, which move their change times: the folder is
  // fingerprinted again afterwards, but only when it was what its fingerprint listed before.
  const auto before =
      fresh ? install_fingerprint::State::Missing : install_fingerprint::check(service_dir);
  std::error_code ec = user_folder::create_dirs(service_dir);
  int root_errno = ec ? ec.value() : 0;
  UniqueFd root;
  if (!ec) {
    // Everything below is written through this descriptor, so a link planted in place of the
    // service folder or inside it is never followed.
    root = UniqueFd(::open(service_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) root_errno = errno;
  }
  if (!root.valid()) {
    return platform::err(
        fmt::format("Impossible de créer {}: {}", service_dir.string(), os_text(root_errno)));
  }

  Journal journal(service_dir, root.get());
  auto undo = [&](std::string error) -> platform::Result<std::string, std::string> {
    if (fresh) {
      root.reset();
      std::error_code remove_ec;
      fs::remove_all(service_dir, remove_ec);
    } else {
      journal.rollback();
      if (before == install_fingerprint::State::Unchanged) {
        if (auto recorded = install_fingerprint::record(service_dir); !recorded) {
          platform::log::warn(kLogTarget, "Empreinte de {} non rétablie : {}", service_dir.string(),
                              recorded.error());
        }
      }
    }
    return platform::err(std::move(error));
  };

  for (const char* folder : {"bin", "data"}) {
    bool created = false;
    if (auto opened = open_subfolder(root.get(), folder, &created); !opened) {
      return undo(fmt::format("Impossible de créer {}/ : {}", folder, os_text(opened.error())));
    }
    if (created) journal.created_folder({folder});
  }

  Extractor extractor(archive, service_dir, root.get(), limits, journal, std::move(stop));
  if (auto extracted = extractor.run(); !extracted) return undo(extracted.error());

  if (auto written = write_manifest(root.get(), *manifest, journal); !written) {
    return undo(written.error());
  }
  std::string binary = executable_name(*manifest);
  make_executable(root.get(), binary);
  if (auto fingerprinted = write_fingerprint(root.get(), journal); !fingerprinted) {
    return undo(fingerprinted.error());
  }

  velmora::InstalledService entry{*manifest, service_dir, service_dir / "bin" / binary,
                                  platform::now_rfc3339(), std::nullopt};
  entry.fingerprinted = true;
  if (auto committed = commit(entry); !committed) return undo(committed.error());
  journal.commit();
  platform::log::info(kLogTarget, "Service '{}' installé avec succès", id);
  return std::string(id);
}

platform::Result<void, std::string> uninstall(std::string_view id,
                                              velmora::ServiceRegistryData& registry,
                                              const Save& save) {
  auto it = registry.services.find(std::string(id));
  if (it == registry.services.end()) {
    return platform::err(fmt::format("Service '{}' non trouvé dans le registre", id));
  }
  const fs::path dir = it->second.install_dir;
  platform::log::info(kLogTarget, "Désinstallation du service '{}' depuis {}", id, dir.string());
  auto failed = [](const fs::path& folder, const std::string& why) {
    return platform::err(fmt::format("Suppression de {} échouée : {}. Supprimez manuellement.",
                                     folder.string(), why));
  };
  auto drop_entry = [&]() -> platform::Result<void, std::string> {
    registry.services.erase(std::string(id));
    return save ? save() : platform::Result<void, std::string>{};
  };

  std::optional<fs::path> set_aside;
  if (has_own_metadata(dir)) {
    const fs::path services = registry::services_dir();
    if (!is_direct_child(dir, services)) {
      if (auto dropped = drop_entry(); !dropped) return dropped;
      return failed(dir, "le dossier n'est pas directement dans le répertoire des services");
    }
    // Out of the services folder in one step: from here on nothing lists or launches it.
    auto moved = folder_removal::set_aside(services, dir);
    if (!moved) return failed(dir, moved.error());
    set_aside = std::move(*moved);
  }
  if (auto dropped = drop_entry(); !dropped) return dropped;
  if (set_aside) {
    if (auto removed = folder_removal::remove_tree(*set_aside); !removed) {
      return failed(*set_aside, removed.error());
    }
  }
  platform::log::info(kLogTarget, "Service '{}' désinstallé", id);
  return {};
}

void scan(velmora::ServiceRegistryData& registry) {
  fs::path dir = registry::services_dir();
  if (!has_metadata(dir)) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path folder = it->path();
    std::error_code item_ec;
    // A link in place of a service folder is no service of ours: its target is never read.
    if (!fs::is_directory(fs::symlink_status(folder, item_ec))) continue;
    fs::path manifest_path = folder / kManifestName;
    if (!has_metadata(manifest_path)) continue;
    auto text = detail::read_text_file(manifest_path);
    if (!text) continue;
    auto manifest = velmora::ServiceManifest::deserialize(*text);
    if (!manifest) continue;
    // The manifest is not validated here, so the name may come from an id holding separators.
    std::string binary_name = executable_name(*manifest);
    if (!is_plain_file_name(binary_name)) continue;
    if (registry.services.contains(manifest->id)) continue;
    fs::path binary = folder / "bin" / binary_name;
    if (!has_metadata(binary)) continue;
    platform::log::info(kLogTarget, "Service détecté par scan : '{}' dans {}", manifest->id,
                        folder.string());
    std::string id = manifest->id;
    velmora::InstalledService found{std::move(*manifest), folder, binary, "", {}};
    found.fingerprinted = has_own_metadata(folder / install_fingerprint::kFileName);
    registry.services.emplace(std::move(id), std::move(found));
  }
}

}  // namespace central::service_manager::installer
