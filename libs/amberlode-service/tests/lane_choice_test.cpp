#include <amberlode/lane_choice.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <vector>

namespace amberlode {
namespace {

// A new connection goes to a lane whose thread is free, the least loaded of those, even when a
// busy lane has fewer connections; with every lane busy, the least busy one.
TEST(LaneChoice, NewConnectionsGoToAFreeLane) {
  boost::asio::io_context a, b, c;
  std::vector<int> held = {0, 0, 0};
  LaneChoice lanes({a.get_executor(), b.get_executor(), c.get_executor()},
                   [&](std::size_t lane) { return held[lane]; });
  EXPECT_EQ(lanes.pick(), 0u);
  EXPECT_EQ(lanes.pick(), 1u);
  EXPECT_EQ(lanes.pick(), 2u);
  EXPECT_EQ(lanes.pick(), 0u);
  lanes.left(2);  // 2, 1, 0 connections

  held = {0, 0, 1};
  EXPECT_EQ(lanes.pick(), 1u);  // lane 2 has none, but its thread is taken
  EXPECT_EQ(lanes.pick(), 0u);
  held = {2, 1, 1};
  EXPECT_EQ(lanes.pick(), 2u);
  EXPECT_EQ(lanes.pick(), 2u);
  EXPECT_EQ(lanes.pick(), 1u);
}

}  // namespace
}  // namespace amberlode
