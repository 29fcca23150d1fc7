#include "service_manager/confinement.h"

#include <sys/resource.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace central::service_manager::confinement {

namespace fs = std::filesystem;
namespace landlock = platform::landlock;

namespace {

std::string unavailable_reason(int code) {
  switch (code) {
    case ENOSYS:
      return "noyau sans Landlock";
    case EOPNOTSUPP:
      return "Landlock désactivé dans le noyau";
    default:
      return std::system_category().message(code);
  }
}

}  // namespace

fs::path temp_dir(const fs::path& data_dir) { return data_dir / "tmp"; }

platform::Result<Plan, std::string> prepare(
    const fs::path& install_dir, const fs::path& data_dir,
    const std::optional<std::string>& simulate_unavailable) {
  if (simulate_unavailable) return Plan{std::nullopt, *simulate_unavailable};
  auto abi = landlock::abi_version();
  if (!abi) return Plan{std::nullopt, unavailable_reason(abi.error().code)};

  auto ruleset = landlock::Ruleset::create(*abi);
  if (!ruleset) return platform::err(ruleset.error().display());
  struct Rule {
    fs::path path;
    std::uint64_t rights;
  };
  std::vector<Rule> rules;
  for (const char* folder : kSystemFolders)
    rules.push_back({folder, landlock::access::kReadExecute});
  for (const char* folder : kReadOnlyFolders)
    rules.push_back({folder, landlock::access::kReadOnly});
  for (const char* device : kDevices) rules.push_back({device, landlock::access::kDevice});
  rules.push_back({install_dir, landlock::access::kReadExecute});
  rules.push_back({data_dir, landlock::access::kReadWrite});
  for (const Rule& rule : rules) {
    if (auto added = ruleset->allow(rule.path, rule.rights); !added) {
      return platform::err(added.error().display());
    }
  }
  return Plan{std::move(*ruleset), {}};
}

int apply(const landlock::Ruleset& ruleset) noexcept {
  const rlimit no_core{0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) return errno;
  return ruleset.restrict_self();
}

}  // namespace central::service_manager::confinement
