// A test world for the hub's screens: the profile store (central.db) in a temporary folder, a
// real ServiceManager with LOCALAPPDATA pointed at another, the AppContext made from both by
// app::init_app_context, and `HubRoot`, the root component that provides that context to the
// screen under test. `ScreenSwitch` stands in for App's choice of screen (onboarding, sign-in,
// main layout with the profile window) for tests that follow a screen change. One test thread.
#pragma once

#include <gtest/gtest.h>
#include <platform/log.h>
#include <velmora/auth/db.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "app_context.h"
#include "raw_db.h"
#include "screens/connexion.h"
#include "screens/profile_window.h"
#include "screens/rite_entree.h"
#include "test_support.h"
#include "ui/element.h"
#include "ui/scope.h"
#include "ui/test_host.h"

namespace central::test {

using ScreenFn = ui::Element (*)(ui::Scope&);

struct HubRootProps {
  AppContext context;
  ScreenFn screen;
  bool operator==(const HubRootProps& o) const {
    return context.auth_db == o.context.auth_db && context.app_state == o.context.app_state &&
           screen == o.screen;
  }
};

inline ui::Element HubRoot(ui::Scope& cx, const HubRootProps& props) {
  cx.provide_context(props.context);
  return ui::component(props.screen);
}

// The text the stand-in main layout shows.
inline constexpr const char* kMainLayoutText = "Mise en page principale";

inline ui::Element ScreenSwitch(ui::Scope& cx) {
  const AppState& s = use_app_state(cx).read();
  if (s.first_run || s.questionnaire_pending) return ui::component(screens::RiteEntree);
  if (!s.current_profile) return ui::component(screens::Connexion);
  return ui::main({}, {ui::p({}, {kMainLayoutText}),
                       s.profile_window_open ? ui::component(screens::ProfileWindow) : ui::none()});
}

class HubWorld {
 public:
  // `prepare` runs on the fresh store before the context reads it (to remember a profile…).
  template <typename Prepare>
  explicit HubWorld(Prepare&& prepare) : context_(make_context(prepare)) {}
  HubWorld() : HubWorld([](const velmora::AuthDb&) {}) {}

  const AppContext& context() const { return context_; }
  velmora::AuthDb db() const { return context_.auth_db.peek(); }
  const AppState& state() const { return context_.app_state.peek(); }
  const std::filesystem::path& store_dir() const { return store_dir_.path(); }
  // A plain second connection to central.db, for what the store's own API does not offer.
  velmora::testing::RawDb raw() const { return velmora::testing::RawDb(store_file()); }
  std::filesystem::path store_file() const { return store_dir_.path() / "central.db"; }

  // The root element mounting `screen` under the context.
  ui::Element root(ScreenFn screen = ScreenSwitch) const {
    return ui::component(HubRoot, HubRootProps{context_, screen});
  }

 private:
  template <typename Prepare>
  AppContext make_context(Prepare& prepare) {
    {
      auto db = velmora::db::open(store_dir_.path());
      if (!db) throw std::runtime_error(db.error());
      prepare(*db);
    }
    auto made = app::init_app_context(manager_, store_dir_.path());
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }

  LocalAppData local_app_data_;  // before the manager, which reads LOCALAPPDATA
  TempDir store_dir_;
  ServiceManager manager_;
  AppContext context_;
};

// A profile made straight in the store, for screens that start with one.
inline velmora::Profile make_profile(const velmora::AuthDb& db, const std::string& email,
                                     const std::string& key,
                                     const std::optional<std::string>& pseudonyme = std::nullopt) {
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
