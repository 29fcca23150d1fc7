#include "tuvi/bubble.h"

namespace central::tuvi {

// Stands until the assistant lands.
ui::Element TuviBubbleOverlay(ui::Scope&, const TuviBubbleOverlayProps&) {
  return ui::div({ui::class_name("tuvi-bubble-overlay")}, {ui::text("Bulle de Tuvi")});
}

}  // namespace central::tuvi

namespace central::app {

boost::asio::awaitable<void> bubble_task(BubbleSnapshot) { co_return; }

void on_bubble_close(tuvi::BubbleSignal bubble, ui::Signal<AppState>) { bubble.set(std::nullopt); }

void on_bubble_action(tuvi::BubbleSignal bubble, ui::Signal<AppState>, const tuvi::BubbleAction&) {
  bubble.set(std::nullopt);
}

}  // namespace central::app
