// The market client against the real tools/market-server on loopback (its demo packages, and
// its faults for the failure paths), plus the pure parts as tables.
#include "clients/market_client.h"
#include "market_server.h"
#include "service_manager/service_manager.h"
#include "test_support.h"

#include <platform/digest.h>
#include <platform/process.h>
#include <platform/signature.h>
#include <platform/unique_fd.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ui/test_host.h>
#include <ui/ui.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace central::market_client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::MarketServer;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
using namespace std::chrono_literals;

// Runs one client operation to its end on a fresh io_context.
template <typename T>
T run(asio::awaitable<T> operation) {
  // io.run() returns once the operation has nothing left to do, so the references the handler
  // holds to out and failure stay valid. A failure the client reports comes back inside the T; an
  // exception, such as that of a cancelled task, is kept and thrown again here so that the calling
  // test sees it.
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  // On an exception asio passes a default-constructed T next to it, so the value is taken only
  // when e is null.
  asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// These are the files in the market's demo directory, so a test can compare what came over HTTP
// with the bytes on disk.
std::string demo_package(const std::string& name) {
  return read_file(fs::path(MARKET_DEMO_DIR) / name);
}

template <typename T>
std::string error_text(const MarketResult<T>& result) {
  // The success branch keeps error() from being called on a result that holds a value. An expected
  // failure that did not happen then shows up as a plain text mismatch with "(no error)".
  return result ? std::string("(no error)") : result.error().display();
}

// ---------------------------------------------------------------------------------------------
// Pure parts

TEST(MarketUrl, SplitTable) {
  // A row with an error text leaves host, port and path unchecked; the placeholders there (empty,
  // 0, empty) mean nothing.
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string path;
    std::string error;  // display text; empty when the split succeeds
  };
  const std::string bad_port = "Erreur réseau : Port invalide dans URL: ";
  const Case cases[] = {
      {"http://127.0.0.1:8080/api/market/catalog", "127.0.0.1", 8080, "/api/market/catalog", ""},
      {"http://market.local", "market.local", 80, "/", ""},
      {"market.local:81/a/b?q=1#f", "market.local", 81, "/a/b?q=1#f", ""},
      {"http://h:+81/", "h", 81, "/", ""},
      {"http://h:0/", "h", 0, "/", ""},
      {"http://h:0065535", "h", 65535, "/", ""},
      {"http://[::1]:8080/x", "[::1]", 8080, "/x", ""},
      {"", "", 80, "/", ""},
      {"/api/market/catalog", "", 80, "/api/market/catalog", ""},
      {"http://h/x:y", "h", 80, "/x:y", ""},  // a colon after the first "/" is path
      {"http://h:/", "", 0, "", bad_port + "h:"},
      {"http://h:+", "", 0, "", bad_port + "h:+"},
      {"http://h:-", "", 0, "", bad_port + "h:-"},
      {"http://h:-1", "", 0, "", bad_port + "h:-1"},
      {"http://h:++1", "", 0, "", bad_port + "h:++1"},
      {"http://h:65536", "", 0, "", bad_port + "h:65536"},
      {"http://h:99999999999999999999", "", 0, "", bad_port + "h:99999999999999999999"},
      {"http://h:80a/", "", 0, "", bad_port + "h:80a"},
      {"http://[::1]/", "", 0, "", bad_port + "[::1]"},  // its own last colon
      {"HTTP://h/", "", 0, "", bad_port + "HTTP:"},      // the scheme test is case-sensitive
      {"https://h/", "", 0, "", "Erreur réseau : https non pris en charge (client HTTP sans TLS)"},
      {"https://h:443/", "", 0, "",
       "Erreur réseau : https non pris en charge (client HTTP sans TLS)"},
      {"http://https://h/", "", 0, "",
       "Erreur réseau : https non pris en charge (client HTTP sans TLS)"},
      {"http://user:secret@h/", "", 0, "", "Erreur réseau : identifiants interdits dans l'URL"},
      {"http://h/a b", "", 0, "", "Erreur réseau : URL invalide (espace ou caractère de contrôle)"},
      {"http://h/a\r\nX-Evil: 1", "", 0, "",
       "Erreur réseau : URL invalide (espace ou caractère de contrôle)"},
      {"http://h:8080 ", "", 0, "",
       "Erreur réseau : URL invalide (espace ou caractère de contrôle)"},
  };
  for (const Case& c : cases) {
    // PrintToString escapes control characters, so the row with CR and LF in its URL stays
    // readable on one line of the trace.
    SCOPED_TRACE(testing::PrintToString(c.url));
    auto split = split_url(c.url);
    if (!c.error.empty()) {
      // ASSERT rather than EXPECT, because the next lines read error(), which exists only on a
      // failed split.
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error().kind, MarketError::Kind::Network);
      EXPECT_EQ(split.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(split) << split.error().display();
    EXPECT_EQ(*split, (Target{c.host, c.port, c.path}));
  }
}

TEST(MarketUrl, RequestHeadAndPathSegments) {
  // The Host line carries the host without its port, even for 8080. The tests that record requests
  // on the server expect the same bytes.
  EXPECT_EQ(request_head(Target{"127.0.0.1", 8080, "/api/market/catalog"}),
            "GET /api/market/catalog HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // Letters, digits and "-", ".", "_", "~" pass unchanged; other bytes become %XX with upper-case
  // hex. Encoding goes byte by byte, so "é" (C3 A9 in UTF-8) gives two escapes. Since "/" turns
  // into %2F, "../../etc" remains one segment, and an encoded CR or LF cannot end the request
  // line.
  const std::pair<std::string, std::string> segments[] = {
      {"plenvo", "plenvo"},
      {"0.2.0", "0.2.0"},
      {"A-z_0.9~", "A-z_0.9~"},
      {"a/b", "a%2Fb"},
      {"../../etc", "..%2F..%2Fetc"},
      {"x?y#z%", "x%3Fy%23z%25"},
      {"a b\r\n", "a%20b%0D%0A"},
      {"é", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [raw, encoded] : segments) {
    EXPECT_EQ(encode_path_segment(raw), encoded) << raw;
  }
}

TEST(MarketUrl, BaseUrlFromTheEnvironment) {
  {
    // nullopt stands for a variable that is absent. That differs from the empty value in the table
    // below, which is kept as an empty base URL and does not lead to the default.
    ScopedEnv unset("VELMORA_ORIGIN_URL", std::nullopt);
    EXPECT_EQ(base_url_from_env(), "http://127.0.0.1:8080");
  }
  const std::pair<std::string, std::string> cases[] = {
      {"http://market.local:9000", "http://market.local:9000"},
      {"", ""},                                   // set but empty: an empty base URL
      {"http://h\xff", "http://127.0.0.1:8080"},  // not UTF-8: the default
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("VELMORA_ORIGIN_URL", value);
    EXPECT_EQ(base_url_from_env(), expected) << value;
  }
}

TEST(MarketResponseSplit, Table) {
  struct Case {
    const char* name;
    std::string raw;
    std::string body;   // expected body when `error` is empty
    std::string error;  // display text
  };
  const std::string no_separator =
      "Erreur de parsing : Réponse HTTP invalide (séparateur header/body manquant)";
  // The head ends at the first CRLF CRLF, and the response passes when "200" occurs anywhere in
  // its first line, which a lone LF ends too. In the error text a French phrase chosen by the code
  // replaces the server's own words, so "500 Oops" reads "500 Erreur interne du serveur". The last
  // row gives its lengths because the literal contains a NUL: 15 bytes of status line, 4 of
  // separator and 6 of body make 25.
  const Case cases[] = {
      {"status, one header, three bytes", "HTTP/1.1 200 OK\r\nContent-Type: x\r\n\r\nabc", "abc",
       ""},
      {"same without the blank line", "HTTP/1.1 200 OK\r\nContent-Type: x\r\nabc", "",
       no_separator},
      {"empty buffer", "", "", no_separator},
      {"three bytes", "\r\n\r", "", no_separator},
      {"empty head: no status test", "\r\n\r\nbody", "body", ""},
      {"empty body", "HTTP/1.0 200\r\n\r\n", "", ""},
      {"404", "HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\ngone", "",
       "Erreur serveur : HTTP HTTP/1.1 404 Introuvable"},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", "",
       "Erreur serveur : HTTP HTTP/1.1 204 Pas de contenu"},
      {"200 anywhere in the line", "HTTP/1.1 302 Found 200\r\n\r\nx", "x", ""},
      {"200 only on the second line", "HTTP/1.1 500 Oops\r\nX: 200\r\n\r\n", "",
       "Erreur serveur : HTTP HTTP/1.1 500 Erreur interne du serveur"},
      {"line ended by LF alone", "HTTP/1.1 503 Busy\nX: 200\r\n\r\n", "",
       "Erreur serveur : HTTP HTTP/1.1 503 Service indisponible"},
      {"invalid UTF-8 in the head", "HTTP/1.1 404 \xff\r\n\r\n", "",
       "Erreur serveur : HTTP HTTP/1.1 404 Introuvable"},
      {"Content-Length is not read", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nabc", "abc", ""},
      {"chunked framing stays in the body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "3\r\nabc\r\n0\r\n\r\n", ""},
      {"binary body kept as it is", std::string("HTTP/1.1 200 OK\r\n\r\n\0\xff\r\n\r\n", 25),
       std::string("\0\xff\r\n\r\n", 6), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client's own form, which takes the body out of the read buffer, splits the same way.
    for (auto body : {parse_response(c.raw), take_body(c.raw)}) {
      if (c.error.empty()) {
        // The body is read only after this assertion, so a wrongly refused response ends the test
        // with its error text instead of reading a missing value.
        ASSERT_TRUE(body) << body.error().display();
        EXPECT_EQ(*body, c.body);
      } else {
        EXPECT_EQ(error_text(body), c.error);
      }
    }
  }
}

TEST(MarketPackageCheck, Table) {
  const std::string bytes = "package bytes";
  const std::string digest = platform::sha256_hex(bytes);
  // Both key pairs are made afresh for this run. The publisher's public key goes into the trusted
  // list below and the stranger's does not, so the two differ in trust alone.
  auto publisher = platform::ed25519::SigningKey::generate();
  auto stranger = platform::ed25519::SigningKey::generate();
  ASSERT_TRUE(publisher && stranger);
  enum class Signed { Publisher, Stranger, None, Garbled };
  // Builds a catalogue entry whose signature is valid unless the row asks otherwise, so that each
  // refused row has a single reason to fail.
  auto entry = [&](std::string id, std::string version, std::optional<std::string> checksum,
                   Signed by = Signed::Publisher) {
    velmora::MarketEntry e;
    e.manifest.id = std::move(id);
    e.manifest.version = std::move(version);
    e.manifest.checksum = std::move(checksum);
    // The signature covers the checksum's text, not the package bytes; the bytes are tied to it
    // only through their digest. An entry without a checksum signs the empty text, which goes
    // unnoticed because the missing checksum is reported first.
    const std::string text = e.manifest.checksum.value_or("");
    switch (by) {
      case Signed::Publisher:
        e.signature = publisher->sign_base64(text);
        break;
      case Signed::Stranger:
        e.signature = stranger->sign_base64(text);
        break;
      case Signed::Garbled:
        e.signature = "not base64!";
        break;
      // Signed::None ends up here and leaves the signature as the entry was created, which the
      // check reports as absent.
      default:
        break;
    }
    return e;
  };
  velmora::MarketCatalog catalog;
  // "d 1.0" is listed twice on purpose: here with the digest of other bytes, and in the community
  // list with the right one. If the lookup went on to the second entry, the package would be
  // accepted and the row for "d" would fail.
  catalog.official = {entry("a", "1.0", digest), entry("b", "1.0", std::nullopt),
                      entry("d", "1.0", platform::sha256_hex("other")), entry("u", "1.0", [&] {
                        // The upper-case digest is also what gets signed, so the signature is good
                        // and the comparison of spellings is the one thing that can refuse "u".
                        std::string upper = digest;
                        for (char& c : upper) c = static_cast<char>(std::toupper(c));
                        return upper;
                      }())};
  catalog.community = {
      entry("c", "2.0", digest), entry("d", "1.0", digest), entry("n", "1.0", digest, Signed::None),
      entry("s", "1.0", digest, Signed::Stranger), entry("g", "1.0", digest, Signed::Garbled)};
  // The signature of another checksum text: a changed checksum under a kept signature.
  velmora::MarketEntry moved = entry("m", "1.0", platform::sha256_hex("other"));
  // Set after signing: the checksum now matches the package bytes, so the comparison of digests
  // passes and the refusal has to come from the signature.
  moved.manifest.checksum = digest;
  catalog.community.push_back(moved);
  struct Case {
    std::string id, version, error;  // empty error: accepted
  };
  const Case cases[] = {
      {"a", "1.0", ""},
      {"c", "2.0", ""},  // found in the community list
      {"a", "1.1", "Paquet non vérifié : a 1.1 absent du catalogue"},
      {"A", "1.0", "Paquet non vérifié : A 1.0 absent du catalogue"},
      {"b", "1.0", "Paquet non vérifié : aucune somme de contrôle pour b 1.0"},
      // The first entry for an id and version decides, the official list first.
      {"d", "1.0", "Paquet non vérifié : somme de contrôle différente pour d 1.0"},
      // The text form is lower-case hex; another spelling is another checksum.
      {"u", "1.0", "Paquet non vérifié : somme de contrôle différente pour u 1.0"},
      {"n", "1.0", "Paquet non vérifié : signature absente"},
      {"s", "1.0", "Paquet non vérifié : signature invalide"},
      {"g", "1.0", "Paquet non vérifié : signature invalide"},
      {"m", "1.0", "Paquet non vérifié : signature invalide"},
  };
  // With the publisher alone in this list, "s" is refused although its signature is well formed.
  // The same entry is accepted further down, once the stranger's key is listed as well.
  const std::vector<platform::ed25519::PublicKey> trusted{publisher->public_key()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.version);
    auto checked = check_package(catalog, c.id, c.version, bytes, trusted);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().display(), c.error);
    }
  }
  // One more space changes the digest, so an entry that was accepted a moment ago no longer fits
  // the bytes.
  EXPECT_FALSE(check_package(catalog, "a", "1.0", bytes + " ", trusted));
  // Any one of the trusted keys will do; none trusted, nothing passes.
  const std::vector<platform::ed25519::PublicKey> both{stranger->public_key(),
                                                       publisher->public_key()};
  EXPECT_TRUE(check_package(catalog, "s", "1.0", bytes, both));
  EXPECT_TRUE(check_package(catalog, "a", "1.0", bytes, both));
  EXPECT_FALSE(check_package(catalog, "a", "1.0", bytes, {}));
  // Without keys named, the build's are used: a key made here is not among them.
  EXPECT_FALSE(check_package(catalog, "a", "1.0", bytes));
}

// ---------------------------------------------------------------------------------------------
// Against the market server

TEST(MarketClientServer, CatalogueListsTheDemoPackagesWithTheirRealChecksums) {
  MarketServer server;
  auto catalog = run(MarketClient(server.base_url()).fetch_catalog());
  ASSERT_TRUE(catalog) << catalog.error().display();
  // Turns a list into "id version" texts in the order received, so the comparisons check the order
  // as well as the content: ids ascend, and the newer plenvo 0.2.0 stands before 0.1.0.
  auto listed = [](const std::vector<velmora::MarketEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.manifest.id + " " + e.manifest.version);
    return out;
  };
  EXPECT_EQ(listed(catalog->official),
            (std::vector<std::string>{"dunmere 0.1.0", "lumaro 0.1.0", "plenvo 0.2.0",
                                      "plenvo 0.1.0", "quillfen 0.1.0", "ruvelle 0.1.0",
                                      "skarrow 0.1.0", "steward_of_the_hall 0.1.0", "tavrel 0.1.0",
                                      "tessarin 0.1.0", "velmorawatch 0.1.0"}));
  EXPECT_EQ(listed(catalog->community), std::vector<std::string>{"carnet 0.1.0"});
  for (const auto* list : {&catalog->official, &catalog->community}) {
    for (const auto& e : *list) {
      SCOPED_TRACE(e.manifest.id + " " + e.manifest.version);
      // The demo files are named id-version.vsp, for example plenvo-0.2.0.vsp, so the listed id
      // and version lead to the file whose digest and size the entry must match.
      std::string bytes = demo_package(e.manifest.id + "-" + e.manifest.version + ".vsp");
      EXPECT_EQ(e.manifest.checksum, platform::sha256_hex(bytes));
      EXPECT_EQ(e.manifest.package_size, bytes.size());
      EXPECT_TRUE(e.downloadable);
      // Signed with the demo market's key, which the build trusts by default.
      auto checked = check_package(*catalog, e.manifest.id, e.manifest.version, bytes);
      EXPECT_TRUE(checked) << checked.error().display();
    }
  }
  EXPECT_EQ(catalog->community[0].manifest.source, velmora::ServiceSource::Tiers);

  // With --newest-only an id keeps its highest version: plenvo 0.1.0 drops out and the official
  // list goes from eleven entries to ten.
  MarketServer newest({"--newest-only"});
  auto newest_catalog = run(MarketClient(newest.base_url()).fetch_catalog());
  ASSERT_TRUE(newest_catalog) << newest_catalog.error().display();
  EXPECT_EQ(
      listed(newest_catalog->official),
      (std::vector<std::string>{"dunmere 0.1.0", "lumaro 0.1.0", "plenvo 0.2.0", "quillfen 0.1.0",
                                "ruvelle 0.1.0", "skarrow 0.1.0", "steward_of_the_hall 0.1.0",
                                "tavrel 0.1.0", "tessarin 0.1.0", "velmorawatch 0.1.0"}));
}

TEST(MarketClientServer, PackagesWithoutAValidManifestAreNotListed) {
  TempDir dir;
  // This file and the next hold the same bytes under two names. One dunmere entry may be listed,
  // and the server must say in its output which file it skipped.
  write_file(dir.path() / "a-dunmere.vsp", demo_package("dunmere-0.1.0.vsp"));
  write_file(dir.path() / "b-same-again.vsp", demo_package("dunmere-0.1.0.vsp"));
  write_file(dir.path() / "c-not-a-zip.vsp", "not a zip archive");
  write_file(dir.path() / "d-carnet.zip", demo_package("carnet-0.1.0.vsp"));  // not .vsp
  MarketServer server({"--packages", dir.path().string()});
  auto catalog = run(MarketClient(server.base_url()).fetch_catalog());
  ASSERT_TRUE(catalog) << catalog.error().display();
  ASSERT_EQ(catalog->official.size(), 1u);
  EXPECT_EQ(catalog->official[0].manifest.id, "dunmere");
  // carnet is the demo package that belongs to the community list, so an empty list here shows
  // that the .zip file was passed over although its content is a sound package.
  EXPECT_TRUE(catalog->community.empty());
  EXPECT_NE(server.output().find("b-same-again.vsp: dunmere 0.1.0 already loaded, skipped"),
            std::string::npos);
  EXPECT_NE(server.output().find("c-not-a-zip.vsp: zip: "), std::string::npos);
}

TEST(MarketClientServer, DownloadVerifyInstallAndSeeTheUpdate) {
  test::LocalAppData local;
  MarketServer server;
  MarketClient client(server.base_url());
  // The older version is fetched on purpose: with 0.1.0 installed, the catalogue's 0.2.0 has to
  // appear as an update at the end.
  auto bytes = run(client.download_package("plenvo", "0.1.0"));
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_EQ(*bytes, demo_package("plenvo-0.1.0.vsp"));
  // The download does not check its bytes against the catalogue. verify_package is a separate step
  // that fetches the catalogue itself, and it belongs before install_package.
  auto verified = run(client.verify_package("plenvo", "0.1.0", *bytes));
  ASSERT_TRUE(verified) << verified.error().display();

  service_manager::ServiceManager manager;
  auto installed = manager.install_package(*bytes);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, "plenvo");

  auto catalog = run(client.fetch_catalog());
  ASSERT_TRUE(catalog) << catalog.error().display();
  // Every listed version is passed on, with plenvo in it twice and many services that are not
  // installed. The expected answer is still a single update, from 0.1.0 to 0.2.0.
  std::vector<service_manager::CatalogueVersion> pairs;
  for (const auto* list : {&catalog->official, &catalog->community}) {
    for (const auto& e : *list) pairs.emplace_back(e.manifest.id, e.manifest.version);
  }
  EXPECT_EQ(manager.check_updates(pairs),
            (std::vector<service_manager::ServiceUpdate>{{"plenvo", "0.1.0", "0.2.0"}}));
}

