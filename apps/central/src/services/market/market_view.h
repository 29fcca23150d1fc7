// MarketView: the market tab: the catalogue with its sidebar, the service detail page and the
// update check. No props. UI thread only.
#pragma once

#include "ui/element.h"
#include "ui/scope.h"

namespace central::services::market {

ui::Element MarketView(ui::Scope& cx);

}  // namespace central::services::market
