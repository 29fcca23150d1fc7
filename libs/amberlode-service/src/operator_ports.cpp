/*
 * Gives the built-in operators other than kHubOperator a port each, numbered upward from the main
 * port, and turns away requests that name a different operator than the one their port serves.
 */
#include <amberlode/arbitration.h>
#include <amberlode/error.h>
#include <amberlode/operator_ports.h>

#include <fmt/format.h>

namespace amberlode {

std::vector<OperatorPort> operator_ports(std::uint16_t main_port) {
  std::vector<OperatorPort> ports;
  unsigned row = 0;
  for (OperatorPolicy& policy : builtin_operators()) {
    // Counted before the skip, so the hub's row uses up a number: as row 2 of 3 on main port 7000,
    // it leaves 7001 and 7003.
    ++row;
    if (policy.operator_id == kHubOperator) continue;
    ports.push_back({std::move(policy.operator_id), main_port + row});
  }
  return ports;
}

std::optional<Response> refuse_on_port(const Request& request, std::string_view served_operator) {
  // An empty name means the port is not tied to one operator.
  if (served_operator.empty()) return std::nullopt;
  const std::string* named = std::visit(
      [](const auto& r) -> const std::string* {
        if constexpr (requires { r.operator_id; }) {
          return &r.operator_id;
        } else {
          // Request types without an operator_id pass on every port.
          return nullptr;
        }
      },
      request);
  if (named == nullptr || *named == served_operator) return std::nullopt;
  return ErrorResponse{"PERMISSION_DENIED",
                       ServiceError::permission_denied(
                           fmt::format("operator '{}' is not served on this port", *named))
                           .display()};
}

}  // namespace amberlode
