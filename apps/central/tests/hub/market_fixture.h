// Support for the market screens' tests: service packages with chosen manifest texts (the real
// sample service inside, so they install and run), a market state signal the test keeps, and
// mounting one market component below a root that provides the hub's AppContext.
// One test thread; everything runs on the test host.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <ui/test_host.h>

#include <optional>
#include <string>
#include <utility>

#include "hub_fixture.h"
#include "service_manager/launcher.h"
#include "services/market/market_state.h"

namespace central::test {

using services::market::InstallStatus;
using services::market::MarketCategory;
using services::market::MarketState;

// The manifest texts a test chooses; the rest is fixed.
struct PackageSpec {
  std::string id;
  std::string version = "1.0.0";
  std::string name = "Notes";
  std::string description = "Prise de notes";
  std::string developer = "Velmora";
  std::string service_type = "interne_ulv";
  std::string source = "officiel";
  std::string icon = "📝";
};

inline std::string market_manifest(const PackageSpec& p) {
  return fmt::format(
      R"({{"id": "{}", "name": "{}", "description": "{}", "icon": "{}", "version": "{}", )"
      R"("service_type": "{}", "source": "{}", "developer": "{}", )"
      R"("min_central_version": "0.1.0", "binary_name": "sample-service"}})",
      p.id, p.name, p.description, p.icon, p.version, p.service_type, p.source, p.developer);
}

// A package that installs the sample service under the described manifest.
inline std::string market_package(const PackageSpec& p) {
  ZipWriter zip;
  zip.add("service.manifest.json", market_manifest(p));
  EntryOptions binary;
  binary.unix_mode = 0100644;  // the installer gives it its execute bit
  zip.add("bin/sample-service", read_file(SAMPLE_SERVICE_PATH), binary);
  return zip.finish();
}

// Stops every service a test started, so no sample process outlives it.
class StopsServices {
 public:
  explicit StopsServices(const ServiceManager& manager) : manager_(manager) {}
  ~StopsServices() {
    auto& launcher = manager_.launcher();
    std::vector<std::string> ids;
    {
      std::lock_guard lock(launcher.mutex);
      for (const auto& [id, running] : launcher.running) ids.push_back(id);
    }
    for (const auto& id : ids) (void)service_manager::launcher::stop(launcher, id);
  }

 private:
  ServiceManager manager_;
};

struct WithLimitsProps {
  market_client::Limits limits;
  ui::Element child;
  // A test sets them once.
  bool operator==(const WithLimitsProps&) const { return true; }
};

inline ui::Element WithLimits(ui::Scope& cx, const WithLimitsProps& props) {
  cx.provide_context(props.limits);
  return props.child;
}

// `child` with the market client's bounds replaced by `limits`.
inline ui::Element with_limits(const market_client::Limits& limits, ui::Element child) {
  return ui::component(WithLimits, WithLimitsProps{limits, std::move(child)});
}

// `Component` with MarketProps{state} below the hub's context.
template <typename Props>
ui::Element market_component(const HubContext& hub,
                             ui::Element (*component)(ui::Scope&, const Props&),
                             ui::Signal<MarketState> state) {
  return hosted(hub.context(),
                [component, state] { return ui::component(component, Props{state}); });
}

// The same with the market client's bounds replaced by `limits`.
template <typename Props>
ui::Element market_component(const HubContext& hub,
                             ui::Element (*component)(ui::Scope&, const Props&),
                             ui::Signal<MarketState> state, market_client::Limits limits) {
  return hosted(hub.context(), [component, state, limits] {
    return with_limits(limits, ui::component(component, Props{state}));
  });
}

// Writes the market state as a handler would, then lets the page catch up.
template <typename F>
void write_market(ui::TestHost& host, const ui::Signal<MarketState>& state, F&& change) {
  state.update(std::forward<F>(change));
  host.run_until_idle();
}

// "Désinstaller" on the detail page, then the same answer to the question it asks.
inline bool confirm_uninstall(ui::TestHost& host) {
  if (!host.click(host.find_role("button", "Désinstaller"))) return false;
  for (const auto& b : host.select_all("[role=alertdialog] button")) {
    if (b.text() == "Désinstaller") return host.click(b);
  }
  return false;
}

// The detail page's failure lines (the paragraphs in red under its buttons).
inline std::vector<std::string> failure_texts(const ui::TestHost& host) {
  std::vector<std::string> out;
  for (const auto& p : host.select_all("p")) {
    if (p.attr("style") == "font-size: 12px; color: #c83737;") out.push_back(p.text());
  }
  return out;
}

}  // namespace central::test
