// The room for waiting requests on its own: who gets room, and in which order, as bytes come and
// go.
#include <amberlode/backlog.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

namespace amberlode {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> taker(ByteRoom* room, std::size_t bytes, std::string name,
                            std::vector<std::string>* order, std::optional<ByteRoom::Share>* held) {
  held->emplace(co_await room->take(bytes));
  order->push_back(std::move(name));
}

// Takers are served oldest first: a small one that would fit waits behind a large one that does
// not, so large requests are never passed for ever. Bytes already read are held past the bound,
// and a share given back or made smaller lets the next in line in.
TEST(ByteRoom, TakersAreServedOldestFirst) {
  asio::io_context io;
  ByteRoom room(10);
  std::vector<std::string> order;
  std::optional<ByteRoom::Share> first, large, small, huge;
  asio::co_spawn(io, taker(&room, 6, "first", &order, &first), asio::detached);
  asio::co_spawn(io, taker(&room, 6, "large", &order, &large), asio::detached);
  asio::co_spawn(io, taker(&room, 1, "small", &order, &small), asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  io.restart();
  EXPECT_EQ(order, std::vector<std::string>{"first"});
  EXPECT_EQ(room.waiting(), 2u);

  ByteRoom::Share read_whole = room.force(7);  // 13 of 10 held now
  EXPECT_EQ(room.used(), 13u);
  first->release();  // 7 held: the large one still does not fit
  io.run_for(std::chrono::milliseconds(20));
  io.restart();
  EXPECT_EQ(order, std::vector<std::string>{"first"});

  read_whole = room.force(3);  // 3 held: the large one fits, then the small one beside it
  io.run_for(std::chrono::milliseconds(20));
  io.restart();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "large", "small"}));
  EXPECT_EQ(room.used(), 10u);

  // More than the whole room is let in once the room is empty, never before.
  asio::co_spawn(io, taker(&room, 25, "huge", &order, &huge), asio::detached);
  read_whole.release();
  large->release();
  io.run_for(std::chrono::milliseconds(20));
  io.restart();
  EXPECT_EQ(order.size(), 3u);
  small->release();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(order.back(), "huge");
  EXPECT_EQ(room.used(), 25u);
  huge->release();
  EXPECT_EQ(room.used(), 0u);
}

asio::awaitable<void> more_taker(ByteRoom* room, ByteRoom::Share* held, std::size_t bytes,
                                 std::string name, std::vector<std::string>* order) {
  held->merge(co_await room->take_more(held->bytes(), bytes));
  order->push_back(std::move(name));
}

// Takers that hold part of the room and need more to go on go before plain takers, oldest first,
// and what they hold while they wait does not count against the first of them: two that could
// not both fit never wait on each other for ever.
TEST(ByteRoom, TakersOfMoreGoFirstAndNeverWaitOnEachOther) {
  asio::io_context io;
  ByteRoom room(10);
  std::vector<std::string> order;
  auto settle = [&io] {
    io.run_for(std::chrono::milliseconds(20));
    io.restart();
  };
  std::optional<ByteRoom::Share> a, b, plain;
  asio::co_spawn(io, taker(&room, 4, "a", &order, &a), asio::detached);
  asio::co_spawn(io, taker(&room, 4, "b", &order, &b), asio::detached);
  settle();
  ASSERT_EQ(order, (std::vector<std::string>{"a", "b"}));

  // b's 4 are in the way of a's 8 more.
  asio::co_spawn(io, more_taker(&room, &*a, 8, "a more", &order), asio::detached);
  settle();
  EXPECT_EQ(order.size(), 2u);
  // A plain taker that would fit waits behind the taker of more.
  asio::co_spawn(io, taker(&room, 1, "plain", &order, &plain), asio::detached);
  settle();
  EXPECT_EQ(order.size(), 2u);
  // b now waits for more too: what it holds no longer keeps a out, past the bound if need be.
  asio::co_spawn(io, more_taker(&room, &*b, 8, "b more", &order), asio::detached);
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a more"}));
  EXPECT_EQ(room.used(), 16u);
  EXPECT_EQ(room.waiting(), 2u);

  a->shrink_to(2);  // a's read form is smaller than what reading it took: 6 held
  settle();
  EXPECT_EQ(order.back(), "a more");
  a->release();  // b's 12 are let in alone, then the plain taker once they are given back
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a more", "b more"}));
  b->release();
  settle();
  EXPECT_EQ(order.back(), "plain");
  EXPECT_EQ(room.used(), 1u);
}

}  // namespace
}  // namespace amberlode
