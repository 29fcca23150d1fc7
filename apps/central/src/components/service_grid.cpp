/*
 * Selects the services to show and lays them out in three columns under a title. On each render,
 * ServiceGrid reads the search text from AppState and the choice from its own signal, passes each
 * service through matches_search, and makes a card for each one that remains. The filter buttons
 * close the loop: their handlers set the signal, and the next render compares its value with each
 * choice to find the active button. Choices and handlers are matched by index, so both arrays must
 * keep the same length and order.
 */
#include "components/service_grid.h"

#include <fmt/format.h>
#include <platform/unicode.h>

#include <array>
#include <vector>

#include "app_context.h"
#include "components/service_card.h"

namespace central::components {

namespace service_grid {

// Search and filter must both pass, so a favourite whose texts lack the search words stays hidden
// even under the favourites filter.
bool matches_search(const ServiceSummary& service, std::string_view search,
                    const GridFilter& filter) {
  const std::string q = platform::unicode::to_lower(search);
  // One hit in either text is enough: "mus" finds a service named "Musique" whatever its
  // description. The search is matched as one substring, so a blank typed at its end must occur in
  // the text too.
  if (!q.empty() && platform::unicode::to_lower(service.name).find(q) == std::string::npos &&
      platform::unicode::to_lower(service.description).find(q) == std::string::npos) {
    return false;
  }
  switch (filter.kind) {
    case GridFilter::Kind::Installed:
      return service.installed;
    case GridFilter::Kind::Favorites:
      return service.favorite;
    case GridFilter::Kind::ByType:
      return service.service_type == filter.service_type;
    // Kind::All lands here: the search alone decides.
    default:
      return true;
  }
}

}  // namespace service_grid

namespace {

struct FilterChoice {
  std::string_view label;
  GridFilter filter;
};
// Listed in the order of the buttons; a fourth choice also needs the size in FilterHandlers
// raised.
const std::array<FilterChoice, 3> kFilterChoices = {{{"Tous", GridFilter::all()},
                                                     {"Installés", GridFilter::installed()},
                                                     {"Favoris", GridFilter::favorites()}}};

// The three buttons' handlers, made once per grid so the buttons' props stay equal.
using FilterHandlers = std::array<ui::Callback<void(ui::Event&)>, 3>;

FilterHandlers make_handlers(ui::Signal<GridFilter> filter) {
  FilterHandlers handlers;
  for (std::size_t i = 0; i < kFilterChoices.size(); ++i) {
    // Each handler owns a copy of its choice and of the signal handle, so it depends on neither
    // the loop nor the render that made it.
    const GridFilter chosen = kFilterChoices[i].filter;
    handlers[i] =
        ui::Callback<void(ui::Event&)>([filter, chosen](ui::Event&) { filter.set(chosen); });
  }
  return handlers;
}

}  // namespace

ui::Element ServiceGrid(ui::Scope& cx, const ServiceGridProps& props) {
  auto app_state = use_app_state(cx);
  auto filter = cx.use_signal([&] { return props.filter; });
  const FilterHandlers& handlers = cx.use_hook([&] { return make_handlers(filter); });
  const AppState& st = app_state.read();
  const ThemePalette& p = palette(st.theme);
  // One copy serves the whole render, so the cards shown and the highlighted button follow the
  // same choice.
  const GridFilter current = filter.read();

  std::vector<ui::Element> cards;
  for (const ServiceSummary& s : st.service_list) {
    if (!service_grid::matches_search(s, st.search, current)) continue;
    // Filtering shifts positions, so the service id is the key that ties a card to its service
    // from one render to the next.
    cards.push_back(ui::component(ServiceCard, ServiceCardProps{s, false}).key(s.id));
  }

  std::vector<ui::Element> heading = {ui::h2(
      {ui::style(fmt::format("font-size: 18px; font-weight: 500; color: {}; margin-bottom: 16px;",
                             p.text_white))},
      {props.title})};
  if (props.show_filters) {
    std::vector<ui::Element> buttons;
    for (std::size_t i = 0; i < kFilterChoices.size(); ++i) {
      // The highlight comes from comparing values, so a grid seeded with a ByType filter shows no
      // active button until one is clicked.
      buttons.push_back(
          ui::component(FilterButton, FilterButtonProps{kFilterChoices[i].label, handlers[i],
                                                        current == kFilterChoices[i].filter}));
    }
    heading.push_back(ui::div({ui::style("display: flex; gap: 8px;")}, std::move(buttons)));
  }

  // The same message covers an empty service list and a search or filter that lets nothing
  // through.
  ui::Element body =
      cards.empty()
          ? ui::div({ui::style(fmt::format("text-align: center; padding: 48px; color: {};",
                                           p.text_secondary))},
                    {ui::p({}, {"Aucun service trouvé"})})
          : ui::div({ui::style("display: grid; grid-template-columns: repeat(3, 1fr); gap: 16px;")},
                    std::move(cards));

  return ui::div({ui::style("display: flex; flex-direction: column; gap: 16px;")},
                 {ui::div({ui::style("display: flex; align-items: center; "
                                     "justify-content: space-between;")},
                          std::move(heading)),
                  std::move(body)});
}

ui::Element FilterButton(ui::Scope&, const FilterButtonProps& props) {
  const ThemePalette& p = kPalette;
  // A copy for the click handler, which must not refer to props that may be gone when it runs.
  auto onclick = props.onclick;
  return ui::button(
      {ui::style(fmt::format("padding: 6px 12px; border: none; border-radius: 4px; "
                             "cursor: pointer; font-size: 12px; transition: all 0.2s; "
                             "background: {}; color: {};",
                             props.active ? p.accent : p.bg_raised,
                             props.active ? p.text_white : p.text_secondary)),
       ui::on_click([onclick](ui::Event& e) { onclick(e); })},
      {std::string(props.label)});
}

}  // namespace central::components
