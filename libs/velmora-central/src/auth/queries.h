// Statements of the profile store that several operations share, run on a connection whose lock
// the caller already holds. Internal to the profile store.
#pragma once

#include "store.h"

#include <vector>

namespace velmora::db::detail {

platform::Result<std::vector<Profile>, AuthError> list_profiles(Connection& connection);
platform::Result<void, AuthError> write_virgin(Connection& connection, bool virgin);
// Creates and upgrades the schema of a fresh connection.
platform::Result<void, AuthError> init_schema(Connection& connection);

}  // namespace velmora::db::detail
