// The user namespace every service's own is made under, which the hub makes once at start-up: the
// kernel counts some per-account objects level by level up the user namespaces, so caps set here
// bound what all services together hold, while each service's own namespace caps its share. The
// person keeps at least the other half of the account's. The namespace maps the hub's uid and gid
// to 0, so that the IPC namespaces made in it (one per service, shared by the service's own user
// namespace) take their limits from a process of the hub's account. Held by a descriptor: it
// lives while the hub holds it or a service runs in it. Blocking calls on the calling thread.
#pragma once

#include <platform/result.h>
#include <platform/unique_fd.h>

#include <string>

namespace central::service_manager::services_namespace {

// What the account has, read from the hub's own user namespace, and what all services may hold
// together: half of it.
struct Totals {
  long inotify_instances = 0;
  long inotify_watches = 0;
};
// Half of this account's inotify instances and watches; 0 for a count the kernel does not show.
Totals for_services();

// Makes the namespace with `totals` as its caps (a 0 leaves that count as the account's) and gives
// a descriptor of it. Error: the system's text of the step that failed.
platform::Result<platform::UniqueFd, std::string> make(const Totals& totals);

}  // namespace central::service_manager::services_namespace
