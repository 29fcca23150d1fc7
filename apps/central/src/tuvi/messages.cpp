/*
 * Turns a trigger id and a BubbleContext into the text and buttons of a bubble. pick_message walks
 * the fixed catalogue for an entry of that category, fill_placeholders and fill_actions then
 * replace the names in braces by values from the context, and build_bubble gathers the results
 * into one owned value. The choice depends on the shown keys passed in and nothing here updates
 * them, so the caller has to record a bubble with mark_shown before the next choice can skip it.
 */
#include "tuvi/messages.h"

#include <fmt/format.h>
#include <platform/unicode.h>

#include <algorithm>

namespace central::tuvi {

namespace {

using K = BubbleActionKind;

// Without a target the filled button has no payload; only the open helper gives one.
constexpr BubbleActionTemplate dismiss(std::string_view label) { return {label, K::Dismiss, {}}; }
constexpr BubbleActionTemplate pause(std::string_view label) { return {label, K::TakePause, {}}; }
constexpr BubbleActionTemplate open(std::string_view label, std::string_view target) {
  return {label, K::OpenService, target};
}

// The second slot is a default filler. The count of 1 keeps it out of actions(), so it never
// becomes a button.
constexpr TuviMessageTemplate one(std::string_view category, std::string_view id,
                                  std::string_view text, BubbleActionTemplate a) {
  return {id, category, text, {a, {}}, 1};
}
constexpr TuviMessageTemplate two(std::string_view category, std::string_view id,
                                  std::string_view text, BubbleActionTemplate a,
                                  BubbleActionTemplate b) {
  return {id, category, text, {a, b}, 2};
}

}  // namespace

// Each category must equal, letter for letter, a trigger id returned by evaluate_triggers,
// otherwise its messages are never found. The array size is also fixed in the header: with fewer
// entries than 20 the rest would be silently empty templates, so change both places when adding or
// removing one.
const std::array<TuviMessageTemplate, 20> kMessageCatalogue = {{
    one("accueil_matin", "matin_1", "Bonjour {pseudo} ! 🌅 Prêt·e pour une nouvelle journée ?",
        dismiss("Merci Tuvi")),
    one("accueil_matin", "matin_2",
        "Salut {pseudo}, une nouvelle journée commence. Je suis là si tu as besoin.",
        dismiss("OK")),
    one("accueil_matin", "matin_3",
        "Hey {pseudo} ! Le soleil se lève, ton ULV aussi. Bonne journée !", dismiss("Merci")),
    one("accueil_apres_midi", "aprem_1", "Hey {pseudo}, contente de te voir cet après-midi.",
        dismiss("OK")),
    one("accueil_apres_midi", "aprem_2",
        "Bonne après-midi {pseudo} ! Qu'est-ce qu'on fait de beau ?", dismiss("Merci Tuvi")),
    one("accueil_soir", "soir_1", "Bonsoir {pseudo}. 🌙 Une soirée tranquille en perspective ?",
        dismiss("Oui !")),
    one("accueil_soir", "soir_2",
        "Hey {pseudo}, bonne soirée sur ton ULV. N'oublie pas de te reposer.", dismiss("Merci")),
    one("accueil_nuit", "nuit_1", "Encore debout, {pseudo} ? 🦉 Je veille avec toi.",
        dismiss("Merci")),
    two("pause_sante", "pause_1", "Ça fait {duree} que tu es là — accorde-toi une petite pause ! 🍵",
        pause("Je prends une pause"), dismiss("Plus tard")),
    two("pause_sante", "pause_2", "{pseudo}, {duree} déjà ! Tes yeux méritent un peu de repos.",
        pause("OK, je fais une pause"), dismiss("Pas maintenant")),
    two("pause_sante", "pause_3", "Une pause ? Tu en as bien besoin après {duree}. 🧘",
        pause("Je fais une pause"), dismiss("Je continue")),
    two("rappel_evenement", "event_1", "📅 Rappel : « {evenement} » dans moins d'une heure !",
        open("Voir dans Plenvo", "plenvo"), dismiss("OK")),
    two("rappel_evenement", "event_2", "{pseudo}, n'oublie pas : {evenement} approche !",
        open("Ouvrir Plenvo", "plenvo"), dismiss("Merci")),
    one("retour_absence", "retour_1",
        "Te revoilà {pseudo} ! Ça fait {jours} jours. Tu m'as manqué. 💕", dismiss("Merci Tuvi")),
    one("retour_absence", "retour_2",
        "Contente de te revoir après {jours} jours, {pseudo}. Tout va bien ?",
        dismiss("Oui, merci !")),
    two("rappel_ami", "ami_1",
        "Tu n'as pas donné de nouvelles à {ami} depuis {jours} jours. Un petit message ?",
        open("Voir Tessarin", "tessarin"), dismiss("Plus tard")),
    two("suggestion_service", "service_1",
        "Tu n'as pas ouvert {service} depuis un moment. Envie d'y faire un tour ?",
        open("Ouvrir {service}", "{service_id}"), dismiss("Pas maintenant")),
    one("specs_ram_demande", "ram_1", "J'aimerais un peu plus de RAM pour mieux te servir. 🧠",
        dismiss("Compris")),
    one("specs_stockage_demande", "disk_1", "Mon disque s'essouffle — un peu de ménage ? 🧹",
        dismiss("Je vais voir")),
    one("specs_upgrade_commentaire", "upgrade_1", "Tu as amélioré la machine — merci {pseudo} ! ⚡",
        dismiss("De rien")),
}};

// Returns a copy, whose views point at the catalogue's string literals and so stay valid for the
// whole run. With "accueil_matin:matin_1" recorded the walk returns matin_2; with all three
// morning keys recorded it falls through the loop and gives matin_1 again.
std::optional<TuviMessageTemplate> pick_message(std::string_view trigger_id,
                                                const std::unordered_set<std::string>& shown_keys) {
  const TuviMessageTemplate* first = nullptr;
  for (const TuviMessageTemplate& m : kMessageCatalogue) {
    if (m.category != trigger_id) continue;
    if (first == nullptr) first = &m;
    // The key is formed with the trigger asked for, so a key recorded under another trigger
    // never counts.
    if (!shown_keys.contains(fmt::format("{}:{}", trigger_id, m.id))) return m;
  }
  if (first == nullptr) return std::nullopt;
  return *first;
}

std::string duration_text(std::uint32_t minutes) {
  // 59 gives "59 min", 120 gives "2h" and 125 gives "2h05": the minutes after the "h" are padded
  // to two digits.
  if (minutes < 60) return fmt::format("{} min", minutes);
  if (minutes % 60 == 0) return fmt::format("{}h", minutes / 60);
  return fmt::format("{}h{:02}", minutes / 60, minutes % 60);
}

std::string fill_placeholders(std::string_view text, const BubbleContext& c) {
  // One pass over the template: each placeholder is looked up once and its value copied out.
  auto value_of = [&c](std::string_view name) -> std::optional<std::string> {
    if (name == "pseudo") return c.pseudo;
    if (name == "duree") return duration_text(c.session_minutes);
    // The idle counts are plain numbers that default to 0, so they count as known only when the
    // matching friend or service is named. Otherwise "{jours}" stays in the text instead of
    // becoming a misleading 0.
    if (name == "jours") {
      if (c.absence_days) return std::to_string(*c.absence_days);
      if (c.neglected_friend) return std::to_string(c.friend_idle_days);
      if (c.neglected_service) return std::to_string(c.service_idle_days);
      return std::nullopt;
    }
    if (name == "service") return c.neglected_service;
    if (name == "service_id") {
      if (!c.neglected_service) return std::nullopt;
      // A display name such as "Mon Service" becomes the id "mon_service", so the button's payload
      // matches a service only if its id follows this form.
      std::string id = platform::unicode::to_lower(*c.neglected_service);
      std::replace(id.begin(), id.end(), ' ', '_');
      return id;
    }
    if (name == "ami") return c.neglected_friend;
    if (name == "evenement") return c.upcoming_event;
    return std::nullopt;
  };

  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  // In "Bonjour {pseudo} !" the braces are at 8 and 15: the text before 8 is copied, the six
  // characters between them are looked up, and the walk resumes at 16.
  while (pos < text.size()) {
    std::size_t open = text.find('{', pos);
    // Leaving the loop here or at a missing "}" loses nothing, since the text from pos onwards is
    // appended after it.
    if (open == std::string_view::npos) break;
    std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    // A second "{" before the "}" starts the placeholder later on: "{{pseudo}" keeps one "{".
    std::size_t inner_open = text.find('{', open + 1);
    if (inner_open != std::string_view::npos && inner_open < close) {
      // For "{{pseudo}" open is 0, inner_open 1 and close 8: one "{" is copied and the next turn
      // starts at 1. As inner_open is past pos, the loop always advances.
      out.append(text.substr(pos, inner_open - pos));
      pos = inner_open;
      continue;
    }
    out.append(text.substr(pos, open - pos));
    auto value = value_of(text.substr(open + 1, close - open - 1));
    if (value) {
      out += *value;
    } else {
      // An unknown name, or one without a value, is copied back with its braces.
      out.append(text.substr(open, close - open + 1));
    }
    // pos walks the template and not the output, which is why inserted values are never scanned.
    pos = close + 1;
  }
  // When the template ended with a placeholder pos equals its size, and substr then gives an empty
  // view rather than throwing.
  out.append(text.substr(pos));
  return out;
}

// Pass the template's actions() and not its raw slots, or the unused filler of a one-button
// message would become an empty button.
std::vector<BubbleAction> fill_actions(std::span<const BubbleActionTemplate> actions,
                                       const BubbleContext& context) {
  std::vector<BubbleAction> filled;
  filled.reserve(actions.size());
  for (const BubbleActionTemplate& a : actions) {
    BubbleAction action;
    action.label = fill_placeholders(a.label, context);
    // A fixed target such as "plenvo" passes through unchanged, while "{service_id}" is resolved
    // from the context. No target leaves the payload unset, which differs from an empty string.
    if (a.target) action.payload = fill_placeholders(*a.target, context);
    action.kind = a.kind;
    filled.push_back(std::move(action));
  }
  return filled;
}

// The category and id are copied into strings, so the bubble holds no view of its arguments and
// can outlive them.
AssistantBubble build_bubble(std::string message, std::string_view category, std::string_view id,
                             std::vector<BubbleAction> actions) {
  return AssistantBubble{std::move(message), std::string(category), std::string(id),
                         std::move(actions)};
}

}  // namespace central::tuvi
