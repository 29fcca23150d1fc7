/*
 * Reduces the market's entries to one service per id and turns each one kept into a
 * `PublishedService`. A first pass drops the known ids and keeps a pointer to the best entry of
 * each remaining id; a second builds the summaries. The lookup by id runs the same reduction, so
 * it gives the same version as the list.
 */
#include "services/market/published.h"

#include <velmora/semver.h>

#include <algorithm>
#include <string>

namespace central::services::market {
namespace {

// By SemVer precedence; a version that parses goes before one that does not, which is shown
// only when its id has nothing better.
bool newer(const std::string& candidate, const std::string& chosen) {
  const auto a = velmora::semver::parse(candidate);
  const auto b = velmora::semver::parse(chosen);
  // Two versions that do not parse also give false, so the earlier entry stays. With 1.9.0 chosen,
  // 1.10.0 replaces it but a second 1.9.0 does not.
  if (!a) return false;
  return !b || velmora::semver::compare(*a, *b) > 0;
}

}  // namespace

std::vector<PublishedService> published_services(const std::vector<velmora::MarketEntry>& entries,
                                                 const std::vector<ServiceSummary>& known) {
  // Pointers into `entries`, which must stay unchanged until the summaries are built.
  std::vector<const velmora::MarketEntry*> chosen;
  for (const velmora::MarketEntry& entry : entries) {
    const std::string& id = entry.manifest.id;
    if (std::any_of(known.begin(), known.end(),
                    [&](const ServiceSummary& s) { return s.id == id; })) {
      continue;
    }
    auto same = std::find_if(chosen.begin(), chosen.end(),
                             [&](const velmora::MarketEntry* e) { return e->manifest.id == id; });
    if (same == chosen.end()) {
      chosen.push_back(&entry);
    } else if (newer(entry.manifest.version, (*same)->manifest.version)) {
      *same = &entry;
    }
  }
  std::vector<PublishedService> out;
  out.reserve(chosen.size());
  for (const velmora::MarketEntry* entry : chosen) {
    out.push_back(PublishedService{state::summary_of(entry->manifest), entry->downloadable});
  }
  return out;
}

std::optional<PublishedService> find_published(const std::vector<velmora::MarketEntry>& entries,
                                               const std::vector<ServiceSummary>& known,
                                               std::string_view id) {
  for (PublishedService& p : published_services(entries, known)) {
    if (p.service.id == id) return std::move(p);
  }
  return std::nullopt;
}

}  // namespace central::services::market
