// ServiceGrid: a titled grid of service cards over the hub's service list, filtered by the
// header's search text and by the grid's own choice (all, installed, favourites), picked with the
// FilterButton row. Reads AppState; writes only its own filter signal. UI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state.h"
#include "ui/callback.h"
#include "ui/element.h"
#include "ui/scope.h"

namespace central::components {

// The grid's filter. No button selects ByType; only a parent gives it as the initial filter.
struct GridFilter {
  enum class Kind { All, Installed, Favorites, ByType };
  Kind kind = Kind::All;
  std::uint8_t service_type = 0;  // meaningful for ByType only (1 to 3)

  static GridFilter all() { return {Kind::All, 0}; }
  static GridFilter installed() { return {Kind::Installed, 0}; }
  static GridFilter favorites() { return {Kind::Favorites, 0}; }
  static GridFilter by_type(std::uint8_t type) { return {Kind::ByType, type}; }

  // Same variant, and for ByType the same type.
  friend bool operator==(const GridFilter& a, const GridFilter& b) {
    return a.kind == b.kind && (a.kind != Kind::ByType || a.service_type == b.service_type);
  }
};

struct ServiceGridProps {
  std::string title;
  bool show_filters = false;
  GridFilter filter;  // seeds the grid's filter on its first render only
  bool operator==(const ServiceGridProps&) const = default;
};

ui::Element ServiceGrid(ui::Scope& cx, const ServiceGridProps& props);

struct FilterButtonProps {
  std::string_view label;  // a static text
  ui::Callback<void(ui::Event&)> onclick;
  bool active = false;
  bool operator==(const FilterButtonProps&) const = default;
};

ui::Element FilterButton(ui::Scope& cx, const FilterButtonProps& props);

namespace service_grid {

// True when `service` passes the search (the full lower-case forms of the untrimmed search, its
// name and its description; an empty search passes) and then the filter.
bool matches_search(const ServiceSummary& service, std::string_view search,
                    const GridFilter& filter);

}  // namespace service_grid
}  // namespace central::components
