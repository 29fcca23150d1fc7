// ServiceManager: the hub's one entry point to its installed services. It holds the registry of
// installed services and the launcher's map of running services, each behind its own mutex and
// shared by every copy, and a third mutex that keeps installations and removals of service
// folders from overlapping. Lock order: folders, then registry, then running map; never the
// reverse. Every operation blocks the calling thread; all are safe from any thread (the hub runs
// installs and removals on the UI layer's worker pool).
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
  // Loads registry.json, finishes the removals of service folders left half done (dropping the
  // entries of those folders, saved), registers service folders the registry lacks (saving the
  // registry when it found any) and takes as running the services whose run records name live
  // processes (launcher::adopt). Never fails.
  ServiceManager();

  bool is_installed(std::string_view id) const;

  // For each pair in order, an update when the service is installed and the catalogue's version
  // has greater SemVer precedence than the installed one (1.9.0 < 1.10.0, 1.0.0-rc1 < 1.0.0,
  // build metadata ignored). A pair where either version does not parse gives none and one INFO
  // line.
  std::vector<ServiceUpdate> check_updates(std::span<const CatalogueVersion> catalogue) const;

  // Starts the installed service, with the launcher's notice; "Service '…' non installé" or the
  // launcher's texts.
  platform::Result<launcher::Launched, std::string> launch_service(
      std::string_view id, std::string_view profile_id) const;

  // Stops the service when it runs, then installer::uninstall: its folder leaves the services
  // folder, the registry is saved without it, the folder is removed. Waits for an installation
  // in progress.
  platform::Result<void, std::string> uninstall_service(std::string_view id) const;

  // Copies of every entry, in the registry map's order.
  std::vector<velmora::InstalledService> installed_services() const;

  // Installs the package, records it and saves the registry; gives the manifest's id. A failure,
  // a failed registry save included, leaves the service folder, the registry and its file as
  // they were. The registry lock is taken only for the record and the save, so the readers above
  // do not wait while a package is unpacked. A stop requested on `stop` gives up between two
  // chunks (installer::kInterrupted), everything put back.
  platform::Result<std::string, std::string> install_package(std::string_view bytes,
                                                             std::stop_token stop = {}) const;

  // The running services, for launcher::is_running and launcher::stop.
  ServiceLauncher& launcher() const { return *launcher_; }

 private:
  std::shared_ptr<std::mutex> folders_;  // held by install_package and uninstall_service
  struct Registry {
    mutable std::mutex mutex;
    velmora::ServiceRegistryData data;  // guarded by mutex
  };
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<ServiceLauncher> launcher_;
};

}  // namespace central::service_manager
