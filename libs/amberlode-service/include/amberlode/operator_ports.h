// The companion operators' own ports: besides its address, the service listens on 127.0.0.1 at
// that address's port plus each operator's row number in the built-in table, for every row but
// the hub's, and serves there that operator alone. The main address serves every operator.
// Pure functions: safe from any thread.
#pragma once

#include <amberlode/protocol.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace amberlode {

// The hub's operator: served on the main address only.
inline constexpr std::string_view kHubOperator = "velmora-central";

struct OperatorPort {
  std::string operator_id;
  unsigned port = 0;  // may lie past 65535 for a main port near the top: it cannot be bound
};

// One entry per built-in operator but the hub's, in table order: `main_port` + its row (from 1).
std::vector<OperatorPort> operator_ports(std::uint16_t main_port);

// Nothing when `request` may be served on a port that serves `served_operator` alone (empty: the
// main address, every operator); a request naming another operator gets the PERMISSION_DENIED
// answer "Permission denied: operator '{x}' is not served on this port". A health check names no
// operator and is served everywhere.
std::optional<Response> refuse_on_port(const Request& request, std::string_view served_operator);

}  // namespace amberlode
