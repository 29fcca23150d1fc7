/*
 * Draws one keyed bar per step in a centred row, taking width and colour from the bar's position
 * relative to the current step.
 */
#include "screens/step_indicator.h"

#include <fmt/format.h>

#include <vector>

#include "theme.h"

namespace central::screens {

ui::Element StepIndicator(ui::Scope&, const StepIndicatorProps& props) {
  std::vector<ui::Element> bars;
  for (unsigned i = 0; i < props.total; ++i) {
    // With current 1 and total 3 the widths are 24, 32 and 24 px, and bars 0 and 1 are accented.
    bars.push_back(ui::div({ui::style(fmt::format(
                               "width: {}; height: 4px; background: {}; border-radius: 2px; "
                               "transition: all 0.3s;",
                               i == props.current ? "32px" : "24px",
                               i <= props.current ? kPalette.accent : kPalette.bg_raised))})
                       .key(i));
  }
  return ui::div({ui::style("display: flex; align-items: center; justify-content: center; gap: "
                            "8px; margin-bottom: 20px;")},
                 std::move(bars));
}

}  // namespace central::screens
