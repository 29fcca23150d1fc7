/*
 * Turns failures into short French texts. Network kinds and ZIP error kinds go through a switch,
 * HTTP statuses through a constant table, and the JSON reader's English messages through text
 * matching, with the position added after. A socket or resolver error takes two steps: classify
 * reduces it to a Network kind, which network_detail then words. Each lookup has a fallback text,
 * so an unlisted value still gives a sentence. The only shared data is the constant table.
 */
#include "error_texts.h"

#include <fmt/format.h>
#include <boost/asio/error.hpp>

#include <array>

namespace central::error_texts {

std::string network_detail(Network kind, std::chrono::milliseconds timeout) {
  switch (kind) {
    case Network::Refused:
      return "connexion refusée";
    case Network::Reset:
      return "connexion coupée par le serveur";
    case Network::NoReply:
      return "le serveur n'a rien répondu";
    case Network::HostNotFound:
      return "hôte introuvable";
    case Network::Unreachable:
      return "réseau injoignable";
    case Network::TimedOut: {
      // The default argument is zero, so zero or less means that no limit was given and the text
      // carries no figure.
      if (timeout.count() <= 0) return "délai dépassé";
      // Adding 999 before the integer division rounds up: 60000 ms gives 60, 1500 ms gives 2, and
      // 1 ms gives 1, so a positive limit is never shown as "0 s".
      const auto seconds = (timeout.count() + 999) / 1000;
      return fmt::format("délai dépassé ({} s)", seconds);
    }
    case Network::Certificate:
      return "certificat non reconnu";
    case Network::Tls:
      return "connexion sécurisée impossible";
    case Network::Proxy:
      return "proxy injoignable";
    case Network::InvalidAddress:
      return "adresse invalide";
    case Network::Abandoned:
      return "requête abandonnée";
    // Takes Network::Other, which has no case of its own.
    default:
      return "échange interrompu";
  }
}

Network classify(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  // Equality of error codes compares the category as well as the number, so a resolver code cannot
  // be mistaken for a system code that has the same value.
  if (ec == error::connection_refused) return Network::Refused;
  // A connection lost midway shows up differently according to the operation: a write can meet
  // broken_pipe where a read meets connection_reset. All three give one kind.
  if (ec == error::connection_reset || ec == error::connection_aborted ||
      ec == error::broken_pipe) {
    return Network::Reset;
  }
  if (ec == error::eof) return Network::NoReply;
  if (ec == error::host_not_found || ec == error::host_not_found_try_again ||
      ec == error::no_data || ec == error::no_recovery) {
    return Network::HostNotFound;
  }
  if (ec == error::network_unreachable || ec == error::host_unreachable ||
      ec == error::network_down) {
    return Network::Unreachable;
  }
  if (ec == error::timed_out) return Network::TimedOut;
  // Asio completes a cancelled operation with this code, including when its socket is closed
  // locally, so it does not speak of the server.
  if (ec == error::operation_aborted) return Network::Abandoned;
  if (ec == error::address_family_not_supported || ec == error::invalid_argument ||
      ec == error::service_not_found) {
    return Network::InvalidAddress;
  }
  // A code that holds no error matches none of the tests and ends here too.
  return Network::Other;
}

std::string too_large_detail(std::size_t max_bytes) {
  return fmt::format("réponse trop volumineuse (plus de {} octets)", max_bytes);
}

std::string invalid_utf8_detail(std::size_t offset) {
  return fmt::format("UTF-8 invalide à l'octet {}", offset);
}

namespace {

struct Reason {
  int code;
  // A view is enough because the entries point at string literals, which last as long as the
  // program.
  std::string_view text;
};

// The status codes of the HTTP registry.
constexpr std::array<Reason, 62> kReasons{{
    {100, "Continuer"},
    {101, "Changement de protocole"},
    {102, "Traitement en cours"},
    {103, "Indications préalables"},
    {200, "OK"},
    {201, "Créé"},
    {202, "Accepté"},
    {203, "Information non certifiée"},
    {204, "Pas de contenu"},
    {205, "Contenu réinitialisé"},
    {206, "Contenu partiel"},
    {207, "Statuts multiples"},
    {208, "Déjà signalé"},
    {226, "IM utilisé"},
    {300, "Choix multiples"},
    {301, "Déplacé définitivement"},
    {302, "Trouvé ailleurs"},
    {303, "Voir ailleurs"},
    {304, "Non modifié"},
    {305, "Passer par le proxy"},
    {306, "Code inutilisé"},
    {307, "Redirection temporaire"},
    {308, "Redirection permanente"},
    {400, "Requête invalide"},
    {401, "Non authentifié"},
    {402, "Paiement requis"},
    {403, "Interdit"},
    {404, "Introuvable"},
    {405, "Méthode non autorisée"},
    {406, "Non acceptable"},
    {407, "Authentification proxy requise"},
    {408, "Délai de requête dépassé"},
    {409, "Conflit"},
    {410, "Disparu"},
    {411, "Longueur requise"},
    {412, "Précondition échouée"},
    {413, "Contenu trop volumineux"},
    {414, "URI trop longue"},
    {415, "Type de contenu non pris en charge"},
    {416, "Plage non satisfaisable"},
    {417, "Attente non satisfaite"},
    {421, "Requête mal dirigée"},
    {422, "Contenu non traitable"},
    {423, "Verrouillé"},
    {424, "Dépendance échouée"},
    {425, "Trop tôt"},
    {426, "Mise à niveau requise"},
    {428, "Précondition requise"},
    {429, "Trop de requêtes"},
    {431, "En-têtes trop volumineux"},
    {451, "Indisponible pour raisons légales"},
    {500, "Erreur interne du serveur"},
    {501, "Non implémenté"},
    {502, "Mauvaise passerelle"},
    {503, "Service indisponible"},
    {504, "Délai de passerelle dépassé"},
    {505, "Version HTTP non prise en charge"},
    {506, "Négociation circulaire"},
    {507, "Stockage insuffisant"},
    {508, "Boucle détectée"},
    {510, "Extension requise"},
    {511, "Authentification réseau requise"},
}};

// `text` without `prefix` when it starts with it.
bool take_prefix(std::string_view& text, std::string_view prefix) {
  // On a mismatch the view is left untouched, so the caller can try the next prefix on the same
  // text.
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The name between the first pair of backticks of `text`.
std::string_view quoted(std::string_view text) {
  const std::size_t open = text.find('`');
  if (open == std::string_view::npos) return {};
  // The search starts one past the opening backtick, or it would find that one again. For "`id`"
  // open is 0 and close is 3, so the length 3 - 0 - 1 keeps "id".
  const std::size_t close = text.find('`', open + 1);
  if (close == std::string_view::npos) return {};
  // Still a view into the caller's text: it must be used or copied before that text goes away.
  return text.substr(open + 1, close - open - 1);
}

// The reader's message without its position, in French.
std::string json_message(std::string_view message) {
  // Fixed messages are compared whole; those whose ending varies are recognised by their
  // beginning.
  if (message == "syntax error") return "JSON invalide";
  if (message.starts_with("EOF while parsing") || message == "incomplete JSON") {
    return "JSON incomplet";
  }
  if (message == "byte-order mark is not allowed") return "marque d'ordre des octets refusée";
  if (message == "recursion limit exceeded") return "imbrication trop profonde";
  if (message == "trailing characters") return "texte en trop après le JSON";
  // Prefixes are cut from this copy of the view; `message` stays whole for the tests further down.
  std::string_view rest = message;
  if (take_prefix(rest, "duplicate field ")) {
    // "duplicate field `id`" leaves "`id`" in `rest` and gives "champ « id » en double". Without a
    // pair of backticks the name is shown empty.
    return fmt::format("champ « {} » en double", quoted(rest));
  }
  if (take_prefix(rest, "missing field ")) {
    return fmt::format("champ « {} » manquant", quoted(rest));
  }
  if (take_prefix(rest, "unknown variant ")) {
    // Only the first quoted name is used, so other names later in the message are not shown.
    return fmt::format("valeur « {} » inconnue", quoted(rest));
  }
  if (message.starts_with("invalid value: ")) return "valeur hors des limites permises";
  if (message.starts_with("invalid type: ")) return "valeur d'un type inattendu";
  // The parser's other texts all name a malformed document.
  return "JSON invalide";
}

}  // namespace

std::string http_reason(int status) {
  // Only an exact code matches: 404 gives "Introuvable", while 299 is not in the table and gives
  // "statut inconnu", with no fallback to its class.
  for (const Reason& r : kReasons) {
    if (r.code == status) return std::string(r.text);
  }
  return "statut inconnu";
}

std::string zip_detail(const platform::zip::Error& error) {
  using platform::zip::ErrorKind;
  switch (error.kind) {
    case ErrorKind::Io:
      return "lecture de l'archive impossible";
    case ErrorKind::Format:
      return "archive ZIP illisible";
    case ErrorKind::Unsupported:
      return "format ZIP non pris en charge";
    case ErrorKind::Encrypted:
      return "fichier chiffré dans l'archive";
    case ErrorKind::Corrupt:
      return "données de l'archive endommagées";
    case ErrorKind::TooLarge:
      return "fichier trop volumineux dans l'archive";
    case ErrorKind::Sink:
      return "extraction interrompue";
    // A kind without a case reads the same as ErrorKind::Format.
    default:
      return "archive ZIP illisible";
  }
}

std::string json_detail(const platform::json::Error& error) {
  std::string text = json_message(error.message);
  if (error.line != 0) text += fmt::format(" ligne {} colonne {}", error.line, error.column);
  return text;
}

std::string with_original(std::string_view french, std::string_view original) {
  // Prevents empty parentheses and the same text shown twice.
  if (original.empty() || original == french) return std::string(french);
  return fmt::format("{} ({})", french, original);
}

}  // namespace central::error_texts
