// The demo market (tools/market-server with the packages built beside it) against the hub's own
// built-in list: every service "Découvrir" offers to install is published, as the list shows
// it, signed with the key the hub trusts.
#include <gtest/gtest.h>
#include <velmora/manifest.h>
#include <velmora/market.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "clients/market_client.h"
#include "market_server.h"
#include "state.h"

namespace central::test {
namespace {

namespace asio = boost::asio;
using market_client::check_package;
using market_client::MarketClient;
using market_client::MarketResult;

// The built-in list's type numbers as manifest texts.
std::string_view type_name(std::uint8_t number) {
  switch (number) {
    case 1:
      return "interne_ulv";
    case 2:
      return "surface_web";
    case 3:
      return "inter_ulv";
    default:
      return "?";
  }
}

TEST(DemoMarket, PublishesEveryBuiltInServiceAsTheListShowsIt) {
  MarketServer server;
  asio::io_context io;
  std::optional<MarketResult<velmora::MarketCatalog>> fetched;
  asio::co_spawn(io, MarketClient(server.base_url()).fetch_catalog(),
                 [&](std::exception_ptr, MarketResult<velmora::MarketCatalog> r) {
                   fetched.emplace(std::move(r));
                 });
  io.run();
  ASSERT_TRUE(fetched && *fetched) << (fetched ? fetched->error().display() : "no answer");
  const velmora::MarketCatalog& catalog = **fetched;

  for (const BuiltinService& row : kBuiltinServices) {
    SCOPED_TRACE(std::string(row.id));
    // What "Installer" asks for: the built-in row's id at version 0.1.0.
    auto it = std::find_if(catalog.official.begin(), catalog.official.end(), [&](const auto& e) {
      return e.manifest.id == row.id && e.manifest.version == "0.1.0";
    });
    ASSERT_NE(it, catalog.official.end()) << "not in the official list";
    const velmora::ServiceManifest& m = it->manifest;
    EXPECT_EQ(m.name, row.name);
    EXPECT_EQ(m.icon, row.icon);
    EXPECT_EQ(m.description, row.description);
    EXPECT_EQ(velmora::to_text(m.service_type), type_name(row.service_type));
    EXPECT_EQ(m.source, velmora::ServiceSource::Officiel);
    EXPECT_TRUE(it->downloadable);

    auto package = [&] {
      asio::io_context dl;
      std::optional<MarketResult<std::string>> bytes;
      asio::co_spawn(
          dl, MarketClient(server.base_url()).download_package(m.id, m.version),
          [&](std::exception_ptr, MarketResult<std::string> r) { bytes.emplace(std::move(r)); });
      dl.run();
      return bytes;
    }();
    ASSERT_TRUE(package && *package) << (package ? package->error().display() : "no answer");
    auto checked = check_package(catalog, m.id, m.version, **package);
    EXPECT_TRUE(checked) << checked.error().display();
  }
}

}  // namespace
}  // namespace central::test
