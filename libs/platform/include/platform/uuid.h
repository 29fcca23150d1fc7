// Random (version 4) UUIDs in the hyphenated lower-case text form. Safe from any thread.
#pragma once

#include <string>

namespace platform {

std::string uuid_v4();

}  // namespace platform
