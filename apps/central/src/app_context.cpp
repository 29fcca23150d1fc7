/*
 * Opens the profile store and turns what it holds into the AppContext that the interface shares;
 * the use_ functions hand out its members and need an AppContext provided by an ancestor.
 */
#include "app_context.h"

namespace central {

ui::Signal<AppState> use_app_state(ui::Scope& cx) { return cx.use_context<AppContext>().app_state; }

ServiceManager use_service_manager(ui::Scope& cx) { return cx.use_context<AppContext>().manager; }

ui::Signal<velmora::AuthDb> use_auth_db(ui::Scope& cx) {
  return cx.use_context<AppContext>().auth_db;
}

namespace app {

platform::Result<velmora::AuthDb, std::string> open_profiles(
    const std::filesystem::path& directory) {
  auto opened = velmora::db::open(directory);
  if (!opened) return platform::err(std::string(kAuthOpenFailure) + ": " + opened.error());
  return std::move(*opened);
}

platform::Result<AppContext, std::string> init_app_context(const ServiceManager& manager,
                                                           const std::filesystem::path& directory) {
  auto opened = open_profiles(directory);
  if (!opened) return platform::err(std::move(opened).error());
  return init_app_context(manager, std::move(*opened));
}

AppContext init_app_context(const ServiceManager& manager, velmora::AuthDb db) {
  // A failed read counts as a first run: an error gives true, as does a virgin store, and only a
  // successful false gives false.
  auto virgin = velmora::db::is_virgin(db);
  bool first_run = !virgin || *virgin;

  std::string email;
  std::string pseudonyme;
  // Each lookup has two layers, the result and then the optional inside it. A failure or an absent
  // value at either step leaves both strings empty and does not stop the start.
  if (auto id = velmora::db::current_profile_id(db); id && *id) {
    if (auto profile = velmora::db::get_profile(db, **id); profile && *profile) {
      email = (*profile)->email;
      pseudonyme = (*profile)->pseudonyme.value_or("");
    }
  }

  AppState state = AppState::create(manager);
  state.remembered_email = std::move(email);
  state.remembered_pseudonyme = std::move(pseudonyme);
  state.first_run = first_run;

  // The store is moved only here, after the last query that needs it.
  ui::Signal<velmora::AuthDb> db_signal(std::move(db));
  ui::Signal<AppState> state_signal(std::move(state));
  return AppContext{db_signal, state_signal, manager};
}

}  // namespace app
}  // namespace central
