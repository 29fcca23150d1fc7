// The French details of failures: every kind of network failure, every kind of zip reader
// error, every message of the JSON reader (made by the real readers), HTTP reason phrases, and
// the log form that keeps the English original.
#include "error_texts.h"
#include "test_support.h"

#include <velmora/manifest.h>
#include <velmora/market.h>
#include <boost/asio/error.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace central {
namespace {

using error_texts::Network;
using namespace std::chrono_literals;

// Calls network_detail directly with made-up kinds and timeouts, so no socket is opened; how a
// real error code becomes a kind is tested separately through classify.
TEST(ErrorTexts, EveryNetworkFailureHasItsFrenchText) {
  struct Case {
    Network kind;
    // Zero, written {} in the rows, stands for no known limit: a TimedOut text then drops its
    // parenthesis instead of saying 0 s. 300 ms gives 1 s for the same reason that 60'001 ms gives
    // 61 s.
    std::chrono::milliseconds timeout;
    std::string_view text;
  };
  const Case cases[] = {
      {Network::Refused, {}, "connexion refusée"},
      {Network::Reset, {}, "connexion coupée par le serveur"},
      {Network::NoReply, {}, "le serveur n'a rien répondu"},
      {Network::HostNotFound, {}, "hôte introuvable"},
      {Network::Unreachable, {}, "réseau injoignable"},
      {Network::TimedOut, 60'000ms, "délai dépassé (60 s)"},
      {Network::TimedOut, 60'001ms, "délai dépassé (61 s)"},  // whole seconds, rounded up
      {Network::TimedOut, 300ms, "délai dépassé (1 s)"},
      {Network::TimedOut, {}, "délai dépassé"},
      {Network::Certificate, {}, "certificat non reconnu"},
      {Network::Tls, {}, "connexion sécurisée impossible"},
      {Network::Proxy, {}, "proxy injoignable"},
      {Network::InvalidAddress, {}, "adresse invalide"},
      {Network::Abandoned, {}, "requête abandonnée"},
      {Network::Other, {}, "échange interrompu"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports each wrong row, and the trace
  // says which one it was.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_texts::network_detail(c.kind, c.timeout), c.text);
  }
  // The limit is printed as plain digits, with no thousands separator and no conversion to
  // kilobytes.
  EXPECT_EQ(error_texts::too_large_detail(65536),
            "réponse trop volumineuse (plus de 65536 octets)");
  // The offset appears exactly as passed in: 29 stays 29, with nothing added to count from one.
  EXPECT_EQ(error_texts::invalid_utf8_detail(29), "UTF-8 invalide à l'octet 29");
}

TEST(ErrorTexts, SocketAndResolverErrorsByKind) {
  namespace error = boost::asio::error;
  // The rows mix Asio's system, resolver and end-of-file codes, which belong to different error
  // categories. Numbers can coincide between categories, so a code is identified by its category
  // and value together.
  struct Case {
    boost::system::error_code ec;
    Network kind;
  };
  // Several codes share a kind: a reset, an abort and a broken pipe are all Reset, and four
  // resolver codes are HostNotFound. The last row is the fallback, a code outside the named groups
  // that becomes Other. No row leads to Certificate, Tls or Proxy.
  const Case cases[] = {
      {error::connection_refused, Network::Refused},
      {error::connection_reset, Network::Reset},
      {error::connection_aborted, Network::Reset},
      {error::broken_pipe, Network::Reset},
      {error::eof, Network::NoReply},
      {error::host_not_found, Network::HostNotFound},
      {error::host_not_found_try_again, Network::HostNotFound},
      {error::no_data, Network::HostNotFound},
      {error::no_recovery, Network::HostNotFound},
      {error::network_unreachable, Network::Unreachable},
      {error::host_unreachable, Network::Unreachable},
      {error::network_down, Network::Unreachable},
      {error::timed_out, Network::TimedOut},
      {error::operation_aborted, Network::Abandoned},
      {error::address_family_not_supported, Network::InvalidAddress},
      {error::invalid_argument, Network::InvalidAddress},
      {error::service_not_found, Network::InvalidAddress},
      {error::no_buffer_space, Network::Other},
  };
  for (const Case& c : cases) {
    // The system's own wording only labels the row in a failure report; it is not compared, as it
    // can differ between platforms.
    SCOPED_TRACE(c.ec.message());
    EXPECT_EQ(error_texts::classify(c.ec), c.kind);
  }
}

TEST(ErrorTexts, EveryZipErrorKind) {
  using platform::zip::ErrorKind;
  struct Case {
    ErrorKind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {ErrorKind::Io, "lecture de l'archive impossible"},
      {ErrorKind::Format, "archive ZIP illisible"},
      {ErrorKind::Unsupported, "format ZIP non pris en charge"},
      {ErrorKind::Encrypted, "fichier chiffré dans l'archive"},
      {ErrorKind::Corrupt, "données de l'archive endommagées"},
      {ErrorKind::TooLarge, "fichier trop volumineux dans l'archive"},
      {ErrorKind::Sink, "extraction interrompue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each error carries an English detail that is absent from the expected text: the French
    // depends on the kind alone.
    EXPECT_EQ(error_texts::zip_detail({c.kind, "English detail"}), c.text);
  }
  // What the reader says of bytes that are no archive.
  auto opened = platform::zip::Reader::open_memory("not a zip archive at all");
  // Ends the test if the bytes were accepted, since there would be no error to read below.
  ASSERT_FALSE(opened);
  EXPECT_EQ(error_texts::zip_detail(opened.error()), "archive ZIP illisible");
}

// Each message the JSON reader gives, made by the real readers, with its position.
TEST(ErrorTexts, EveryJsonReaderMessage) {
  enum class Reader { Market, Manifest, Whole };  // a market answer, a manifest, any document
  struct Case {
    const char* name;
    // Owned, because some rows build their JSON at run time; the expected text can be a view, as
    // it points at a literal.
    std::string json;
    Reader reader;
    std::string_view text;
  };
  // Used only to find where "interne_ulv" starts. The row then replaces those 11 characters in a
  // second manifest made with the same argument, so both calls must give the same text. If the
  // word left the helper's manifest, find would return npos and replace would throw.
  const std::string manifest = test::manifest_json("notes");
  // Columns count from 1. The cut-short text has 12 characters, so its error is at 13, just past
  // the end; in the trailing text, the x is the 19th character. Of the 200 opening brackets, the
  // 128th is the one reported.
  const Case cases[] = {
      {"syntax", "<html>", Reader::Market, "JSON invalide ligne 1 colonne 1"},
      {"cut short", R"({"success": )", Reader::Market, "JSON incomplet ligne 1 colonne 13"},
      {"empty", "", Reader::Market, "JSON incomplet ligne 1 colonne 1"},
      {"byte-order mark", "\xEF\xBB\xBF{}", Reader::Market,
       "marque d'ordre des octets refusée ligne 1 colonne 1"},
      {"too deep", std::string(200, '[') + std::string(200, ']'), Reader::Whole,
       "imbrication trop profonde ligne 1 colonne 128"},
      {"trailing text", R"({"success": true} x)", Reader::Market,
       "texte en trop après le JSON ligne 1 colonne 19"},
      {"a key twice", R"({"success": true, "success": true})", Reader::Market,
       "champ « success » en double"},
      {"a key missing", R"({"data": null})", Reader::Market, "champ « success » manquant"},
      {"a wrong type", R"({"success": "yes"})", Reader::Market, "valeur d'un type inattendu"},
      {"an unknown variant",
       test::manifest_json("notes").replace(manifest.find("interne_ulv"), 11, "Autre"),
       Reader::Manifest, "valeur « Autre » inconnue"},
      {"a value out of range", test::manifest_json("notes", "1.0.0", R"(, "package_size": -1)"),
       Reader::Manifest, "valeur hors des limites permises"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the switch because each reader returns its own result type; all three
    // branches leave their error here for the shared checks below.
    platform::json::Error error;
    switch (c.reader) {
      case Reader::Market: {
        auto read = velmora::MarketResponse::deserialize(c.json);
        // Leaves the whole test, not just this row: if a reader accepts its text, the later rows
        // do not run.
        ASSERT_FALSE(read);
        error = read.error();
        break;
      }
      case Reader::Manifest: {
        auto read = velmora::ServiceManifest::deserialize(c.json);
        ASSERT_FALSE(read);
        error = read.error();
        break;
      }
      // Nested arrays fit neither a market answer nor a manifest, so the depth limit is tested on
      // the tokenizer itself, with no target type involved.
      case Reader::Whole: {
        auto read = platform::json::tokenize(c.json, platform::json::DepthRule::WholeDocument);
        ASSERT_FALSE(read);
        error = read.error();
        break;
      }
    }
    // The position, when known, is the reader's own.
    const std::string text = error_texts::json_detail(error);
    // Only the beginning is compared, because rows such as the doubled key give no position in
    // their expected text, though one may follow. The English original is shown on failure.
    EXPECT_TRUE(text.starts_with(c.text)) << text << " from " << error.display();
    if (error.line != 0) {
      EXPECT_TRUE(text.ends_with(" ligne " + std::to_string(error.line) + " colonne " +
                                 std::to_string(error.column)))
          << text;
    }
  }
  // The parser's other texts read as a malformed document.
  EXPECT_EQ(error_texts::json_detail({"illegal control character", 2, 5}),
            "JSON invalide ligne 2 colonne 5");
}

TEST(ErrorTexts, HttpReasonsAndTheLogForm) {
  EXPECT_EQ(error_texts::http_reason(404), "Introuvable");
  EXPECT_EQ(error_texts::http_reason(500), "Erreur interne du serveur");
  EXPECT_EQ(error_texts::http_reason(429), "Trop de requêtes");
  // A code without a known reason gets a fixed text rather than an empty one.
  EXPECT_EQ(error_texts::http_reason(599), "statut inconnu");

  EXPECT_EQ(error_texts::with_original("connexion refusée", "Connection refused"),
            "connexion refusée (Connection refused)");
  // With no original there is nothing to add, so no empty parentheses appear.
  EXPECT_EQ(error_texts::with_original("Réponse vide", ""), "Réponse vide");
  // An original identical to the text is not repeated.
  EXPECT_EQ(error_texts::with_original("HTTP 200", "HTTP 200"), "HTTP 200");
}

}  // namespace
}  // namespace central
