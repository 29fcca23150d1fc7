// The services the market server publishes beyond the hub's own: one per id from the update
// check's catalogue, for the market view's "Au marché" category and the detail pages it opens.
// Pure functions; UI thread only, like the state they read.
#pragma once

#include <velmora/market.h>

#include <optional>
#include <string_view>
#include <vector>

#include "state.h"

namespace central::services::market {

struct PublishedService {
  ServiceSummary service;  // from the entry's manifest: not installed
  bool downloadable = false;
  bool operator==(const PublishedService&) const = default;
};

// One per id in the order ids first appear in `entries` (official, then community), each from
// the entry with the greatest version by SemVer precedence (the first of equal ones; one that
// does not parse only when none of its id does), leaving out the ids of `known` (installed and
// built-in services).
std::vector<PublishedService> published_services(const std::vector<velmora::MarketEntry>& entries,
                                                 const std::vector<ServiceSummary>& known);

// The published service with this id, if any.
std::optional<PublishedService> find_published(const std::vector<velmora::MarketEntry>& entries,
                                               const std::vector<ServiceSummary>& known,
                                               std::string_view id);

}  // namespace central::services::market
