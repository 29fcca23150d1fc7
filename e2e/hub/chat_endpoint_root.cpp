/*
 * Renders App, first giving it a HomeEnvironment whose chat client is built from two environment
 * variables when both are usable.
 */
#include "hub/chat_endpoint_root.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "services/home/home_environment.h"

namespace central::e2e {

namespace {

// An unset variable reads as empty, because building a std::string from null is undefined.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

ui::Element ChatEndpointRoot(ui::Scope& cx, const AppProps& props) {
  std::string origin = variable("HUB_E2E_CHAT_ORIGIN");
  std::string ca_file = variable("HUB_E2E_CHAT_CA");
  // Anything but an https origin with its CA keeps the built-in endpoint.
  if (origin.starts_with("https://") && !ca_file.empty()) {
    services::home::HomeEnvironment env;
    // Captures copies, as the factory may outlive these locals.
    env.make_client = [origin, ca_file] { return LlmClient(origin, ca_file); };
    cx.provide_context(std::move(env));
  }
  return ui::component(App, props);
}

}  // namespace central::e2e