TEST(MarketClientServer, TheServerSeesExactlyTheRequestHead) {
  TempDir dir;
  fs::path record = dir.path() / "requests.txt";
  MarketServer recorded({"--record", record.string()});
  ASSERT_TRUE(run(MarketClient(recorded.base_url()).fetch_catalog()));
  // The client appends its API path to the base URL as text, so a base with a query leaves that
  // path behind "?x=1". In the id the space and the slash are escaped and the dots are not; in the
  // version "+" becomes %2B and the Greek letter its two UTF-8 bytes, CE B2.
  auto missing = run(MarketClient(recorded.base_url() + "/mirror?x=1")
                         .download_package("my id/..", "1.0+\xCE\xB2"));
  EXPECT_EQ(error_text(missing), "Erreur serveur : HTTP HTTP/1.1 404 Introuvable");
  EXPECT_EQ(read_file(record),
            "GET /api/market/catalog HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
            "GET /mirror?x=1/api/market/package/my%20id%2F../1.0%2B%CE%B2 HTTP/1.1\r\n"
            "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// market-server --listen-fd serves only a listening TCP socket it was given, and never binds one
// of its own in its place.
TEST(MarketServerTool, ListenFdTakesOnlyAListeningTcpSocket) {
  struct Case {
    const char* name;
    // A function rather than a ready descriptor, so that each one is opened just before its own
    // server starts and closed at the end of that turn of the loop.
    std::function<platform::UniqueFd()> make;  // what the server gets as descriptor 3
    const char* number;
    int exit_code;
    const char* error;
  };
  auto tcp_socket = [](bool listening) {
    // SOCK_CLOEXEC keeps the socket from leaking into the child by inheritance; the server is
    // meant to get it through pass_fd alone.
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // on a port the kernel picks
    // Without listening the socket is returned neither bound nor listening. If bind or listen
    // fails, an invalid descriptor comes back instead of a half-prepared socket.
    if (listening &&
        (::bind(fd.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
         ::listen(fd.get(), 4) != 0)) {
      return platform::UniqueFd();
    }
    return fd;
  };
  auto pipe_end = [] {
    int ends[2];
    // Index 0 is the read end, which is returned; the write end is closed at once.
    if (::pipe2(ends, O_CLOEXEC) != 0) return platform::UniqueFd();
    ::close(ends[1]);
    return platform::UniqueFd(ends[0]);
  };
  // Two expected texts stop after "3: " because just the beginning is compared, leaving the reason
  // that follows open. The last row passes a good listening socket but names descriptor 2: the
  // number itself is refused, with exit code 2 for wrong usage instead of 1.
  const Case cases[] = {
      {"a pipe", pipe_end, "3", 1, "market-server: --listen-fd 3: "},
      {"a socket that does not listen", [&] { return tcp_socket(false); }, "3", 1,
       "market-server: --listen-fd 3: not a listening TCP socket"},
      {"nothing open there", [] { return platform::UniqueFd(); }, "3", 1,
       "market-server: --listen-fd 3: "},
      {"a standard stream", [&] { return tcp_socket(true); }, "2", 2,
       "market-server: --listen-fd: expected a descriptor number above 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::UniqueFd given = c.make();
    platform::process::SpawnOptions options{MARKET_SERVER_PATH, {"--listen-fd", c.number}};
    // For the row with nothing open, pass_fd stays unset, so the child is told to use a descriptor
    // it was never given.
    if (given.valid()) options.pass_fd = given.get();
    auto ran = platform::process::run_capture(options);
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(ran->exit_code, c.exit_code) << ran->err;
    EXPECT_TRUE(ran->err.starts_with(c.error)) << ran->err;
    // The server must not fall back to a socket of its own, which it would announce with this
    // text.
    EXPECT_EQ(ran->out.find("listening on"), std::string::npos) << ran->out;
  }

  // A listening socket is served as it is: the address it was bound to.
  platform::UniqueFd listener = tcp_socket(true);
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // The kernel chose the port when the socket was bound to port 0, so it has to be read back
  // before the client can be given an address.
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
  // The --listen address is a decoy: the descriptor must win over it, and the client below
  // connects to the descriptor's port.
  platform::process::SpawnOptions options{MARKET_SERVER_PATH,
                                          {"--listen-fd", "3", "--listen", "127.0.0.1:1"}};
  options.pass_fd = listener.get();
  auto server = platform::process::spawn(options);
  ASSERT_TRUE(server.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
  // There is no need to wait for the server to start. The socket already listens, so the kernel
  // queues the connection until the server accepts it.
  EXPECT_TRUE(run(MarketClient(base).fetch_catalog()));
  server->kill();
}

// While the gate is closed no request leaves, whatever listens at the address: every operation
// fails at once with the gate's text; once it opens, they reach the server again.
TEST(MarketClientServer, AClosedGateSendsNothing) {
  TempDir dir;
  fs::path record = dir.path() / "requests.txt";
  MarketServer recorded({"--record", record.string()});
  // The gate is shared: the limits hold one pointer and the test keeps another, so closing and
  // opening it here takes effect on a client that already exists.
  auto gate = std::make_shared<Gate>();
  Limits limits;
  limits.gate = gate;
  const MarketClient client(recorded.base_url(), limits);
  const std::string why = "le marché de Velmora Central ne démarre pas. Relancez-le.";
  gate->close(why);
  EXPECT_EQ(error_text(run(client.fetch_catalog())), "Erreur réseau : " + why);
  EXPECT_EQ(error_text(run(client.download_package("plenvo", "0.1.0"))), "Erreur réseau : " + why);
  auto verified = run(client.verify_package("plenvo", "0.1.0", "bytes"));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().display(), "Erreur réseau : " + why);
  // The server writes this file when a request arrives, so its absence shows that none of the
  // three operations got through.
  EXPECT_FALSE(fs::exists(record)) << read_file(record);

  gate->open();
  EXPECT_TRUE(run(client.fetch_catalog()));
  // Exactly one request head: the operations refused earlier were dropped, not held back and sent
  // when the gate opened.
  EXPECT_EQ(read_file(record),
            "GET /api/market/catalog HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST(MarketClientServer, CatalogueAnswersThatAreNotACatalogue) {
  TempDir dir;
  fs::path body = dir.path() / "catalog.json";
  // The file exists before the server starts and is rewritten for each case. One server can serve
  // all the rows because it answers with the file's current content.
  write_file(body, "");
  MarketServer server({"--catalog-body", body.string()});
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // display text, or its beginning when it ends with "…"
  };
  // A false "success" gives a server error, with empty text when "error" is null or absent, while
  // a missing "success" is a parsing error. The UTF-8 row counts bytes from 0: 29 bytes come
  // before C3, which opens a two-byte sequence that 28 cannot continue, so the offset reported is
  // 29.
  const Case cases[] = {
      {"success false, error null", R"({"success": false, "error": null, "data": null})",
       "Erreur serveur : "},
      {"success false, no error", R"({"success": false})", "Erreur serveur : "},
      {"success false with a text", R"({"success": false, "error": "maintenance"})",
       "Erreur serveur : maintenance"},
      {"success true, data null", R"({"success": true, "data": null})",
       "Erreur serveur : Réponse vide"},
      {"success true, no data", R"({"success": true})", "Erreur serveur : Réponse vide"},
      {"not JSON", "<html>", "Erreur de parsing : JSON invalide ligne 1 colonne 1"},
      {"not a MarketResponse", R"({"data": null})",
       "Erreur de parsing : champ « success » manquant"},
      {"not UTF-8", "{\"success\": false, \"error\": \"\xC3\x28\"}",
       "Erreur de parsing : UTF-8 invalide à l'octet 29"},
  };
  MarketClient client(server.base_url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(body, c.body);
    std::string got = error_text(run(client.fetch_catalog()));
    std::string want = c.error;
    if (want.ends_with("…")) {
      want.resize(want.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(want)) << got;
      EXPECT_GT(got.size(), want.size()) << "the reader's text is missing";
    } else {
      EXPECT_EQ(got, want);
    }
  }
}

TEST(MarketClientServer, StatusOtherThan200) {
  // The reason phrase given here does not reach the user: both operations report the French phrase
  // for 503.
  MarketServer server({"--status", "503 Service Unavailable"});
  MarketClient client(server.base_url());
  EXPECT_EQ(error_text(run(client.fetch_catalog())),
            "Erreur serveur : HTTP HTTP/1.1 503 Service indisponible");
  EXPECT_EQ(error_text(run(client.download_package("plenvo", "0.2.0"))),
            "Erreur serveur : HTTP HTTP/1.1 503 Service indisponible");
}

TEST(MarketClientServer, ChunkedBodyIsNotDecoded) {
  MarketServer chunked({"--chunked"});
  MarketClient client(chunked.base_url());
  // The chunk size line comes before the JSON, so the catalogue fails to parse. The check stops at
  // the prefix because the rest depends on that size.
  std::string catalog_error = error_text(run(client.fetch_catalog()));
  EXPECT_TRUE(catalog_error.starts_with("Erreur de parsing : ")) << catalog_error;

  // A package is opaque bytes to the download, so the chunk framing goes unnoticed here and the
  // call succeeds with content that differs from the file.
  auto bytes = run(client.download_package("plenvo", "0.2.0"));
  ASSERT_TRUE(bytes) << bytes.error().display();
  EXPECT_NE(*bytes, demo_package("plenvo-0.2.0.vsp"));
  // The first line is the chunk size in hex, which shows that the difference is the framing
  // itself.
  EXPECT_TRUE(std::regex_search(*bytes, std::regex("^[0-9a-fA-F]+\r\n"))) << bytes->substr(0, 20);
  // Such bytes never pass the check against a sound catalogue.
  MarketServer sound;
  auto verified = run(MarketClient(sound.base_url()).verify_package("plenvo", "0.2.0", *bytes));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().display(),
            "Paquet non vérifié : somme de contrôle différente pour plenvo 0.2.0");
}

TEST(MarketClientServer, PackageCheckFailures) {
  // These are the true bytes of 0.2.0, so each refusal comes from the server's fault and not from
  // the package. The 0.1.0 row can use them too: the lookup fails before any digest is compared.
  const std::string bytes = demo_package("plenvo-0.2.0.vsp");
  struct Case {
    std::vector<std::string> args;
    std::string version;
    std::string error;
  };
  const Case cases[] = {
      {{"--checksum", "wrong"},
       "0.2.0",
       "Paquet non vérifié : somme de contrôle différente pour plenvo 0.2.0"},
      {{"--checksum", "missing"},
       "0.2.0",
       "Paquet non vérifié : aucune somme de contrôle pour plenvo 0.2.0"},
      {{"--unsigned"}, "0.2.0", "Paquet non vérifié : signature absente"},
      {{"--wrong-key"}, "0.2.0", "Paquet non vérifié : signature invalide"},
      // The listed checksum no longer is the signed one.
      {{"--checksum", "tampered"}, "0.2.0", "Paquet non vérifié : signature invalide"},
      // The server still serves 0.1.0, but its catalogue no longer lists it.
      {{"--newest-only"}, "0.1.0", "Paquet non vérifié : plenvo 0.1.0 absent du catalogue"},
      {{"--status", "500 Internal Server Error"},
       "0.2.0",
       "Erreur serveur : HTTP HTTP/1.1 500 Erreur interne du serveur"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The faults are start-up arguments, so each case needs a server of its own.
    MarketServer server(c.args);
    auto verified = run(MarketClient(server.base_url()).verify_package("plenvo", c.version, bytes));
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().display(), c.error);
  }
}

// A loopback port with nothing listening on it any more.
std::string closed_port_address() {
  asio::io_context io;
  // Port 0 lets the kernel pick a free port. The acceptor closes when the function returns, after
  // the text has been built, and connections to that port are then refused.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

TEST(MarketClientNetwork, ConnectionFailures) {
  std::string refused = closed_port_address();
  // The message names the address as host:port, so it can be compared whole with the text the
  // helper returned.
  EXPECT_EQ(error_text(run(MarketClient("http://" + refused).fetch_catalog())),
            "Erreur réseau : Connexion à " + refused + " impossible : connexion refusée");
  // The logs keep the system's own text after the French one.
  auto refusal = run(MarketClient("http://" + refused).fetch_catalog());
  ASSERT_FALSE(refusal);
  EXPECT_EQ(refusal.error().log_text(), "Erreur réseau : Connexion à " + refused +
                                            " impossible : connexion refusée (Connection refused)");
  // An empty base URL names no host: nothing is connected to, not even the loopback address.
  EXPECT_EQ(error_text(run(MarketClient("").download_package("a", "1"))),
            "Erreur réseau : Connexion à :80 impossible : hôte introuvable");
  EXPECT_EQ(error_text(run(MarketClient("https://127.0.0.1:1").fetch_catalog())),
            "Erreur réseau : https non pris en charge (client HTTP sans TLS)");
}

TEST(MarketClientNetwork, ConnectTimeOut) {
  // A listener that never accepts, with its queue full: further connection attempts get no
  // answer at all.
  asio::io_context io;
  // Opened step by step because the constructor that takes an endpoint also starts listening, with
  // the default backlog, and the queue would then not fill.
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(asio::ip::tcp::v4());
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(0);
  std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  // With a backlog of 0 the queue holds one connection.
  asio::ip::tcp::socket queued(io);
  // The kernel completes this connection without an accept(), which takes the one place in the
  // queue. The socket must stay open until the client has given up.
  queued.connect(acceptor.local_endpoint());
  Limits limits;
  // The message counts in whole seconds, so a limit of 300 ms is shown as "1 s". The read time-out
  // further down reads the same way.
  limits.connect = 300ms;
  auto catalog = run(MarketClient("http://" + address, limits).fetch_catalog());
  EXPECT_EQ(error_text(catalog),
            "Erreur réseau : Connexion à " + address + " impossible : délai dépassé (1 s)");
}

TEST(MarketClientServer, StalledAnswerEndsInTheReadTimeOut) {
  MarketServer server({"--stall-after", "10"});
  // Only the read waits less than usual: the watchdog must wake for a deadline nearer than the
  // connect and send ones it slept towards.
  Limits limits;
  limits.connect = 60s;
  limits.send = 60s;
  limits.read_idle = 300ms;
  // The bound of 30 s lies between the 300 ms read limit and the 60 s of the other two: a watchdog
  // that slept on towards those would miss it.
  auto started = std::chrono::steady_clock::now();
  auto bytes = run(MarketClient(server.base_url(), limits).download_package("plenvo", "0.2.0"));
  EXPECT_EQ(error_text(bytes), "Erreur réseau : Lecture réponse : délai dépassé (1 s)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // The time-out must also close the connection. The server's own output is the evidence, since
  // the error text alone would not show it.
  EXPECT_TRUE(server.wait_for_output("stalled answer closed by the client"));
}

TEST(MarketClientServer, AnswersLargerThanTheCapsAreRefused) {
  MarketServer endless({"--endless"});
  // The default cap for a catalogue is 8 * 1024 * 1024 = 8388608 bytes. Against an answer without
  // end, the cap is what stops the read.
  EXPECT_EQ(error_text(run(MarketClient(endless.base_url()).fetch_catalog())),
            "Erreur réseau : Lecture réponse : réponse trop volumineuse (plus de 8388608 octets)");

  MarketServer server;
  Limits small;
  // 64 * 1024 is the 65536 in the expected message. The package cap is set apart from the
  // catalogue's, which keeps its default here.
  small.max_package_response = 64 * 1024;  // below the size of a demo package
  EXPECT_EQ(
      error_text(run(MarketClient(server.base_url(), small).download_package("plenvo", "0.2.0"))),
      "Erreur réseau : Lecture réponse : réponse trop volumineuse (plus de 65536 octets)");
}

// The awaiting task is cancelled, as the UI layer does when a component leaves the page.
TEST(MarketClientServer, CancelledTaskAbandonsItsConnection) {
  TempDir dir;
  fs::path record = dir.path() / "requests.txt";
  MarketServer recorded({"--stall-after", "10", "--record", record.string()});
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool completed = false;
  // The client is a temporary that is gone before io.run() starts, unlike in the calls through
  // run(), where it lives until the result is back. The operation therefore has to own the address
  // and limits it works with.
  asio::co_spawn(
      io, MarketClient(recorded.base_url()).fetch_catalog(),
      asio::bind_cancellation_slot(cancel.slot(),
                                   [&](std::exception_ptr e, MarketResult<velmora::MarketCatalog>) {
                                     completed = true;
                                     failure = e;
                                   }));
  // Cancel once the server holds the request.
  asio::steady_timer poll(io);
  // Polls the record file every 5 ms on the same io_context as the request. The first call, made
  // before io.run(), finds nothing and arms the timer. After the signal no timer is set again, so
  // io.run() can end once the cancelled task has finished. The function refers to itself, so it
  // must outlive the loop.
  std::function<void()> wait_for_request = [&] {
    if (fs::exists(record) && !read_file(record).empty()) {
      cancel.emit(asio::cancellation_type::terminal);
      return;
    }
    poll.expires_after(5ms);
    poll.async_wait([&](boost::system::error_code) { wait_for_request(); });
  };
  wait_for_request();
  auto started = std::chrono::steady_clock::now();
  io.run();
  ASSERT_TRUE(completed);
  // Finishing before the read time-out shows that the signal ended the wait and not the client's
  // own watchdog.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kReadIdleTimeout);
  // Cancellation arrives as an exception, operation_aborted, and not as a MarketError in the
  // result, so callers cannot mistake it for a network failure.
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  } catch (...) {
    ADD_FAILURE() << "not an aborted operation";
  }
  EXPECT_TRUE(recorded.wait_for_output("stalled answer closed by the client"));
}

// --- In a task of the UI layer, as the hub's market tasks run.

boost::asio::awaitable<void> fetch_into(ui::Signal<std::string> out, std::string base_url) {
  auto catalog = co_await MarketClient(base_url).fetch_catalog();
  // Either branch writes a text that is not empty, so an empty signal means the task never got
  // this far. Both UI tests rely on that.
  out.set(catalog ? "catalogue" : catalog.error().display());
}

struct FetcherProps {
  ui::Signal<std::string> out;
  std::string base_url;
  bool operator==(const FetcherProps&) const = default;
};
ui::Element Fetcher(ui::Scope& cx, const FetcherProps& p) {
  // The hook's value is not used; its callback is there to start the task. Spawning through the
  // component's scope ties the request to the component, so it ends when the component goes.
  cx.use_hook([&] {
    cx.spawn(fetch_into(p.out, p.base_url));
    return 0;
  });
  return ui::p({}, {"chargement"});
}
struct PageProps {
  ui::Signal<bool> shown;
  FetcherProps fetcher;
  bool operator==(const PageProps&) const = default;
};
ui::Element Page(ui::Scope&, const PageProps& p) {
  // Setting shown to false makes this return nothing, which takes Fetcher off the page together
  // with its task.
  return p.shown.read() ? ui::component(Fetcher, p.fetcher) : ui::none();
}

// Runs the host's ready work until `done` holds (the I/O is real, so it takes polling).
template <typename F>
bool pump_until(ui::TestHost& host, F done) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    host.run_until_idle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The short sleep gives the server process and the sockets time to move on without a busy
    // loop.
    std::this_thread::sleep_for(2ms);
  }
}

TEST(MarketClientUiTask, FetchesOnTheUiThread) {
  MarketServer server;
  ui::Signal<bool> shown(true);
  ui::Signal<std::string> out;
  ui::TestHost host(ui::component(Page, PageProps{shown, {out, server.base_url()}}));
  // The first text written ends the wait, an error's as well as the success word, so a failed
  // fetch shows its message in the next check instead of running into the deadline.
  ASSERT_TRUE(pump_until(host, [&] { return !out.peek().empty(); }));
  EXPECT_EQ(out.peek(), "catalogue");
}

TEST(MarketClientUiTask, ComponentLeavingThePageAbandonsTheRequest) {
  TempDir dir;
  fs::path record = dir.path() / "requests.txt";
  MarketServer server({"--stall-after", "10", "--record", record.string()});
  ui::Signal<bool> shown(true);
  ui::Signal<std::string> out;
  ui::TestHost host(ui::component(Page, PageProps{shown, {out, server.base_url()}}));
  // Waits until the server has recorded the request, so that the component is removed while the
  // answer is pending. --stall-after keeps that answer from completing first.
  ASSERT_TRUE(pump_until(host, [&] { return fs::exists(record) && !read_file(record).empty(); }));
  shown.set(false);
  host.run_until_idle();
  // The connection is closed now, not after the read time-out.
  EXPECT_TRUE(pump_until(host, [&] {
    return server.output().find("stalled answer closed by the client") != std::string::npos;
  }));
  // One more round lets late work of the removed component run, so that a write to the signal
  // would be caught by the last check.
  host.run_until_idle();
  EXPECT_EQ(out.peek(), "");
}

}  // namespace
}  // namespace central::market_client
