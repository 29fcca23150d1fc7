/*
 * Draws a centred figure with a caption over a purely decorative background. The background is
 * built from a glow and a table of dots, and the caption takes its name from the current profile
 * in AppState through visitor_name, so the fallback name is decided there.
 */
#include "services/home/salon_tuvi_center.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <vector>

#include "app_context.h"
#include "services/home/home_texts.h"

namespace central::services::home {

namespace {

// Sizes and positions are ready-made CSS values. The percentages refer to the decoration layer, so
// the dots spread with the column's size.
struct Dot {
  std::string_view size;
  std::string_view colour;
  std::string_view top;
  std::string_view left;
};

const std::array<Dot, 5> kDots = {{
    {"4px", "rgba(255,255,255,0.4)", "20%", "30%"},
    {"3px", "rgba(255,212,229,0.5)", "40%", "70%"},
    {"3px", "rgba(147,197,253,0.4)", "60%", "25%"},
    {"5px", "rgba(255,255,255,0.3)", "15%", "65%"},
    {"3px", "rgba(255,212,229,0.3)", "75%", "55%"},
}};

ui::Element decoration() {
  std::vector<ui::Element> layer;
  layer.push_back(ui::div(
      {ui::style("position: absolute; width: 300px; height: 300px; left: 50%; top: 30%; "
                 "transform: translate(-50%, -50%); border-radius: 50%; "
                 "background: radial-gradient(circle, rgba(255,212,229,0.12) 0%, transparent "
                 "70%);")}));
  // `{0}` fills both width and height, which with the 50% radius makes a circle: the first dot is
  // 4px by 4px.
  for (const Dot& d : kDots) {
    layer.push_back(ui::div(
        {ui::style(fmt::format("position: absolute; width: {0}; height: {0}; border-radius: 50%; "
                               "background: {1}; top: {2}; left: {3};",
                               d.size, d.colour, d.top, d.left))}));
  }
  // The layer covers its nearest positioned ancestor, hence `position: relative` on the column in
  // SalonTuviCenter. Without `pointer-events: none` it could catch clicks meant for what lies
  // beneath.
  return ui::div({ui::style("position: absolute; inset: 0; pointer-events: none; "
                            "overflow: hidden;")},
                 std::move(layer));
}

}  // namespace

ui::Element SalonTuviCenter(ui::Scope& cx) {
  auto app_state = use_app_state(cx);
  const std::string name = visitor_name(app_state.read().current_profile);
  return ui::div(
      {ui::style("flex: 1; display: flex; flex-direction: column; align-items: center; "
                 "justify-content: center; position: relative; min-height: 0;")},
      {decoration(),
       ui::div({ui::style("font-size: 120px; filter: drop-shadow(0 0 30px rgba(255,212,229,0.3)); "
                          "z-index: 1; margin-bottom: 16px;")},
               {"🌸"}),
       ui::div({ui::style("text-align: center;")},
               {ui::h2({ui::style("font-size: 28px; color: #ffd4e5; font-weight: 600; "
                                  "margin-bottom: 4px; "
                                  "text-shadow: 0 0 20px rgba(255,212,229,0.3);")},
                       {"Tuvi"}),
                ui::p({ui::style("font-size: 13px; color: rgba(255,255,255,0.5);")},
                      {"Compagnon ULV de " + name})})});
}

}  // namespace central::services::home
