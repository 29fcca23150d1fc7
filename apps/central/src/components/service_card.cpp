/*
 * Turns one ServiceSummary into a card whose whole surface is a single control. The parts that
 * depend on the service, its star and its installed badge, are collected first and moved into the
 * bottom row when the tree is built. Mouse and keyboard share one `open` handler, which hands a
 * copy of the service to state::open_tab inside an AppState update. The card keeps no state of its
 * own.
 */
#include "components/service_card.h"

#include <fmt/format.h>

#include "app_context.h"
#include "components/header.h"
#include "components/keys.h"
#include "components/service_type.h"

namespace central::components {

ui::Element ServiceCard(ui::Scope& cx, const ServiceCardProps& props) {
  auto app_state = use_app_state(cx);
  const ThemePalette& p = palette(app_state.read().theme);
  const ServiceSummary& s = props.service;
  // The type badge uses this colour twice: as it stands for the text, and with "20" appended for
  // the background. So "#3b82f6" gives "#3b82f620", the same blue at alpha 0x20, or 32 of 255.
  // This needs a six-digit hex colour; a named or short form would break the background.
  const ServiceTypeLook type = service_type_look(s.service_type);

  // Filled in display order, the star before the badge; for a service that is not a favourite the
  // badge stands alone.
  std::vector<ui::Element> right;
  if (s.favorite) right.push_back(ui::span({ui::style("font-size: 12px;")}, {"⭐"}));
  // Shared by both badges, with one placeholder for the background. It goes through fmt::runtime,
  // which skips the compile-time check, so a change in the number of placeholders shows up only as
  // an exception while rendering.
  constexpr std::string_view kBadge =
      "display: inline-block; padding: 4px 8px; border-radius: 4px; font-size: 12px; "
      "font-weight: 500; background: {};";
  if (s.installed) {
    right.push_back(
        ui::span({ui::style(fmt::format(fmt::runtime(kBadge), p.success))}, {"Installé"}));
  } else {
    // The template sets no text colour, so this badge appends its own. It is a plain span without
    // a handler: a click on "Installer" is a click on the card and opens the tab.
    right.push_back(ui::span({ui::style(fmt::format(fmt::runtime(kBadge), p.bg_raised) +
                                        fmt::format(" color: {};", p.accent))},
                             {"Installer"}));
  }

  // Captures the service by value, because `s` refers into the props and the handler runs after
  // this render has returned.
  auto open = [app_state, service = s] {
    app_state.update([&](AppState& st) { state::open_tab(st, service); });
  };
  // A div has no keyboard behaviour of its own, so the role, the tab stop and the key handler are
  // needed beside the click. In compact mode an empty element takes the description's place.
  return ui::div(
      {ui::style(fmt::format(
           "display: flex; flex-direction: column; background: {}; border-radius: 8px; "
           "overflow: hidden; cursor: pointer; transition: transform 0.2s, box-shadow 0.2s; "
           "border: 1px solid transparent;",
           p.bg_card)),
       ui::role("button"), focusable(), ui::on_click(open), on_activation_key(open),
       ui::on_mouseenter([] { header::on_nav_hover(); })},
      {ui::div(
           {ui::style(
               fmt::format("width: 100%; height: 140px; display: flex; align-items: center; "
                           "justify-content: center; background: linear-gradient(135deg, {} 0%, {} "
                           "100%); font-size: 48px;",
                           p.bg_raised, p.bg_card))},
           {ui::span({ui::style("filter: drop-shadow(0 4px 8px rgba(0, 0, 0, 0.3));")}, {s.icon})}),
       ui::div(
           {ui::style("padding: 8px; display: flex; flex-direction: column; gap: 4px;")},
           {ui::h3({ui::style(fmt::format("color: {}; font-size: 14px; font-weight: 500; "
                                          "white-space: nowrap; overflow: hidden; "
                                          "text-overflow: ellipsis;",
                                          p.text_white))},
                   {s.name}),
            props.compact
                ? ui::none()
                : ui::p({ui::style(fmt::format(
                            "color: {}; font-size: 12px; line-height: 1.4; display: -webkit-box; "
                            "-webkit-line-clamp: 2; -webkit-box-orient: vertical; "
                            "overflow: hidden;",
                            p.text_secondary))},
                        {s.description}),
            ui::div({ui::style("display: flex; align-items: center; justify-content: "
                               "space-between; margin-top: 8px;")},
                    {ui::span({ui::style(fmt::format(
                                  "display: inline-flex; align-items: center; gap: 4px; "
                                  "padding: 2px 6px; border-radius: 4px; font-size: 10px; "
                                  "font-weight: 500; color: {0}; background: {0}20;",
                                  type.color))},
                              {ui::span({ui::style(fmt::format("width: 6px; height: 6px; "
                                                               "border-radius: 50%; "
                                                               "background: {};",
                                                               type.color))}),
                               std::string(type.label)}),
                     ui::div({ui::style("display: flex; gap: 4px;")}, std::move(right))})})});
}

}  // namespace central::components
