// Which database address the hub uses and hands out, and whose it is. A service is given its
// companion operator's own port (the operator whose own database bears the service's id), where
// the database service serves that operator alone; a service without one gets no address. The
// hub gives out an address only while the socket listening there is its own account's and is
// held by the database service it trusts (service_manager/database_trust.h). Reads the kernel's
// socket tables and /proc (blocking); safe from any thread.
#pragma once

#include "service_manager/database_trust.h"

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

// The companion port of the service `service_id` beside `main_address` (its operator's row
// added to the main port). Nothing when the service has no operator, `main_address` is not
// numeric or the port would lie past 65535.
std::optional<amberlode::OperatorPort> companion_port(std::string_view service_id,
                                                      std::string_view main_address);

// What to give the service `service_id` when the database service listens at `main_address`:
// nothing when it has no companion port; else "127.0.0.1:<its port>" once check_own passes
// (its error is returned) and the trusted database service holds that port, or no address with
// the reason (database_trust::Trust::grant; error "Le service de base de données est
// indisponible" while it restarts).
platform::Result<database_trust::Grant, std::string> address_for(std::string_view service_id,
                                                                 std::string_view main_address);

}  // namespace central::service_manager::service_database
