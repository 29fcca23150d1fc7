// The market sidebar: the fixed left column of the market view with its title, the search box
// and the five catalogue categories (the fifth, "Au marché", counts what the market publishes).
// Choosing a category or typing a search changes `MarketState` and leaves an open detail page;
// choosing "Au marché" after a failed fetch fetches the catalogue again. UI thread only.
#pragma once

#include <optional>
#include <string>

#include "services/market/market_state.h"
#include "ui/callback.h"
#include "ui/element.h"
#include "ui/scope.h"
#include "ui/signal.h"

namespace central::services::market::sidebar {

struct MarketSidebarProps {
  ui::Signal<MarketState> market_state;
  bool operator==(const MarketSidebarProps&) const = default;
};

struct SidebarItemProps {
  std::optional<std::string> count;  // the badge; none shows no badge
  std::string icon;
  std::string label;
  ui::Callback<void()> onclick;
  bool active = false;
  bool operator==(const SidebarItemProps&) const = default;
};

ui::Element MarketSidebar(ui::Scope& cx, const MarketSidebarProps& props);
ui::Element SidebarItem(ui::Scope& cx, const SidebarItemProps& props);

// "3", or "3 • 2 MAJ" once the update check found updates. `installed` is the number of services
// installed now, without the market's own entry.
std::string installed_count_text(std::size_t installed, std::size_t updates);

// Each: category := its own, selection and left page none, type filter 0 (one write).
void on_category_decouvrir(const ui::Signal<MarketState>& market_state);
void on_category_officiels(const ui::Signal<MarketState>& market_state);
void on_category_communaute(const ui::Signal<MarketState>& market_state);
void on_category_installes(const ui::Signal<MarketState>& market_state);
void on_category_au_marche(const ui::Signal<MarketState>& market_state);
// search_text := the box's value as typed, then selection and left page none (two writes).
void on_search_input(const ui::Signal<MarketState>& market_state, const std::string& value);

}  // namespace central::services::market::sidebar
