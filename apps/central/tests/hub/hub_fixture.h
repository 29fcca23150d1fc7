// Support for the hub's component tests: a run's AppContext over real files (LOCALAPPDATA with
// the services folder and registry, the profile store's folder, both temporary), a root that
// provides it to the component under test, and small helpers to write AppState and read the
// page. One test thread; everything runs on the test host.
#pragma once

#include <gtest/gtest.h>
#include <ui/test_host.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_context.h"
#include "test_support.h"

namespace central::test {

class HubContext {
 public:
  // Installs each package (.vsp bytes) before the service list is made.
  explicit HubContext(const std::vector<std::string>& packages = {}) {
    for (const auto& bytes : packages) {
      auto installed = manager_.install_package(bytes);
      EXPECT_TRUE(installed.ok()) << (installed ? "" : installed.error());
    }
    auto made = app::init_app_context(manager_, store_dir_.path());
    EXPECT_TRUE(made.ok()) << (made ? "" : made.error());
    if (made) context_.emplace(std::move(*made));
  }

  const AppContext& context() const { return *context_; }
  ui::Signal<AppState> app_state() const { return context_->app_state; }
  const ServiceManager& manager() const { return manager_; }
  const LocalAppData& local() const { return local_; }
  const fs::path& store_dir() const { return store_dir_.path(); }

 private:
  LocalAppData local_;  // before the manager, which reads LOCALAPPDATA
  TempDir store_dir_;
  ServiceManager manager_;
  std::optional<AppContext> context_;
};

struct HostedProps {
  AppContext context;
  std::function<ui::Element()> child;
  bool operator==(const HostedProps& o) const { return context.app_state == o.context.app_state; }
};

inline ui::Element Hosted(ui::Scope& cx, const HostedProps& props) {
  cx.provide_context(props.context);
  return props.child();
}

// `child()` below a root that provides `context`, as App does.
inline ui::Element hosted(const AppContext& context, std::function<ui::Element()> child) {
  return ui::component(Hosted, HostedProps{context, std::move(child)});
}

// Writes AppState as a handler would, then lets the page catch up.
template <typename F>
void write_state(ui::TestHost& host, const ui::Signal<AppState>& state, F&& change) {
  state.update(std::forward<F>(change));
  host.run_until_idle();
}

inline velmora::Profile profile(std::string email, std::optional<std::string> pseudonyme) {
  velmora::Profile p;
  p.id = "0b5d4c2e-6f1a-4c3b-9d8e-7a6b5c4d3e2f";
  p.email = std::move(email);
  p.pseudonyme = std::move(pseudonyme);
  return p;
}

// Signed in, onboarding over: what sign-in leaves in AppState.
inline void sign_in(AppState& s, velmora::Profile p) {
  s.current_profile = std::move(p);
  s.first_run = false;
  s.questionnaire_pending = false;
}

// The texts of the elements matching `selector`, in page order.
inline std::vector<std::string> texts(const ui::TestHost& host, std::string_view selector) {
  std::vector<std::string> out;
  for (const auto& n : host.select_all(selector)) out.push_back(n.text());
  return out;
}

}  // namespace central::test
