#include "service_manager/service_manager.h"

#include "service_manager/database_trust.h"
#include "service_manager/folder_removal.h"
#include "service_manager/services_namespace.h"

#include <platform/log.h>
#include <velmora/semver.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>

namespace central::service_manager {

namespace fs = std::filesystem;

ServiceManager::ServiceManager()
    : folders_(std::make_shared<std::mutex>()),
      registry_(std::make_shared<Registry>()),
      launcher_(std::make_shared<ServiceLauncher>()) {
  // What all services together may hold of the account's counts, bounded once for them all.
  if (auto made = services_namespace::make(services_namespace::for_services())) {
    launcher_->services_namespace = std::move(*made);
  } else {
    platform::log::warn(kLogTarget,
                        "Plafonds communs des services indisponibles ({}) : chaque service compte "
                        "seul contre les plafonds du compte",
                        made.error());
  }
  // Services whose database port is lost while they run are stopped from there.
  database_trust::Trust::instance().watch_services(launcher_);
  velmora::ServiceRegistryData data = registry::load();
  // Removals left half done: finished, and an entry whose folder had left before the registry
  // was saved goes too.
  bool dropped = false;
  for (const std::string& name : folder_removal::finish_pending(registry::services_dir())) {
    std::erase_if(data.services, [&](const auto& entry) {
      const fs::path& dir = entry.second.install_dir;
      std::error_code ec;
      const bool gone = dir.filename() == name && !fs::exists(fs::symlink_status(dir, ec));
      dropped = dropped || gone;
      return gone;
    });
  }
  if (dropped) {
    if (auto saved = registry::save(data); !saved) {
      platform::log::warn(kLogTarget, "Sauvegarde du registre échouée: {}", saved.error());
    }
  }
  std::size_t before = data.services.size();
  installer::scan(data);
  if (data.services.size() > before) {
    platform::log::info(kLogTarget, "Scan: {} nouveau(x) service(s) détecté(s) ({} total)",
                        data.services.size() - before, data.services.size());
    if (auto saved = registry::save(data); !saved) {
      platform::log::warn(kLogTarget, "Sauvegarde du registre après scan échouée: {}",
                          saved.error());
    }
  }
  registry_->data = std::move(data);
  launcher::adopt(*launcher_, registry_->data);
}

bool ServiceManager::is_installed(std::string_view id) const {
  std::lock_guard lock(registry_->mutex);
  return registry_->data.services.contains(std::string(id));
}

std::vector<ServiceUpdate> ServiceManager::check_updates(
    std::span<const CatalogueVersion> catalogue) const {
  std::lock_guard lock(registry_->mutex);
  std::vector<ServiceUpdate> updates;
  for (const auto& [id, version] : catalogue) {
    auto it = registry_->data.services.find(id);
    if (it == registry_->data.services.end()) continue;
    const std::string& installed = it->second.manifest.version;
    // Only a version of greater precedence is an update: no rollback through the market.
    const auto offered = velmora::semver::parse(version);
    const auto current = velmora::semver::parse(installed);
    if (!offered || !current) {
      platform::log::info(kLogTarget, "Version illisible, aucune mise à jour proposée pour {}: {}",
                          platform::log::escape_control(id),
                          platform::log::escape_control(offered ? installed : version));
      continue;
    }
    if (velmora::semver::compare(*offered, *current) <= 0) continue;
    updates.push_back(ServiceUpdate{id, installed, version});
  }
  return updates;
}

platform::Result<launcher::Launched, std::string> ServiceManager::launch_service(
    std::string_view id, std::string_view profile_id) const {
  std::lock_guard lock(registry_->mutex);
  auto it = registry_->data.services.find(std::string(id));
  if (it == registry_->data.services.end()) {
    return platform::err(fmt::format("Service '{}' non installé", id));
  }
  return launcher::launch(*launcher_, it->second, profile_id);
}

platform::Result<void, std::string> ServiceManager::uninstall_service(std::string_view id) const {
  std::lock_guard folders(*folders_);
  // The running map's lock is taken and released here, before the registry lock.
  if (launcher::is_running(*launcher_, id)) {
    if (auto stopped = launcher::stop(*launcher_, id); !stopped) return stopped;
  }
  std::lock_guard lock(registry_->mutex);
  return installer::uninstall(id, registry_->data,
                              [this] { return registry::save(registry_->data); });
}

std::vector<velmora::InstalledService> ServiceManager::installed_services() const {
  std::lock_guard lock(registry_->mutex);
  std::vector<velmora::InstalledService> out;
  out.reserve(registry_->data.services.size());
  for (const auto& [id, service] : registry_->data.services) out.push_back(service);
  return out;
}

platform::Result<std::string, std::string> ServiceManager::install_package(
    std::string_view bytes, std::stop_token stop) const {
  std::lock_guard folders(*folders_);
  // The registry lock is held only to record and save the entry: renders that list the
  // installed services do not wait for an extraction.
  return installer::install_package(
      bytes,
      [this](const velmora::InstalledService& entry) -> platform::Result<void, std::string> {
        std::lock_guard lock(registry_->mutex);
        auto& services = registry_->data.services;
        std::optional<velmora::InstalledService> previous;
        if (auto it = services.find(entry.manifest.id); it != services.end()) {
          previous = it->second;
        }
        services.insert_or_assign(entry.manifest.id, entry);
        if (auto saved = registry::save(registry_->data); !saved) {
          // The file kept its earlier content; so does the registry in memory.
          if (previous) {
            services.insert_or_assign(entry.manifest.id, std::move(*previous));
          } else {
            services.erase(entry.manifest.id);
          }
          return platform::err(saved.error());
        }
        return {};
      },
      std::move(stop));
}

}  // namespace central::service_manager
