// The hub's UI state: `AppState` with the types that live in it (tabs, header section, bubble
// settings, the service list), the service list's sources (installed services, the built-in
// companion table, the market entry) and the two tab operations. Plain values; the state lives
// in one UI signal (see app_context.h), so everything here is used on the UI thread.
#pragma once

#include <velmora/auth/db.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat_message.h"
#include "service_manager/service_manager.h"
#include "theme.h"
#include "tuvi/engine_state.h"

namespace central {

using service_manager::ServiceManager;

// One service as cards, tabs and catalogue rows show it.
struct ServiceSummary {
  std::string id;
  std::string name;
  std::string description;
  std::string icon;  // an emoji
  std::string version;
  std::string developer;
  bool community = false;  // from the community (manifest source `tiers`)
  bool installed = false;
  bool favorite = false;
  std::uint8_t service_type = 1;  // 1 interne_ulv, 2 surface_web, 3 inter_ulv
  bool operator==(const ServiceSummary&) const = default;
};

struct TabInfo {
  std::string id;  // "home" for the home tab, else the service id
  std::string title;
  std::optional<std::string> service_id;  // none for the home tab
  bool closable = true;
  bool operator==(const TabInfo&) const = default;
};

enum class HeaderSection : std::uint8_t { Salon = 0, Services = 1, Lattis = 2, MesAmis = 3 };

struct BubbleSettings {
  std::uint32_t seuil_pause = 120;    // minutes
  std::uint8_t bubble_frequency = 1;  // index into the quota table 2, 5, 10
  bool bulles_actives = true;
  bool dnd_actif = false;
  bool pause_reminders = true;
  bool operator==(const BubbleSettings&) const = default;
};

struct AppState {
  std::vector<TabInfo> tabs;
  std::size_t active_tab = 0;
  std::vector<ServiceSummary> service_list;  // made once at start, never rebuilt
  std::string search;
  std::optional<velmora::Profile> current_profile;
  std::string remembered_email;
  std::string remembered_pseudonyme;
  tuvi::BubbleEngineState bubble_engine;
  std::vector<ChatMessage> chat_history;
  std::optional<std::string> llm_model;
  BubbleSettings settings;
  bool first_run = true;
  bool profile_window_open = false;
  bool questionnaire_pending = false;
  bool bubble_shown = false;
  HeaderSection section = HeaderSection::Salon;
  Theme theme = Theme::Sombre;

  // The initial state: the home tab only, the service list of `manager`, a fresh engine state.
  static AppState create(const ServiceManager& manager);
};

// The companion services the hub always offers, installed or not.
struct BuiltinService {
  std::string_view id, name, description, icon;
  std::uint8_t service_type;
  bool favorite;
};
extern const std::array<BuiltinService, 9> kBuiltinServices;

// The market page's own entry, always last in the list; its id opens the market view.
inline constexpr std::string_view kMarketId = "market";
ServiceSummary market_entry();

inline constexpr std::string_view kHomeTabId = "home";
TabInfo home_tab();
// The tab the header's SERVICES button appends.
TabInfo market_tab();

namespace state {

// Installed services (registry order), then the built-in rows that are not installed (table
// order), then the market entry. Locks the registry once for the copy.
std::vector<ServiceSummary> build_service_entries(const ServiceManager& manager);
// The same from an already copied list of installed services.
std::vector<ServiceSummary> build_service_entries(
    const std::vector<velmora::InstalledService>& installed);
// The summary of a service the manifest describes: not installed, not a favourite.
ServiceSummary summary_of(const velmora::ServiceManifest& manifest);

// Activates the tab of `service`, appending it when it is not open.
void open_tab(AppState& state, const ServiceSummary& service);
// Removes the tab at `index` when it exists and is closable; keeps `active_tab` in range.
void close_tab(AppState& state, std::size_t index);

}  // namespace state
}  // namespace central
