/*
 * Draws the market view's left column and turns its clicks and typing into writes to the shared
 * MarketState signal. The column holds no choice of its own: a handler updates the signal, and the
 * next render reads from it which item is highlighted, what the search box shows and what the
 * badges count. Those counts combine the service manager's entries with the published catalogue
 * and the update list in MarketState. Category clicks all go through one helper, while typing has
 * its own path that keeps the category and the type filter.
 */
#include "services/market/sidebar.h"

#include <fmt/format.h>

#include <algorithm>

#include "app_context.h"
#include "services/market/published.h"
#include "theme.h"

namespace central::services::market::sidebar {
namespace {

// The placeholders of these patterns are filled by position, here background and then border
// colour. Two swapped colours still compile, so a change to a pattern must be matched in its
// fmt::format call.
constexpr std::string_view kAsideStyle =
    "width: 220px; background: {}; border-right: 1px solid {}; padding: 16px 0; display: flex; "
    "flex-direction: column;";
constexpr std::string_view kTitleBlockStyle =
    "padding: 0 16px 16px 16px; border-bottom: 1px solid {};";
constexpr std::string_view kTitleRowStyle =
    "display: flex; align-items: center; gap: 8px; margin-bottom: 4px;";
constexpr std::string_view kTitleStyle = "font-size: 16px; color: {};";
constexpr std::string_view kSubtitleStyle = "font-size: 11px; color: {};";
constexpr std::string_view kSearchStyle =
    "width: 100%; padding: 8px 12px; background: {}; border: 1px solid {}; border-radius: 6px; "
    "color: {}; font-size: 12px; outline: none;";
constexpr std::string_view kNavStyle = "display: flex; flex-direction: column; gap: 4px; flex: 1;";
constexpr std::string_view kSeparatorStyle = "height: 1px; background: {}; margin: 8px 16px;";
// The third placeholder takes a whole border value (width, style and colour), not just a colour as
// the first two do.
constexpr std::string_view kItemStyle =
    "display: flex; align-items: center; gap: 12px; padding: 10px 16px; background: {}; color: "
    "{}; border: none; border-left: {}; cursor: pointer; font-size: 13px; text-align: left; "
    "width: 100%; transition: all 0.2s;";
constexpr std::string_view kBadgeStyle =
    "padding: 2px 6px; background: {}; border-radius: 10px; font-size: 10px; color: {};";

// One update carries all the fields, so no reader is notified with the new category and the old
// detail page still selected. The search text is left alone and still stands after a change of
// category.
void choose(const ui::Signal<MarketState>& market_state, MarketCategory category) {
  market_state.update([category](MarketState& s) {
    s.category = category;
    s.selected_id.reset();
    // left_page names the card that takes the focus after a detail page is left. Kept here, it
    // could draw the focus to that card in the newly chosen list.
    s.left_page.reset();
    s.left_neighbours.clear();
    s.type_filter = 0;
  });
}

// The four items' handlers, made once per mount so the items' props stay equal.
struct ItemHandlers {
  // Filled by position in MarketSidebar, and all of one type: a reorder here without the same
  // reorder there compiles and swaps the buttons' actions.
  ui::Callback<void()> decouvrir, officiels, communaute, au_marche, installes;
};

}  // namespace

std::string installed_count_text(std::size_t installed, std::size_t updates) {
  // Zero installed gives "0", not an empty text, so "Installés" keeps its badge where "Au marché"
  // drops its own at zero.
  if (updates == 0) return std::to_string(installed);
  return fmt::format("{} • {} MAJ", installed, updates);
}

void on_category_decouvrir(const ui::Signal<MarketState>& s) {
  choose(s, MarketCategory::Decouvrir);
}
void on_category_officiels(const ui::Signal<MarketState>& s) {
  choose(s, MarketCategory::Officiels);
}
void on_category_communaute(const ui::Signal<MarketState>& s) {
  choose(s, MarketCategory::Communaute);
}
void on_category_installes(const ui::Signal<MarketState>& s) {
  choose(s, MarketCategory::Installes);
}
void on_category_au_marche(const ui::Signal<MarketState>& s) {
  choose(s, MarketCategory::AuMarche);
}

void on_search_input(const ui::Signal<MarketState>& market_state, const std::string& value) {
  // Stored without trimming or changing case, because the box is given search_text back as its
  // value: any change here would alter the text while the user types.
  market_state.update([&](MarketState& s) { s.search_text = value; });
  market_state.update([](MarketState& s) {
    s.selected_id.reset();
    s.left_page.reset();
    s.left_neighbours.clear();
  });
}

ui::Element MarketSidebar(ui::Scope& cx, const MarketSidebarProps& props) {
  auto app_state = use_app_state(cx);
  ui::Signal<MarketState> market_state = props.market_state;
  // The hook's body runs at the first render only, and the handlers keep the signal they captured
  // then. The signal in the props must therefore stay the same while the sidebar is mounted.
  const ItemHandlers& handlers = cx.use_hook([&] {
    // Opened again after a failed fetch, "Au marché" asks the market again.
    std::function<void()> check = market_recheck(cx);
    return ItemHandlers{
        ui::Callback<void()>([market_state] { on_category_decouvrir(market_state); }),
        ui::Callback<void()>([market_state] { on_category_officiels(market_state); }),
        ui::Callback<void()>([market_state] { on_category_communaute(market_state); }),
        ui::Callback<void()>([market_state, check] {
          // The category is written first, so the item is chosen whether or not a new fetch
          // follows.
          on_category_au_marche(market_state);
          fetch_again_if_failed(market_state, check);
        }),
        ui::Callback<void()>([market_state] { on_category_installes(market_state); })};
  });

  const AppState& app = app_state.read();
  const ThemePalette& pal = palette(app.theme);
  const MarketState& state = market_state.read();
  const MarketCategory category = state.category;
  // The services installed now, as "Services Installés" lists them (the market's own entry is
  // not one): AppState's list is the one read at start.
  std::vector<ServiceSummary> services = state::build_service_entries(use_service_manager(cx));
  // With the market's own entry, two installed services and one that is not installed, this gives
  // 2. The cast is there because count_if returns a signed type.
  const std::size_t installed =
      static_cast<std::size_t>(std::count_if(services.begin(), services.end(), [](const auto& s) {
        return s.installed && s.id != kMarketId;
      }));
  const std::size_t published = published_services(state.published.entries, services).size();

  // Each call passes a different category as `own`, so at most one item is active. An absent count
  // means no badge.
  auto item = [&](std::string icon, std::string label, std::optional<std::string> count,
                  MarketCategory own, const ui::Callback<void()>& onclick) {
    return ui::component(SidebarItem, SidebarItemProps{std::move(count), std::move(icon),
                                                       std::move(label), onclick, category == own});
  };

  return ui::aside(
      {ui::style(fmt::format(kAsideStyle, pal.bg_card, pal.border))},
      {ui::div(
           {ui::style(fmt::format(kTitleBlockStyle, pal.border))},
           {ui::div({ui::style(std::string(kTitleRowStyle))},
                    {ui::span({ui::style("font-size: 20px;")}, {"🛒"}),
                     ui::h3({ui::style(fmt::format(kTitleStyle, pal.text_white))}, {"Services"})}),
            ui::p({ui::style(fmt::format(kSubtitleStyle, pal.text_muted))},
                  {"Catalogue des services"})}),
       ui::div({ui::style("padding: 12px 16px;")},
               {ui::input({ui::type("text"), ui::placeholder("Rechercher un service..."),
                           ui::value(state.search_text),
                           ui::style(fmt::format(kSearchStyle, pal.bg_darkest, pal.border,
                                                 pal.text_white)),
                           ui::on_input([market_state](ui::Event& e) {
                             on_search_input(market_state, e.value());
                           })})}),
       ui::nav(
           {ui::style(std::string(kNavStyle))},
           {item("✨", "Découvrir", std::nullopt, MarketCategory::Decouvrir, handlers.decouvrir),
            item("⭐", "Officiels", std::nullopt, MarketCategory::Officiels, handlers.officiels),
            item("🌍", "Communauté", std::nullopt, MarketCategory::Communaute, handlers.communaute),
            item("🛍️", "Au marché",
                 published == 0 ? std::nullopt : std::optional(std::to_string(published)),
                 MarketCategory::AuMarche, handlers.au_marche),
            ui::div({ui::style(fmt::format(kSeparatorStyle, pal.border))}),
            item("📦", "Installés", installed_count_text(installed, state.updates.size()),
                 MarketCategory::Installes, handlers.installes)})});
}

// Reads no signal: the constant palette keeps an item from rendering at every AppState write.
ui::Element SidebarItem(ui::Scope&, const SidebarItemProps& props) {
  const ThemePalette& pal = kPalette;
  std::string background = props.active ? std::string(pal.bg_raised) : "transparent";
  std::string_view color = props.active ? pal.text_white : pal.text_secondary;
  // Both states have a border 2px wide, so icon and label do not shift sideways when an item
  // becomes active.
  std::string border_left =
      props.active ? fmt::format("2px solid {}", pal.accent) : "2px solid transparent";

  // The label takes all the spare width, which pushes a badge to the right edge.
  std::vector<ui::Element> content{ui::span({}, {props.icon}),
                                   ui::span({ui::style("flex: 1;")}, {props.label})};
  if (props.count) {
    content.push_back(ui::span({ui::style(fmt::format(kBadgeStyle, pal.bg_raised, pal.text_muted))},
                               {*props.count}));
  }
  // The click comes after this function has returned, so the lambda holds its own copy of the
  // callback instead of a reference into the props.
  ui::Callback<void()> onclick = props.onclick;
  return ui::button({ui::style(fmt::format(kItemStyle, background, color, border_left)),
                     ui::on_click([onclick] { onclick(); })},
                    std::move(content));
}

}  // namespace central::services::market::sidebar
