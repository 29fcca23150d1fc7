// Support for the hub's component tests: a run's AppContext over real files (LOCALAPPDATA with
// the services folder and registry, the profile store's folder, both temporary), a root that
// provides it to the component under test, and small helpers to write AppState, reach the store
// and read the page. One test thread; everything runs on the test host.
#pragma once

#include <gtest/gtest.h>
#include <platform/log.h>
#include <ui/test_host.h>
#include <velmora/auth/db.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app.h"
#include "app_context.h"
#include "raw_db.h"
#include "test_support.h"

#include <foreign_socket.h>
#include <netinet/in.h>
#include <platform/process.h>
#include <server_process.h>
#include <signal.h>

namespace central::test {

class HubContext {
 public:
  // Installs each package (.vsp bytes) before the service list is made.
  explicit HubContext(const std::vector<std::string>& packages = {})
      : HubContext([](const velmora::AuthDb&) {}, packages) {}
  // Runs `prepare` on the fresh profile store before the context reads it (to create and
  // remember a profile, as an earlier run would have).
  explicit HubContext(const std::function<void(const velmora::AuthDb&)>& prepare,
                      const std::vector<std::string>& packages = {}) {
    {
      auto db = velmora::db::open(store_dir_.path());
      if (!db) throw std::runtime_error(db.error());
      prepare(*db);
    }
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
  const AppState& state() const { return context_->app_state.peek(); }
  velmora::AuthDb db() const { return context_->auth_db.peek(); }
  // A plain second connection to central.db, for what the store's own API does not offer.
  velmora::testing::RawDb raw() const {
    return velmora::testing::RawDb(store_dir() / "central.db");
  }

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

// The run's screens as App switches between them (onboarding, sign-in, main layout with the
// profile window), below a root that provides the hub's context.
inline ui::Element app_shell(const HubContext& hub) {
  return hosted(hub.context(), [] { return ui::component(AppShell); });
}

// For its scope, this test process is the hub's trusted database service at a free loopback
// address, while another process (a `sleep` handed the listener) holds skarrow's companion port
// (the main port + 1): skarrow is launched without a database address.
class SkarrowPortTaken {
 public:
  SkarrowPortTaken() : address_("AMBERLODE_LISTEN_ADDR", main_), trust_(main_) {
    using platform::test_support::listener_owned_by;
    platform::UniqueFd listener = listener_owned_by(::geteuid(), "127.0.0.1:" + port());
    EXPECT_TRUE(listener.valid()) << "port " << port() << " is taken";
    platform::process::SpawnOptions sleep{.program = "sleep", .args = {"60"}, .search_path = true};
    sleep.pass_fd = listener.get();
    sleep.parent_death_signal = SIGKILL;
    auto started = platform::process::spawn(sleep);
    EXPECT_TRUE(started.ok());
    if (started) squatter_ = std::move(*started);
  }
  ~SkarrowPortTaken() { squatter_.kill(); }
  SkarrowPortTaken(const SkarrowPortTaken&) = delete;
  SkarrowPortTaken& operator=(const SkarrowPortTaken&) = delete;

  // skarrow's companion port.
  std::string port() const {
    const std::string skarrow = amberlode::testing::at_offset(main_, 1);
    return skarrow.substr(skarrow.rfind(':') + 1);
  }

 private:
  std::string main_ = amberlode::testing::free_loopback_block();
  ScopedEnv address_;
  ScopedTrust trust_;
  platform::process::Child squatter_;
};

// The footer's left text: the main layout is on screen.
inline constexpr std::string_view kMainLayoutText = "Velmora Central v0.2.0";

// A profile created in the store with `key`, for screens that start with one.
inline velmora::Profile add_profile(const velmora::AuthDb& db, const std::string& email,
                                    const std::string& key,
                                    const std::optional<std::string>& pseudonyme = {}) {
  auto made = velmora::db::create_profile(db, email, key, pseudonyme);
  if (!made) throw std::runtime_error(made.error().display());
  return *made;
}

// The element with `placeholder` (fields of every kind, password fields included).
inline ui::TestNode field(const ui::TestHost& host, std::string_view placeholder) {
  return host.select("[placeholder=\"" + std::string(placeholder) + "\"]");
}

inline ui::TestNode button(const ui::TestHost& host, std::string_view name) {
  return host.find_role("button", name);
}

// True while `node` is drawn in its disabled form (the attribute, and nothing listens).
inline bool is_disabled(const ui::TestNode& node) {
  return node && node.attr("disabled").has_value() && !node.listens("click");
}

// Success when `capture` holds `message` at `level` under `target`.
inline ::testing::AssertionResult logged(const platform::log::Capture& capture,
                                         platform::log::Level level, std::string_view target,
                                         std::string_view message) {
  for (const auto& line : capture.lines()) {
    if (line.message == message && line.level == level && line.target == target) {
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "not logged: " << message;
}

}  // namespace central::test
