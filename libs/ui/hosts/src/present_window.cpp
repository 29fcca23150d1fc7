// The second start's side of the desktop's single-instance convention: the running window's
// GtkApplication exports org.freedesktop.Application at its id on the session bus; calling its
// Activate (what GApplication itself sends from a remote instance) brings the window forward.
// Called directly, so that this process registers nothing and needs no display.
#include <gio/gio.h>
#include <platform/log.h>

#include <cstdlib>
#include <string>

#include "ui/host.h"

namespace ui {

namespace {

constexpr std::string_view kTarget = "ui";
constexpr int kCallTimeoutMs = 5000;

// GApplication's object path for an id: "/" and the id with '.' as '/' and '-' as '_'.
std::string object_path(const std::string& id) {
  std::string path = "/" + id;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

void add_if_set(GVariantBuilder& data, const char* key, const char* variable) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value != '\0' && g_utf8_validate(value, -1, nullptr))
    g_variant_builder_add(&data, "{sv}", key, g_variant_new_string(value));
}

}  // namespace

bool present_window(const std::string& application_id) {
  if (!g_application_id_is_valid(application_id.c_str())) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    platform::log::warn(kTarget, "No session bus to reach the running window: {}",
                        platform::log::escape_control(error != nullptr ? error->message : ""));
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // The start's own notification id, so that the window manager lets the window take the focus
  // as this start's (X11 and Wayland spellings).
  GVariantBuilder data;
  g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
  add_if_set(data, "desktop-startup-id", "DESKTOP_STARTUP_ID");
  add_if_set(data, "activation-token", "XDG_ACTIVATION_TOKEN");
  GVariant* reply = g_dbus_connection_call_sync(
      bus, application_id.c_str(), object_path(application_id).c_str(),
      "org.freedesktop.Application", "Activate", g_variant_new("(a{sv})", &data), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    platform::log::warn(kTarget, "The running window did not answer: {}",
                        platform::log::escape_control(error != nullptr ? error->message : ""));
    if (error != nullptr) g_error_free(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace ui
