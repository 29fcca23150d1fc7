#include <platform/uuid.h>

#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace platform {

std::string uuid_v4() {
  // One generator per thread: it is not thread-safe and seeding it is not free.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace platform
