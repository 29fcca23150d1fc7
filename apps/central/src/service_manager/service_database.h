// Which database address the hub uses and hands out, and whose it is. A service is given its
// companion operator's own port (the operator whose own database bears the service's id), where
// the database service serves that operator alone; a service without one gets no address. The
// hub uses a database service, or gives out its address, only while the socket listening there
// is its own account's. Reads the kernel's socket tables (blocking); safe from any thread.
#pragma once

#include <platform/result.h>

#include <optional>
#include <string>
#include <string_view>

namespace central::service_manager::service_database {

// The companion operator whose Admin grant names a database spelt as `service_id`, with '_' and
// '-' taken as one ("steward_of_the_hall" gives "steward-of-the-hall"); never the hub's own
// operator. Nothing for any other id.
std::optional<std::string> operator_for(std::string_view service_id);

// Fails with "Le service de base de données à {address} appartient à un autre compte" when a
// socket listening where a connection to `address` would land belongs to another uid than this
// process's. Nothing listening there, or a text that is not a numeric address, is no error.
platform::Result<void, std::string> check_own(std::string_view address);

// The address to give the service `service_id` when the database service listens at
// `main_address`: "127.0.0.1:<its operator's port>", checked with check_own (its error is
// returned). Nothing when the service has no operator or `main_address` is not numeric.
platform::Result<std::optional<std::string>, std::string> address_for(
    std::string_view service_id, std::string_view main_address);

}  // namespace central::service_manager::service_database
