/*
 * Renders the browsable list of services and the controls that narrow it. At each render
 * MarketCatalog builds the entries, passes them through listed_services, and shows a notice, an
 * empty message or a grid of cards. The shared MarketState signal drives all of this: chips write
 * its type filter, cards write its selection, and the next render reads them back. It also
 * remembers the page just left, from which the render works out where the focus goes. Filtering,
 * neighbour lookup and titles are plain functions that need no component scope.
 */
#include "services/market/catalog.h"

#include <fmt/format.h>
#include <platform/unicode.h>

#include <algorithm>
#include <vector>

#include "app_context.h"
#include "components/keys.h"
#include "components/service_type.h"
#include "services/market/published.h"
#include "theme.h"

namespace central::services::market::catalog {
namespace {

// Styles holding `{}` or `{0}` go through fmt::format with colours in the order of their
// placeholders; the others are used as they are. A literal brace added to a formatted style would
// have to be doubled.
constexpr std::string_view kColumnStyle = "display: flex; flex-direction: column; gap: 24px;";
constexpr std::string_view kHeadRowStyle =
    "display: flex; align-items: center; justify-content: space-between;";
constexpr std::string_view kTitleStyle = "font-size: 22px; color: {}; font-weight: 600;";
constexpr std::string_view kCountStyle = "font-size: 13px; color: {}; margin-top: 4px;";
// The number of columns follows the width: 900px holds three (3 × 280 + 2 × 16 = 872), each then
// stretched to about 289px, while a fourth would need 1168px.
constexpr std::string_view kGridStyle =
    "display: grid; grid-template-columns: repeat(auto-fill, minmax(280px, 1fr)); gap: 16px;";
constexpr std::string_view kChipRowStyle = "display: flex; gap: 8px; flex-wrap: wrap;";
// Placeholder order: border, background, text colour.
constexpr std::string_view kChipStyle =
    "padding: 6px 14px; border-radius: 20px; border: 1px solid {}; background: {}; color: {}; "
    "font-size: 12px; cursor: pointer; transition: all 0.2s; display: flex; align-items: center; "
    "gap: 6px;";
constexpr std::string_view kDotStyle =
    "width: 6px; height: 6px; border-radius: 50%; background: {};";
constexpr std::string_view kCardStyle =
    "background: {}; border: 1px solid {}; border-radius: 10px; overflow: hidden; cursor: "
    "pointer; transition: all 0.2s; display: flex; flex-direction: column;";
// The two digits after `{0}` are an alpha channel added to the colour, so it must be "#" and six
// digits: "#10b981" becomes "#10b98130", about 19% opaque, fading to "#10b98110", about 6%.
constexpr std::string_view kBannerStyle =
    "height: 80px; background: linear-gradient(135deg, {0}30, {0}10); display: flex; "
    "align-items: center; justify-content: center; position: relative;";
constexpr std::string_view kIconStyle =
    "font-size: 36px; filter: drop-shadow(0 2px 4px rgba(0,0,0,0.3));";
constexpr std::string_view kSourceBadgeStyle =
    "position: absolute; top: 8px; right: 8px; padding: 2px 8px; background: {0}20; color: {0}; "
    "border: 1px solid {0}40; border-radius: 10px; font-size: 10px; font-weight: 500;";
constexpr std::string_view kBodyStyle =
    "padding: 14px; flex: 1; display: flex; flex-direction: column;";
// A word wider than the card (a long name) breaks: the card hides what runs out of it.
constexpr std::string_view kNameStyle =
    "font-size: 15px; color: {}; font-weight: 600; margin-bottom: 6px; overflow-wrap: anywhere;";
// The two-line limit needs the -webkit-box display, the vertical orientation and the hidden
// overflow together; dropping one of them breaks the clamp.
constexpr std::string_view kDescriptionStyle =
    "font-size: 12px; color: {}; line-height: 1.4; flex: 1; display: -webkit-box; "
    "-webkit-line-clamp: 2; -webkit-box-orient: vertical; overflow: hidden;";
constexpr std::string_view kBottomRowStyle =
    "display: flex; align-items: center; justify-content: space-between; margin-top: 12px;";
constexpr std::string_view kTypeStyle =
    "display: flex; align-items: center; gap: 4px; font-size: 11px; color: {};";
constexpr std::string_view kRightGroupStyle = "display: flex; align-items: center; gap: 6px;";
constexpr std::string_view kVersionStyle = "font-size: 10px; color: {};";
// Takes the background before the text colour, the reverse of the member order in StatusBadge.
constexpr std::string_view kStatusStyle =
    "padding: 3px 10px; background: {}; color: {}; border-radius: 10px; font-size: 11px; "
    "font-weight: 500;";
constexpr std::string_view kEmptyStyle =
    "display: flex; flex-direction: column; align-items: center; justify-content: center; "
    "padding: 80px 32px; text-align: center;";
constexpr std::string_view kEmptyTitleStyle = "font-size: 18px; color: {}; margin-bottom: 8px;";
constexpr std::string_view kEmptyTextStyle = "font-size: 13px; color: {}; max-width: 320px;";

// The "Tous" chip's colour: it never shows a dot.
constexpr std::string_view kAllTypesColor = "#6b7280";

// The rows in status_badge fill this by position, so the member order matters: swapping the two
// colours would still compile.
struct StatusBadge {
  std::string_view label, color, background;
};

// `operation`: this service's install or update while it has not ended; the card tells it as
// the page's install button does.
StatusBadge status_badge(std::optional<InstallStatus::Kind> operation, bool update, bool running,
                         bool installed) {
  // The tests run from the most pressing state to the least, and the first match wins: an
  // installed, running service with an update shows "Mise à jour". An empty `operation` equals
  // neither kind and falls through to the lasting states.
  if (operation == InstallStatus::Kind::Downloading) {
    return {"Telechargement...", "#8f98a0", "#2a3f5f"};
  }
  if (operation == InstallStatus::Kind::Installing)
    return {"Installation...", "#8f98a0", "#2a3f5f"};
  if (update) return {"Mise à jour", "#f59e0b", "#f59e0b20"};
  if (running) return {"En cours", "#10b981", "#10b98120"};
  if (installed) return {"Installé", "#5ba32b", "#5ba32b20"};
  return {"Installer", "#1a9fff", "#1a9fff20"};
}

struct EmptyMessage {
  std::string_view icon, title, text;
};

EmptyMessage empty_message(bool has_search, MarketCategory category) {
  // A search outranks the category, because the text typed may be what emptied the list.
  if (has_search) return {"🔍", "Aucun résultat", "Essayez avec d'autres mots-clés."};
  switch (category) {
    case MarketCategory::AuMarche:
      return {"🛍️", "Rien d'autre au marché",
              "Le marché ne publie pas d'autre service pour l'instant."};
    case MarketCategory::Installes:
      return {"📦", "Aucun service installé", "Parcourez le catalogue pour découvrir les services."};
    case MarketCategory::Communaute:
      return {"🌍", "Aucun service communautaire",
              "Les services tiers seront disponibles prochainement."};
    // Serves Découvrir and Officiels, which have no message of their own.
    default:
      return {"✨", "Catalogue vide", "Aucun service disponible pour le moment."};
  }
}

// Officiels and Communauté split the services by one flag, so each service belongs to exactly one
// of them. Découvrir and Au marché let everything through here; for Au marché, listed_services has
// already replaced the list itself.
bool in_category(const ServiceSummary& service, MarketCategory category) {
  switch (category) {
    case MarketCategory::Officiels:
      return !service.community;
    case MarketCategory::Communaute:
      return service.community;
    case MarketCategory::Installes:
      return service.installed;
    default:
      return true;
  }
}

constexpr std::string_view kNoticeStyle = "font-size: 13px; color: {};";
constexpr std::string_view kErrorRowStyle =
    "display: flex; align-items: center; gap: 12px; flex-wrap: wrap;";
constexpr std::string_view kRetryStyle =
    "padding: 6px 14px; border-radius: 6px; border: 1px solid {}; background: transparent; "
    "color: {}; font-size: 12px; cursor: pointer;";

void toggle_type(const ui::Signal<MarketState>& market_state, std::uint8_t drawn,
                 std::uint8_t type) {
  // Works from the filter the user saw, not the current one. With 2 drawn, a click on chip 2 gives
  // 0 and a click on chip 3 gives 3. Two clicks on the same chip before a redraw give the same
  // result instead of cancelling out.
  std::uint8_t next = drawn == type ? 0 : type;
  market_state.update([next](MarketState& s) { s.type_filter = next; });
}

}  // namespace

std::string_view category_title(MarketCategory category) {
  switch (category) {
    case MarketCategory::Decouvrir:
      return "Découvrir";
    case MarketCategory::Officiels:
      return "Services Officiels Velmora";
    case MarketCategory::Communaute:
      return "Communauté";
    case MarketCategory::AuMarche:
      return "Au marché";
    // Stands for Installés, the one category without a case above; a new category would silently
    // get this title too.
    default:
      return "Services Installés";
  }
}

// All the conditions must hold. The cheap tests on id and category come first, so text is
// lower-cased only for services that can still be listed.
bool catalog_filter(const ServiceSummary& service, MarketCategory category,
                    std::string_view search_text, std::uint8_t type_filter) {
  if (service.id == kMarketId) return false;
  if (!in_category(service, category)) return false;
  if (!search_text.empty()) {
    // The text is used untrimmed and as a single piece: "manga jeu" matches only a field holding
    // exactly that sequence, not one with the two words apart.
    const std::string needle = platform::unicode::to_lower(search_text);
    auto has = [&](const std::string& field) {
      return platform::unicode::to_lower(field).find(needle) != std::string::npos;
    };
    // One matching field is enough; the fields are searched separately, so a match can't span two
    // of them.
    if (!has(service.name) && !has(service.description) && !has(service.id) &&
        !has(service.developer)) {
      return false;
    }
  }
  return type_filter == 0 || service.service_type == type_filter;
}

std::vector<ServiceSummary> listed_services(const MarketState& state,
                                            std::vector<ServiceSummary> services) {
  // The hub's own services are needed first, as the list that published_services compares the
  // market's entries with; only then are they replaced. The filter below therefore runs on
  // published entries alone in this category.
  if (state.category == MarketCategory::AuMarche) {
    std::vector<ServiceSummary> published;
    for (PublishedService& p : published_services(state.published.entries, services)) {
      published.push_back(std::move(p.service));
    }
    services = std::move(published);
  }
  std::erase_if(services, [&](const ServiceSummary& service) {
    return !catalog_filter(service, state.category, state.search_text, state.type_filter);
  });
  return services;
}

// Meant to be taken while the service is still listed, since its place can't be found afterwards.
// In a, b, c, d, e, the neighbours of c are d, e, b, a.
std::vector<std::string> neighbours(const std::vector<ServiceSummary>& listed,
                                    std::string_view service_id) {
  auto at = std::find_if(listed.begin(), listed.end(),
                         [&](const ServiceSummary& s) { return s.id == service_id; });
  std::vector<std::string> ids;
  if (at == listed.end()) return ids;
  for (auto it = std::next(at); it != listed.end(); ++it) ids.push_back(it->id);
  // Steps back before reading, so the service itself is skipped and the loop ends once the first
  // entry has been added.
  for (auto it = at; it != listed.begin();) ids.push_back((--it)->id);
  return ids;
}

// Forgets the page left earlier together with its neighbours, as the two are read as a pair by
// MarketCatalog to place the focus. Keeping them would leave a focus target from a previous visit.
void on_select(const ui::Signal<MarketState>& market_state, const std::string& service_id) {
  market_state.update([&](MarketState& s) {
    s.selected_id = service_id;
    s.left_page.reset();
    s.left_neighbours.clear();
  });
}

void on_chip_all(const ui::Signal<MarketState>& market_state) {
  market_state.update([](MarketState& s) { s.type_filter = 0; });
}
void on_chip_internal(const ui::Signal<MarketState>& market_state, std::uint8_t drawn) {
  toggle_type(market_state, drawn, 1);
}
void on_chip_surface(const ui::Signal<MarketState>& market_state, std::uint8_t drawn) {
  toggle_type(market_state, drawn, 2);
}
void on_chip_inter(const ui::Signal<MarketState>& market_state, std::uint8_t drawn) {
  toggle_type(market_state, drawn, 3);
}

// The order of the steps matters: the notice is settled first, then the list is filtered, then the
// focus target is sought among the services that passed the filter.
ui::Element MarketCatalog(ui::Scope& cx, const MarketCatalogProps& props) {
  const ThemePalette& pal = palette(use_app_state(cx).read().theme);
  ServiceManager manager = use_service_manager(cx);
  ui::Signal<MarketState> market_state = props.market_state;

  std::vector<ServiceSummary> services = state::build_service_entries(manager);
  const MarketState& s = market_state.read();
  const MarketCategory category = s.category;
  const std::string search_text = s.search_text;
  // The market's own category lists what the server publishes, until it is there.
  std::optional<ui::Element> notice;
  // Only this category depends on the fetch, so a slow or failed one never hides the hub's own
  // services in the others.
  if (category == MarketCategory::AuMarche) {
    switch (s.published.kind) {
      case PublishedCatalog::Kind::Loading:
        notice = ui::p({ui::style(fmt::format(kNoticeStyle, pal.text_muted))},
                       {"Chargement du marché..."});
        break;
      case PublishedCatalog::Kind::Failed: {
        // The function may be empty, in which case the error stands without a retry button.
        std::function<void()> check = market_recheck(cx);
        notice = ui::div(
            {ui::style(std::string(kErrorRowStyle))},
            {ui::p({ui::style(fmt::format(kNoticeStyle, pal.danger))}, {s.published.error}),
             check ? ui::button({ui::style(fmt::format(kRetryStyle, pal.border, pal.text_white)),
                                 ui::on_click([market_state, check] {
                                   fetch_again_if_failed(market_state, check);
                                 })},
                                {"Réessayer"})
                   : ui::none()});
        break;
      }
      default:
        break;
    }
  }
  services = listed_services(s, std::move(services));

  // Back from a page: its card takes the focus; where that card is gone (an uninstall), the
  // nearest one listed around it then, or the heading when no card is left.
  std::optional<std::string> focus_card;
  // Suppose the page of b was left with neighbours c, a. If b is still listed, its card is chosen;
  // if b and c are both gone, a is. The remembered ids are checked against the present list
  // because a filter or an uninstall may have removed them since.
  if (s.left_page) {
    auto is_listed = [&](const std::string& id) {
      return std::any_of(services.begin(), services.end(),
                         [&](const ServiceSummary& service) { return service.id == id; });
    };
    if (is_listed(*s.left_page)) {
      focus_card = s.left_page;
    } else {
      auto next = std::find_if(s.left_neighbours.begin(), s.left_neighbours.end(), is_listed);
      if (next != s.left_neighbours.end()) focus_card = *next;
    }
  }
  // The heading is the last resort, and not while a notice stands in for the list.
  const bool focus_heading = s.left_page && !focus_card && !notice;

  // The notice outranks the empty message, so a list that is merely not loaded yet isn't presented
  // as an empty market. In the grid, an empty `focus_card` equals no id, so no card asks for the
  // focus.
  ui::Element content =
      notice ? std::move(*notice)
      : services.empty()
          ? ui::component(EmptyState, EmptyStateProps{!search_text.empty(), category})
          : ui::div({ui::style(std::string(kGridStyle))},
                    ui::each(services, [&](const ServiceSummary& service) {
                      return ui::component(MarketCard, MarketCardProps{service, market_state,
                                                                       focus_card == service.id})
                          .key(service.id);
                    }));

  // A heading can't normally hold the focus; tabindex -1 lets it receive it from code while
  // keeping it out of the Tab order.
  std::vector<ui::Attr> heading{ui::style(fmt::format(kTitleStyle, pal.text_white)),
                                ui::attr("tabindex", "-1")};
  if (focus_heading) heading.push_back(ui::autofocus());
  return ui::div(
      {ui::style(std::string(kColumnStyle))},
      {ui::div({ui::style(std::string(kHeadRowStyle))},
               {ui::div({}, {ui::h2(ui::Attrs(std::move(heading)),
                                    {std::string(category_title(category))}),
                             ui::p({ui::style(fmt::format(kCountStyle, pal.text_muted))},
                                   {fmt::format("{} service(s)", services.size())})})}),
       ui::component(TypeFilterBar, TypeFilterBarProps{market_state}), std::move(content)});
}

ui::Element TypeFilterBar(ui::Scope&, const TypeFilterBarProps& props) {
  ui::Signal<MarketState> market_state = props.market_state;
  // Read once for the whole bar, so the chip shown as active and the value handed to the click
  // handlers agree.
  const std::uint8_t drawn = market_state.read().type_filter;
  // `type` only decides whether the chip looks active; the handler passed beside it carries its
  // own type number, so the two must be kept in step.
  auto chip = [&](std::uint8_t type, std::string_view label, std::string_view color,
                  void (*handler)(const ui::Signal<MarketState>&, std::uint8_t)) {
    ui::Callback<void()> onclick([market_state, drawn, handler] { handler(market_state, drawn); });
    return ui::component(FilterChip, FilterChipProps{std::string(label), std::string(color),
                                                     drawn == type, std::move(onclick)});
  };
  const components::ServiceTypeLook internal = components::service_type_look(1),
                                    surface = components::service_type_look(2),
                                    inter = components::service_type_look(3);
  // The "Tous" handler needs no drawn value, so a captureless lambda adapts it to the signature
  // the other three share. Type 0 matches the filter's "every type" value, which makes this chip
  // active when no type is chosen.
  return ui::div({ui::style(std::string(kChipRowStyle))},
                 {chip(0, "Tous", kAllTypesColor,
                       [](const ui::Signal<MarketState>& s, std::uint8_t) { on_chip_all(s); }),
                  chip(1, internal.label, internal.color, on_chip_internal),
                  chip(2, surface.label, surface.color, on_chip_surface),
                  chip(3, inter.label, inter.color, on_chip_inter)});
}

ui::Element FilterChip(ui::Scope&, const FilterChipProps& props) {
  const ThemePalette& pal = kPalette;
  std::string border = props.active ? props.color : std::string(pal.border);
  // Appends an alpha of hexadecimal 20, about 13%, to the chip's own colour: "#6b7280" gives
  // "#6b728020".
  std::string background = props.active ? props.color + "20" : "transparent";
  std::string_view text_color = props.active ? pal.text_white : pal.text_secondary;

  std::vector<ui::Element> content;
  // The "Tous" chip is recognised by its colour alone, so a service type given the same colour
  // would lose its dot as well.
  if (props.active && props.color != kAllTypesColor) {
    content.push_back(ui::span({ui::style(fmt::format(kDotStyle, props.color))}));
  }
  content.push_back(ui::text(props.label));
  // The click handler keeps its own copy of the callback instead of a reference into the props.
  ui::Callback<void()> onclick = props.onclick;
  return ui::button({ui::style(fmt::format(kChipStyle, border, background, text_color)),
                     ui::on_click([onclick] { onclick(); })},
                    std::move(content));
}

// Combines the service's stored facts with three live ones: a pending update, an operation under
// way and the launcher's running state. status_badge reduces them to the single label shown.
ui::Element MarketCard(ui::Scope& cx, const MarketCardProps& props) {
  const ThemePalette& pal = palette(use_app_state(cx).read().theme);
  ServiceManager manager = use_service_manager(cx);
  const ServiceSummary& service = props.service;
  ui::Signal<MarketState> market_state = props.market_state;

  const MarketState& state = market_state.read();
  const auto& updates = state.updates;
  const bool update = std::any_of(updates.begin(), updates.end(), [&](const ServiceUpdate& u) {
    return u.service_id == service.id;
  });
  // Stays empty unless the operation concerns this very service and is still busy. One that has
  // ended, even in failure, thus gives the badge back to the update, running and installed states.
  std::optional<InstallStatus::Kind> operation;
  if (state.install_status && state.install_status->first == service.id &&
      state.install_status->second.busy()) {
    operation = state.install_status->second.kind;
  }
  const bool running = service_manager::launcher::is_running(manager.launcher(), service.id);
  const StatusBadge status = status_badge(operation, update, running, service.installed);
  const components::ServiceTypeLook type = components::service_type_look(service.service_type);
  const SourceLook source = source_look(service.community);

  // Click and keyboard share this one action, so the card, a div with the button role, answers
  // both alike. It captures the id by value and needs nothing from the props later.
  auto select = [market_state, id = service.id] { on_select(market_state, id); };
  std::vector<ui::Attr> attrs{ui::style(fmt::format(kCardStyle, pal.bg_panel, pal.border)),
                              ui::role("button"), components::focusable(), ui::on_click(select),
                              components::on_activation_key(select)};
  if (props.focused) attrs.push_back(ui::autofocus());
  return ui::div(
      std::move(attrs),
      {ui::div({ui::style(fmt::format(kBannerStyle, type.color))},
               {ui::span({ui::style(std::string(kIconStyle))}, {service.icon}),
                ui::span({ui::style(fmt::format(kSourceBadgeStyle, source.color))},
                         {std::string(source.label)})}),
       ui::div({ui::style(std::string(kBodyStyle))},
               {ui::h3({ui::style(fmt::format(kNameStyle, pal.text_white))}, {service.name}),
                ui::p({ui::style(fmt::format(kDescriptionStyle, pal.text_secondary))},
                      {service.description}),
                ui::div({ui::style(std::string(kBottomRowStyle))},
                        {ui::span({ui::style(fmt::format(kTypeStyle, pal.text_muted))},
                                  {ui::span({ui::style(fmt::format(kDotStyle, type.color))}),
                                   std::string(type.label)}),
                         ui::div({ui::style(std::string(kRightGroupStyle))},
                                 {ui::span({ui::style(fmt::format(kVersionStyle, pal.text_muted))},
                                           {"v" + service.version}),
                                  ui::span({ui::style(fmt::format(kStatusStyle, status.background,
                                                                  status.color))},
                                           {std::string(status.label)})})})})});
}

ui::Element EmptyState(ui::Scope&, const EmptyStateProps& props) {
  const ThemePalette& pal = kPalette;
  // The message views refer to string literals, so they outlive this call; the elements below
  // still receive their own std::string copies.
  const EmptyMessage message = empty_message(props.has_search, props.category);
  return ui::div(
      {ui::style(std::string(kEmptyStyle))},
      {ui::span({ui::style("font-size: 48px; margin-bottom: 16px;")}, {std::string(message.icon)}),
       ui::h3({ui::style(fmt::format(kEmptyTitleStyle, pal.text_white))},
              {std::string(message.title)}),
       ui::p({ui::style(fmt::format(kEmptyTextStyle, pal.text_muted))},
             {std::string(message.text)})});
}

}  // namespace central::services::market::catalog
