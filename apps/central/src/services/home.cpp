/*
 * Chooses the element tree of the home tab from the section held in AppState. HomeView only
 * dispatches: the salon and the grid are returned as components of their own, and the salon in
 * turn composes three more. A section other than the two handled here renders nothing.
 */
#include "services/home.h"

#include "app_context.h"
#include "components/service_grid.h"
#include "services/home/chat_panel.h"
#include "services/home/salon_service_menu.h"
#include "services/home/salon_tuvi_center.h"

namespace central::services {

ui::Element HomeView(ui::Scope& cx) {
  auto app_state = use_app_state(cx);
  switch (app_state.read().section) {
    case HeaderSection::Salon:
      return ui::component(home::SalonView);
    case HeaderSection::Services:
      return ui::component(components::ServiceGrid,
                           components::ServiceGridProps{"Ma bibliothèque", true,
                                                        components::GridFilter::installed()});
    default:
      // App shows the tabs' content only in the two sections above.
      return ui::none();
  }
}

namespace home {

ui::Element SalonView(ui::Scope&) {
  // The zero min-height lets this flex row shrink below the height of its content, so a long
  // column can scroll inside itself instead of stretching the row.
  return ui::div(
      {ui::style("display: flex; flex: 1; min-height: 0; height: 100%; overflow: hidden; "
                 "background: radial-gradient(ellipse at 50% 80%, #1a3a4a 0%, #0d1b2a 50%, "
                 "#0a0f18 100%);")},
      {ui::component(SalonServiceMenu), ui::component(SalonTuviCenter),
       ui::component(TuviChatPanel)});
}

}  // namespace home
}  // namespace central::services
