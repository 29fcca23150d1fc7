// The services folder and the registry file registry.json inside it. The folder is computed from
// LOCALAPPDATA at every call (nothing cached); the file is read leniently (any problem gives an
// empty registry) and replaced in one step when saved. No locking here: the service manager
// calls save with its registry lock held. Blocking file-system calls on the calling thread.
#pragma once

#include <velmora/installed_service.h>

#include <platform/result.h>

#include <filesystem>
#include <string>

namespace central::service_manager::registry {

inline constexpr const char* kLogTarget = "velmora_central::service_manager::registry";

// LOCALAPPDATA/Velmora-ULV/services when LOCALAPPDATA is set to valid UTF-8 (an empty value gives
// the relative Velmora-ULV/services), else ./services. Touches no file.
std::filesystem::path services_dir();

// The registry in the services folder. Never fails: a missing file gives an empty registry
// silently; an unreadable or corrupt one is logged at WARN and gives an empty registry.
velmora::ServiceRegistryData load();

// Writes the registry as pretty JSON to a temporary file beside registry.json, flushes it to disk
// and renames it over registry.json, so a crash never leaves a half-written registry. The file is
// 0600 from its creation on and the per-user folder 0700 (see service_manager/user_folder.h),
// whatever the umask. Errors: "Impossible de créer le répertoire du registre: …", "Sérialisation
// du registre échouée: …", "Écriture du registre échouée: …".
platform::Result<void, std::string> save(const velmora::ServiceRegistryData& registry);

}  // namespace central::service_manager::registry
