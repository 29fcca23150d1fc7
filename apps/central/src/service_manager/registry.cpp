/*
 * Moves the service registry between memory and registry.json. load and save each recompute the
 * path through services_dir, so they meet on the same file only while the environment and, for the
 * relative fallback, the working directory stay unchanged. load turns every failure into an empty
 * registry, whereas save hands each failed step back to its caller under its own prefix.
 */
#include "service_manager/registry.h"

#include "service_manager/file_io.h"
#include "service_manager/user_folder.h"

#include <platform/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace central::service_manager::registry {

namespace fs = std::filesystem;

fs::path services_dir() {
  if (auto folder = user_folder::path()) return *folder / "services";
  return fs::path(".") / "services";
}

velmora::ServiceRegistryData load() {
  fs::path file = services_dir() / "registry.json";
  struct stat st;
  // Any stat failure ends here without a log line, a folder that cannot be searched as well as a
  // missing file.
  if (::stat(file.c_str(), &st) != 0) return {};

  auto text = detail::read_text_file(file);
  if (!text) {
    platform::log::warn(kLogTarget, "Impossible de lire le registre: {}", text.error());
    return {};
  }
  auto registry = velmora::read_registry(*text);
  if (!registry) {
    // Only the returned value is reset: the corrupt file stays on disk until a later save replaces
    // it.
    platform::log::warn(kLogTarget, "Registre corrompu, réinitialisation: {}",
                        registry.error().display());
    return {};
  }
  return std::move(*registry);
}

platform::Result<void, std::string> save(const velmora::ServiceRegistryData& registry) {
  fs::path dir = services_dir();
  fs::path file = dir / "registry.json";
  if (std::error_code ec = user_folder::create_dirs(dir)) {
    return platform::err("Impossible de créer le répertoire du registre: " +
                         detail::os_text(ec.value()));
  }
  // Serialised in full before the file is touched, so a failure here leaves the previous registry
  // in place.
  auto text = velmora::write_registry(registry);
  if (!text) return platform::err("Sérialisation du registre échouée: " + text.error());

  if (auto written = detail::replace_file(file, *text, 0600, /*durable=*/true); !written) {
    return platform::err("Écriture du registre échouée: " + written.error());
  }
  platform::log::debug(kLogTarget, "Registre sauvegardé: {} services", registry.services.size());
  return {};
}

}  // namespace central::service_manager::registry
