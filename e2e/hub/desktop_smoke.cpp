// Desktop smoke test of the hub: opens velmora_central's window, with the program's own window
// settings and root component, in the real GTK + WebKitGTK host (run it under Xvfb). The store
// starts with one remembered profile, so the first screen is the sign-in card; the test signs in
// through it (one pointer click through GTK), checks the main layout (its fields in the page's
// font) and the minimum size, then empties the store from the profile window, answering its
// question, to reach the first onboarding step. It saves a
// screenshot of each of the three screens in OUTDIR: hub_sign_in.png, hub_main.png,
// hub_onboarding.png. The window is dark throughout: its web view's own background, GTK's dark
// variant and its icon are checked (as the X server holds it, read by xprop), a right click
// must open no menu, then a new profile is signed up to reach the questionnaire, whose select
// list is opened by a pointer click and shot with the screen (hub_select_list.png): the list must
// be drawn in the fields' colour around light entries.
// Usage: hub_desktop_smoke OUTDIR   (exit 0: passed, 1: failed)
#include <platform/log.h>
#include <stdlib.h>
#include <unistd.h>
#include <velmora/auth/db.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "app.h"
#include "desktop/driver.h"
#include "startup/window.h"
#include "ui/host.h"
#include "ui/runtime.h"

namespace {

namespace fs = std::filesystem;
using e2e::desktop::check;
using e2e::desktop::click_button;
using e2e::desktop::js_string;
using e2e::desktop::text_of;
using e2e::desktop::type_into;

constexpr char kEmail[] = "ysolde@velmora.test";
constexpr char kKey[] = "Brume-d-Ete-7";
constexpr char kName[] = "Ysolde";

// The remembered profile the sign-in screen starts from.
bool prepare_store(const fs::path& dir) {
  auto db = velmora::db::open(dir);
  if (!db) return false;
  auto made = velmora::db::create_profile(*db, kEmail, kKey, std::string(kName));
  return made && velmora::db::set_current_profile_id(*db, made->id).ok();
}

std::uint32_t pixel(GdkPixbuf* image, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                    x * gdk_pixbuf_get_n_channels(image);
  return static_cast<std::uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
}

// Of the pixels inside `area`: the brightest channel of the most frequent colour (the
// background), and the brightest channel anywhere (the text).
struct Shades {
  std::uint32_t dominant = 0xffffff;
  int dominant_light = 255;
  int lightest = 0;
};
Shades shades(GdkPixbuf* image, GdkRectangle area) {
  std::map<std::uint32_t, int> counts;
  Shades out;
  for (int y = std::max(area.y, 0);
       y < std::min(area.y + area.height, gdk_pixbuf_get_height(image)); ++y) {
    for (int x = std::max(area.x, 0);
         x < std::min(area.x + area.width, gdk_pixbuf_get_width(image)); ++x) {
      const std::uint32_t c = pixel(image, x, y);
      ++counts[c];
      out.lightest = std::max<int>(out.lightest, std::max({c >> 16, (c >> 8) & 0xff, c & 0xff}));
    }
  }
  std::uint32_t dominant = 0xffffff;
  int most = 0;
  for (auto [c, n] : counts) {
    if (n > most) dominant = c, most = n;
  }
  out.dominant = dominant;
  out.dominant_light =
      static_cast<int>(std::max({dominant >> 16, (dominant >> 8) & 0xff, dominant & 0xff}));
  return out;
}

// A script giving 'yes' once `selector` matches an element.
std::string has(const std::string& selector) {
  return "(document.querySelector(" + js_string(selector) + ") ? 'yes' : 'no')";
}

// A script giving 'yes' once the button labelled `label` is there and enabled.
std::string enabled(const std::string& label) {
  return "([...document.querySelectorAll('button')].some(b => b.textContent === " +
         js_string(label) + " && !b.disabled) ? 'yes' : 'no')";
}

// A script giving 'yes' once `text` is shown somewhere on the page.
std::string shows(const std::string& text) {
  return "(document.body.innerText.includes(" + js_string(text) + ") ? 'yes' : 'no')";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  const fs::path out = fs::absolute(argv[1]);
  platform::log::init("velmora_central=debug,ui=info");
  char pattern[] = "/tmp/velmora-hub-smoke-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  const fs::path cwd = root / "cwd";
  const fs::path local = root / "local";
  fs::create_directories(cwd);
  fs::create_directories(local);
  // Where the program keeps its store and its per-user folder.
  if (::chdir(cwd.c_str()) != 0 || ::setenv("LOCALAPPDATA", local.c_str(), 1) != 0) return 1;
  check(prepare_store(cwd), "a remembered profile in the store");

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  ui::WindowOptions options = central::window::options();

  platform::log::Capture log;
  e2e::desktop::Driver* d = nullptr;
  GdkRectangle field{};  // the questionnaire's select, in the page

  e2e::desktop::Driver driver(
      {"Velmora Central", 1400, 900, 1024, 700, local / "Velmora-ULV" / "webview2"},
      {
          [&] { d->wait_for(shows(kEmail), "yes", "the sign-in card shows the profile", 20000); },
          [&] {
            d->expect(shows("Entre donc avec ta clé et rejoins moi à l'intérieur.") + " + '|' + " +
                          text_of("button"),
                      "yes|Continuer", "the greeting and \"Continuer\"");
          },
          [&] { d->snapshot(out / "hub_sign_in.png"); },
          [&] { d->pointer_click("button"); },
          [&] {
            d->wait_for(shows("Bienvenue à toi. Peux-tu entrer la clé ici, s'il te plaît ?"), "yes",
                        "a pointer click on \"Continuer\" opened the form");
          },
          [&] {
            d->wait_for("document.activeElement?.type ?? ''", "password",
                        "the key field has the focus");
          },
          [&] { d->run(type_into("input[type=password]", kKey)); },
          [&] { d->run(click_button("🚪 Entrer")); },
          [&] {
            d->wait_for(text_of("footer"), "Velmora Central v0.2.0ULV: Actif • Amberlode: Connecté",
                        "signed in: the main layout with its footer", 20000);
          },
          [&] {
            d->expect(text_of("header nav"), "SALONSERVICESLATTISMES AMIS",
                      "the header's four sections");
          },
          [&] {
            // WebKitGTK gives fields a font of its own unless they take the page's.
            d->expect(
                "getComputedStyle(document.querySelector('header input')).fontFamily === "
                "getComputedStyle(document.querySelector('#velmora-root > div')).fontFamily "
                "? 'yes' : 'no'",
                "yes", "the header's search field takes the page's font");
          },
          [&] { d->snapshot(out / "hub_main.png"); },
          [&] { d->resize_below_minimum(); },
          [&] {
            d->run(
                "[...document.querySelectorAll('header button')]"
                ".find(b => b.textContent.includes(" +
                js_string(kName) + ")).click(); 'done'");
          },
          [&] { d->wait_for(shows("Admin (VelmoraAdmin)"), "yes", "the profile window"); },
          [&] { d->run(click_button("Réinitialiser le ULV (tests)")); },
          [&] {
            d->wait_for(shows("Effacer tous les profils et revenir à l'accueil ?"), "yes",
                        "the reset is asked first");
          },
          [&] { d->run(click_button("Effacer")); },
          [&] {
            d->wait_for("document.querySelector('[placeholder=\"Nom / pseudo\"]') ? 'yes' : 'no'",
                        "yes", "the store emptied: the first onboarding step");
          },
          [&] {
            d->wait_for(
                "document.documentElement.lang + '|' + "
                "getComputedStyle(document.documentElement).colorScheme + '|' + "
                "(document.activeElement?.placeholder ?? '')",
                "fr|dark|Nom / pseudo",
                "a French page, native controls dark, the name field focused");
          },
          [&] { d->snapshot(out / "hub_onboarding.png"); },
          [&] {
            GdkRGBA background{};
            webkit_web_view_get_background_color(d->view(), &background);
            auto byte = [](double c) { return static_cast<int>(c * 255 + 0.5); };
            check(byte(background.red) == 0x17 && byte(background.green) == 0x1a &&
                      byte(background.blue) == 0x21 && background.alpha == 1.0,
                  "the web view's own background is the page's, so no light frame shows first");
            gboolean dark = FALSE;
            g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                         nullptr);
            check(dark, "GTK is asked for the dark variant of its theme");
            GList* icons = gtk_window_get_icon_list(d->window());
            check(g_list_length(icons) > 1, "the window has the package's icon in several sizes");
            g_list_free(icons);
            d->next();
          },
          // What task bars read, from the X server.
          [&] { d->icon_property_holds(128); },
          [&] { d->right_click_opens_nothing("#velmora-root"); },
          // Onward to the questionnaire's first page, which has a select list.
          [&] { d->run(type_into("[placeholder=\"Nom / pseudo\"]", kName)); },
          [&] { d->wait_for(enabled("Continuer"), "yes", "\"Continuer\" takes the name"); },
          [&] { d->run(click_button("Continuer")); },
          [&] { d->wait_for(has("[placeholder=\"Adresse e-mail\"]"), "yes", "the e-mail step"); },
          [&] { d->run(type_into("[placeholder=\"Adresse e-mail\"]", kEmail)); },
          [&] { d->wait_for(enabled("Continuer"), "yes", "\"Continuer\" takes the address"); },
          [&] { d->run(click_button("Continuer")); },
          [&] { d->wait_for(has("[placeholder=\"Mot de passe\"]"), "yes", "the key step"); },
          [&] { d->run(type_into("[placeholder=\"Mot de passe\"]", kKey)); },
          [&] {
            d->wait_for(has("[placeholder=\"Confirmer la clé\"]"), "yes", "the key asked again");
          },
          [&] { d->run(type_into("[placeholder=\"Confirmer la clé\"]", kKey)); },
          [&] { d->wait_for(shows("✓ Les clés correspondent"), "yes", "the keys match"); },
          [&] {
            d->wait_for(enabled("🖋️ Signer"), "yes", "\"🖋️ Signer\" takes the keys");
          },
          [&] { d->run(click_button("🖋️ Signer")); },
          [&] { d->wait_for(has("select"), "yes", "the questionnaire's select list", 20000); },
          [&] {
            d->eval(
                "(() => { const r = document.querySelector('select').getBoundingClientRect();"
                " return [r.x, r.y, r.width, r.height].map(Math.round).join(','); })()",
                [&](const std::string& at) {
                  check(std::sscanf(at.c_str(), "%d,%d,%d,%d", &field.x, &field.y, &field.width,
                                    &field.height) == 4,
                        "the select's place (" + at + ")");
                  d->next();
                });
          },
          [&] {
            d->open_list(
                "select", out / "hub_select_list.png", [&](GdkPixbuf* screen, GdkRectangle menu) {
                  const Shades list = shades(screen, menu);
                  check(list.dominant_light < 0x60,
                        "the open list is dark (its background's brightest channel: " +
                            std::to_string(list.dominant_light) + ")");
                  char seen[8];
                  std::snprintf(seen, sizeof seen, "%06x", list.dominant);
                  check(list.dominant == 0x232f3e,
                        std::string("the open list has the fields' #232f3e (got #") + seen + ")");
                  // The select itself, on the screen, as the other fields are drawn.
                  int vx = 0, vy = 0;
                  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(d->view())), &vx, &vy);
                  const Shades own =
                      shades(screen, {vx + field.x, vy + field.y, field.width, field.height});
                  std::snprintf(seen, sizeof seen, "%06x", own.dominant);
                  check(own.dominant == 0x232f3e,
                        std::string("the select is drawn in the fields' #232f3e (got #") + seen +
                            ")");
                  check(list.lightest > 0xa0, "its entries are drawn light on it");
                  int x = 0, y = 0;
                  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(d->window())), &x, &y);
                  check(pixel(screen, x + 4, y + 4) == 0x171a21,
                        "the window around it shows the page's #171a21");
                });
          },
          [&] { d->close(); },
      },
      90, log);
  d = &driver;
  driver.start();

  std::atomic<bool> fatal{false};
  central::AppProps props;
  props.on_fatal = ui::Callback<void(const std::string&)>([&](const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    fatal = true;
  });
  const int rc = ui::run_desktop(options, [props](boost::asio::io_context& ui_context) {
    return ui::make_runtime(ui_context, ui::component(central::App, props));
  });
  check(rc == 0, "the window closed and the host returned 0");
  check(!fatal, "the profile store opened");

  std::error_code ec;
  fs::remove_all(root, ec);
  std::printf("%s\n", e2e::desktop::failed() ? "failed" : "passed");
  return e2e::desktop::failed() ? 1 : 0;
}
