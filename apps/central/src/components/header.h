// Header: the 40-pixel bar on top of the main layout: logo, the four section buttons, the search
// box that the service grid filters on, the notification button and the profile button that
// opens the profile window. No props, no local state: everything comes from AppState, and every
// handler reports by one write of it. UI thread only.
#pragma once

#include <optional>
#include <string>

#include <velmora/auth/db.h>

#include "state.h"
#include "ui/element.h"
#include "ui/scope.h"

namespace central::components {

ui::Element Header(ui::Scope& cx);

namespace header {

// "Profil" without a profile; else the pseudonym when present and not empty, else the e-mail.
std::string profile_label(const std::optional<velmora::Profile>& profile);
// "?" for an empty label; else the first character of the label's upper-case mapping.
std::string avatar_initial(const std::string& label);

// A section button's click: selects the section; SERVICES focuses (or appends) the market tab,
// SALON the home tab.
void on_nav_click(AppState& state, HeaderSection section);
// The mouse-enter listener of the section buttons and the service cards: it does nothing.
void on_nav_hover();

}  // namespace header
}  // namespace central::components
