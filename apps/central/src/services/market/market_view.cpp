#include "services/market/market_view.h"

namespace central::services::market {

// Stands until the market lands.
ui::Element MarketView(ui::Scope&) { return ui::div({}, {ui::text("Market des services")}); }

}  // namespace central::services::market
