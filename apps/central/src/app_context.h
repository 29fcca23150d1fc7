// AppContext: the one context value of the hub, provided by `App` to every component: the profile
// store and the UI state, each in a UI signal, and the run's ServiceManager. Components reach it
// only through the three accessors below. UI thread only (the signals are single-threaded; the
// store and the manager guard their own data).
#pragma once

#include <velmora/auth/db.h>

#include <platform/result.h>

#include <filesystem>
#include <string>

#include "state.h"
#include "ui/scope.h"
#include "ui/signal.h"

namespace central {

struct AppContext {
  ui::Signal<velmora::AuthDb> auth_db;
  ui::Signal<AppState> app_state;
  ServiceManager manager;
};

// Accessors for a component's render; a component outside App's tree is a programming error
// that stops the program.
ui::Signal<AppState> use_app_state(ui::Scope& cx);
ServiceManager use_service_manager(ui::Scope& cx);
ui::Signal<velmora::AuthDb> use_auth_db(ui::Scope& cx);

namespace app {

// "Impossible d'ouvrir la base auth" before the store's own error text.
inline constexpr std::string_view kAuthOpenFailure = "Impossible d'ouvrir la base auth";

// Opens central.db in `directory` (empty: the working directory), reads the first-run flag (true
// when unreadable) and the remembered profile's e-mail and pseudonym (empty when unreadable),
// and makes the context. The one error is the fatal message for standard error.
platform::Result<AppContext, std::string> init_app_context(const ServiceManager& manager,
                                                           const std::filesystem::path& directory);

// Opens central.db in `directory` as init_app_context does; the error is its fatal message.
platform::Result<velmora::AuthDb, std::string> open_profiles(
    const std::filesystem::path& directory);

// init_app_context with a profile store already open.
AppContext init_app_context(const ServiceManager& manager, velmora::AuthDb db);

}  // namespace app
}  // namespace central
