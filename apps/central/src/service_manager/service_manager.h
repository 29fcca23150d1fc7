// ServiceManager: the hub's one entry point to its installed services. It holds the registry of
// installed services and the launcher's map of running services, each behind its own mutex and
// shared by every copy. Lock order: the registry lock may be held while the running map's lock
// is taken, never the reverse. Every operation blocks the calling thread (the hub's main thread).
#pragma once

#include "service_manager/installer.h"
#include "service_manager/launcher.h"
#include "service_manager/registry.h"

#include <velmora/installed_service.h>

#include <platform/result.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace central::service_manager {

inline constexpr const char* kLogTarget = "velmora_central::service_manager";

// One available update.
struct ServiceUpdate {
  std::string service_id;
  std::string current_version;  // the installed manifest's version
  std::string new_version;      // the catalogue's version
  bool operator==(const ServiceUpdate&) const = default;
};

// A catalogue's (service id, version) pair.
using CatalogueVersion = std::pair<std::string, std::string>;

class ServiceManager {
 public:
  // Loads registry.json, registers service folders the registry lacks (saving the registry when
  // it found any) and starts with no running service. Never fails.
  ServiceManager();

  bool is_installed(std::string_view id) const;

  // For each pair in order, an update when the service is installed and the catalogue's version
  // text is greater, byte by byte, than the installed one (no numeric reading: 1.10.0 < 1.9.0).
  std::vector<ServiceUpdate> check_updates(std::span<const CatalogueVersion> catalogue) const;

  // Starts the installed service; "Service '…' non installé" or the launcher's texts.
  platform::Result<void, std::string> launch_service(std::string_view id,
                                                     std::string_view profile_id) const;

  // Stops the service when it runs, removes it from the registry and its folder, then saves.
  platform::Result<void, std::string> uninstall_service(std::string_view id) const;

  // Copies of every entry, in the registry map's order.
  std::vector<velmora::InstalledService> installed_services() const;

  // Installs the package, records it and saves the registry; gives the manifest's id.
  platform::Result<std::string, std::string> install_package(std::string_view bytes) const;

  // The running services, for launcher::is_running and launcher::stop.
  ServiceLauncher& launcher() const { return *launcher_; }

 private:
  struct Registry {
    mutable std::mutex mutex;
    velmora::ServiceRegistryData data;  // guarded by mutex
  };
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<ServiceLauncher> launcher_;
};

}  // namespace central::service_manager
