// TabBar: the row of open tabs under the header: select a tab, close a closable one, and "+"
// that switches the header section to SERVICES. No props, no local state; reads and writes
// AppState. UI thread only.
#pragma once

#include <string>

#include "state.h"
#include "ui/element.h"
#include "ui/scope.h"

namespace central::components {

ui::Element TabBar(ui::Scope& cx);

namespace tab_bar {

// "🏠" for the home tab; else the icon of the listed service the tab shows, "📦" when none is.
std::string tab_icon(const AppState& state, const TabInfo& tab);

}  // namespace tab_bar
}  // namespace central::components
