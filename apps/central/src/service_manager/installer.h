// Installing service packages (.vsp zip archives) into the services folder, removing installed
// services and registering service folders found on disk. These functions change only the
// registry value they are given (an installation hands its entry to the caller's commit step);
// saving registry.json is the caller's job. Calls on one service folder must not overlap (the
// service manager serialises them). Blocking file-system work on the calling thread.
#pragma once

#include <velmora/installed_service.h>
#include <velmora/manifest.h>

#include <platform/result.h>
#include <platform/zip_reader.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace central::service_manager::installer {

inline constexpr const char* kLogTarget = "velmora_central::service_manager::installer";

// What one package may unpack; a zip bomb stops at the first cap it reaches.
inline constexpr std::uint64_t kMaxEntrySize = 1ull << 30;  // one file, decompressed
inline constexpr std::uint64_t kMaxTotalSize = 4ull << 30;  // all files together
inline constexpr std::size_t kMaxEntries = 100'000;         // entries in the archive
inline constexpr std::uint64_t kMaxManifestSize = 1ull << 20;

// The failure of an installation given up because `stop` was requested (the hub is ending).
inline constexpr std::string_view kInterrupted =
    "Installation interrompue : Velmora Central se ferme";

struct Limits {
  std::uint64_t max_entry_size = kMaxEntrySize;
  std::uint64_t max_total_size = kMaxTotalSize;
  std::size_t max_entries = kMaxEntries;
};

// The executable's file name: the manifest's binary_name, else the id followed by ".exe".
std::string executable_name(const velmora::ServiceManifest& manifest);

// True for a name that can only mean one file inside bin/: not empty, no '/', '\\', ':' or NUL,
// and neither "." nor "..".
bool is_plain_file_name(std::string_view name);

// The last step of an installation: records the new entry (and saves it) where the caller keeps
// its registry. An error undoes the installation and is its result.
using Commit =
    std::function<platform::Result<void, std::string>(const velmora::InstalledService& entry)>;
// A commit that puts the entry into `registry` (replacing one with the same id) and saves nothing.
Commit record_in(velmora::ServiceRegistryData& registry);

// Installs the package held in `bytes` into services_dir()/<id> and commits its entry. Gives the
// service id, or the first failure's French text ("Package .vsp invalide (pas une archive ZIP) :
// …", "service.manifest.json manquant dans le package", "Manifeste JSON invalide : …",
// "Manifeste invalide : …", …, or the commit's error). Entries whose names could leave the
// service folder, or that fall under the installer's own ".vsp-" names, are skipped; symbolic
// links, devices and FIFOs are never created; existing symbolic links are never followed;
// setuid/setgid bits are dropped. Files of an existing folder that the package does not hold
// stay. Its last step records the folder's fingerprint (service_manager/install_fingerprint.h).
// A failure at any step leaves the service folder as it was before the call (a folder the
// call created is removed; an existing one keeps a fingerprint that lists it only when its
// previous one did) and commits nothing. A stop requested on `stop` ends the extraction
// between two chunks with kInterrupted, the folder put back likewise.
platform::Result<std::string, std::string> install_package(std::string_view bytes,
                                                           const Commit& commit,
                                                           std::stop_token stop = {});
platform::Result<std::string, std::string> install_package(std::string_view bytes,
                                                           velmora::ServiceRegistryData& registry);

// The same from an archive already open (a package file read in place keeps memory bounded by
// the decoders, not the package size).
platform::Result<std::string, std::string> install_archive(const platform::zip::Reader& archive,
                                                           const Commit& commit,
                                                           const Limits& limits = {},
                                                           std::stop_token stop = {});
platform::Result<std::string, std::string> install_archive(const platform::zip::Reader& archive,
                                                           velmora::ServiceRegistryData& registry,
                                                           const Limits& limits = {});

// The step of an uninstall that makes the registry's removal of the entry last (saving it).
using Save = std::function<platform::Result<void, std::string>()>;

// Removes the entry and deletes its folder, but only when that folder is a direct child of the
// services folder, and without following symbolic links. The folder first leaves the services
// folder in one rename (service_manager/folder_removal.h), then the entry goes and `save` runs,
// then the folder is removed, however deep: a removal that fails or stops half way leaves nothing
// that is listed or launched, and the next start finishes it. Errors: "Service '…' non trouvé
// dans le registre", "Suppression de … échouée : …. Supprimez manuellement." (when the folder
// could not be moved, the entry stays and so does the whole folder; when it is not a direct
// child of the services folder, or could not be removed once moved, the entry is removed), or
// the error of `save`.
platform::Result<void, std::string> uninstall(std::string_view id,
                                              velmora::ServiceRegistryData& registry,
                                              const Save& save = {});

// Registers every folder of the services folder that holds a readable manifest (not validated),
// whose id is not in `registry` yet and whose executable exists; one holding a fingerprint is
// recorded as installed with one (velmora::InstalledService::fingerprinted). A folder whose
// executable name (binary_name, or the id + ".exe") is not a plain file name is skipped. Never
// fails; saves nothing.
void scan(velmora::ServiceRegistryData& registry);

}  // namespace central::service_manager::installer
