/*
 * Finds the loopback address a service may use for its database and refuses it when another
 * account listens there. address_for drives the steps: companion_port gets the operator from
 * operator_for and picks its entry among the ports derived from the main one, check_own compares
 * the listeners' uids, and the trust singleton has the last word. No result is cached here, so the
 * sockets are looked up again on each call.
 */
#include "service_manager/service_database.h"

#include <amberlode/arbitration.h>
#include <amberlode/operator_ports.h>

#include <platform/tcp_owner.h>
#include <platform/tcp_probe.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

namespace central::service_manager::service_database {

namespace {

bool same_name(std::string_view database, std::string_view service_id) {
  auto unify = [](char c) { return c == '_' ? '-' : c; };
  return std::ranges::equal(database, service_id, {}, unify, unify);
}

}  // namespace

std::optional<std::string> operator_for(std::string_view service_id) {
  for (const amberlode::OperatorPolicy& policy : amberlode::builtin_operators()) {
    if (policy.operator_id == amberlode::kHubOperator) continue;
    for (const auto& [database, level] : policy.permissions) {
      // Lower grants don't count, and the first operator that matches in the built-in order wins.
      if (level == amberlode::PermissionLevel::Admin && same_name(database, service_id)) {
        return policy.operator_id;
      }
    }
  }
  return std::nullopt;
}

platform::Result<void, std::string> check_own(std::string_view address) {
  auto parsed = platform::net::parse_socket_address(address);
  if (!parsed) return {};
  const uid_t own = ::geteuid();
  // A single foreign owner among several listeners is enough to refuse; an empty list passes.
  for (uid_t owner : platform::net::listener_owners(*parsed)) {
    if (owner != own) {
      return platform::err(
          fmt::format("Le service de base de données à {} appartient à un autre compte", address));
    }
  }
  return {};
}

std::optional<amberlode::OperatorPort> companion_port(std::string_view service_id,
                                                      std::string_view main_address) {
  auto main = platform::net::parse_socket_address(main_address);
  std::optional<std::string> op = operator_for(service_id);
  if (!main || !op) return std::nullopt;
  for (amberlode::OperatorPort& own : amberlode::operator_ports(platform::net::port_of(*main))) {
    if (own.operator_id != *op) continue;
    // The sum can leave the 16-bit range: main port 65530 with a row of 10 gives 65540, which no
    // socket can have.
    if (own.port > 65535) return std::nullopt;
    return std::move(own);
  }
  return std::nullopt;
}

platform::Result<database_trust::Grant, std::string> address_for(std::string_view service_id,
                                                                 std::string_view main_address) {
  std::optional<amberlode::OperatorPort> own = companion_port(service_id, main_address);
  // An empty grant is a success, so callers must tell "no address" apart from an error.
  if (!own) return database_trust::Grant{};
  // Runs before the grant, so a foreign listener is reported with check_own's own message.
  if (auto checked = check_own(fmt::format("127.0.0.1:{}", own->port)); !checked) {
    return platform::err(checked.error());
  }
  return database_trust::Trust::instance().grant(own->operator_id, own->port);
}

}  // namespace central::service_manager::service_database
