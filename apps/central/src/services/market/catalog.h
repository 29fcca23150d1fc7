// The market catalogue: the right-hand area of the market view while no service is selected.
// It lists the hub's own services (a fresh service list at every render) or, in the "Au marché"
// category, the services the market server publishes beyond them (a failed fetch shows its error
// with "Réessayer", which fetches at once), filtered by the sidebar's category and search and by
// a type chip, as cards that open the detail page. The catalogue component shares its name with
// the core library's catalogue record (velmora::MarketCatalog); this module's namespace keeps
// them apart. UI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/market/market_state.h"
#include "state.h"
#include "ui/callback.h"
#include "ui/element.h"
#include "ui/scope.h"
#include "ui/signal.h"

namespace central::services::market::catalog {

struct MarketCatalogProps {
  ui::Signal<MarketState> market_state;
  bool operator==(const MarketCatalogProps&) const = default;
};
using TypeFilterBarProps = MarketCatalogProps;

struct FilterChipProps {
  std::string label;
  std::string color;  // "#" and six hexadecimal digits
  bool active = false;
  ui::Callback<void()> onclick;
  bool operator==(const FilterChipProps&) const = default;
};

struct MarketCardProps {
  ServiceSummary service;
  ui::Signal<MarketState> market_state;
  bool focused = false;  // takes the focus as it appears (back from a page)
  bool operator==(const MarketCardProps&) const = default;
};

struct EmptyStateProps {
  bool has_search = false;
  MarketCategory category = MarketCategory::Installes;
  bool operator==(const EmptyStateProps&) const = default;
};

ui::Element MarketCatalog(ui::Scope& cx, const MarketCatalogProps& props);
ui::Element TypeFilterBar(ui::Scope& cx, const TypeFilterBarProps& props);
ui::Element FilterChip(ui::Scope& cx, const FilterChipProps& props);
ui::Element MarketCard(ui::Scope& cx, const MarketCardProps& props);
ui::Element EmptyState(ui::Scope& cx, const EmptyStateProps& props);

// The catalogue title of a category ("Services Installés"…).
std::string_view category_title(MarketCategory category);

// Whether `service` is listed: never the market's own entry; then the category, the search text
// (full Unicode lower-casing, contained in the name, description, id or developer; empty lets
// everything pass) and the type filter (0: every type).
bool catalog_filter(const ServiceSummary& service, MarketCategory category,
                    std::string_view search_text, std::uint8_t type_filter);

// What the catalogue lists for `state`, in its order: of `services` (a fresh
// state::build_service_entries), or in "Au marché" of the services the market publishes beyond
// them, those catalog_filter lets through.
std::vector<ServiceSummary> listed_services(const MarketState& state,
                                            std::vector<ServiceSummary> services);

// The ids listed around `service_id` in `listed`: those after it, then those before it, nearest
// first; empty when it is not listed.
std::vector<std::string> neighbours(const std::vector<ServiceSummary>& listed,
                                    std::string_view service_id);

// A card click: selected_id := the card's service id, left_page := none.
void on_select(const ui::Signal<MarketState>& market_state, const std::string& service_id);
// The chips; `drawn` is the type filter read by the render that drew the chip, so a type chip
// switches its type on and off.
void on_chip_all(const ui::Signal<MarketState>& market_state);
void on_chip_internal(const ui::Signal<MarketState>& market_state, std::uint8_t drawn);
void on_chip_surface(const ui::Signal<MarketState>& market_state, std::uint8_t drawn);
void on_chip_inter(const ui::Signal<MarketState>& market_state, std::uint8_t drawn);

}  // namespace central::services::market::catalog
