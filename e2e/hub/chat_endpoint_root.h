// The root of the hub's test build (hub_e2e_central): App below a chat client of the endpoint
// the browser tests start, named by HUB_E2E_CHAT_ORIGIN (an https origin) and HUB_E2E_CHAT_CA
// (the CA file that endpoint's certificate chains to). Only that test program is built with it;
// the shipped program keeps its built-in origin. The client still verifies the peer and sends
// no credential. UI thread only.
#pragma once

#include "app.h"
#include "ui/element.h"
#include "ui/scope.h"

namespace central::e2e {

ui::Element ChatEndpointRoot(ui::Scope& cx, const AppProps& props);

}  // namespace central::e2e
