// The rooms for waiting requests on their own: who gets room, in which order, and in which rooms
// at once, as bytes come and go.
#include <amberlode/backlog.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace amberlode {
namespace {

namespace asio = boost::asio;

// Takes `bytes` in room `a` (and `b`, when given) at once; its name goes to `order` once held.
asio::awaitable<void> taker(RoomLedger* ledger, ByteRoom* a, ByteRoom* b, std::size_t bytes,
                            std::string name, std::vector<std::string>* order,
                            std::optional<RoomClaim>* held) {
  held->emplace(RoomClaim({a, b}));
  auto ec = co_await ledger->take(**held, bytes);
  order->push_back(ec ? name + " cancelled" : std::move(name));
}

// Gives up the wait of `claim` after `patience`, as a connection does whose peer has gone.
asio::awaitable<void> give_up(RoomLedger* ledger, const RoomClaim* claim,
                              std::chrono::milliseconds patience) {
  asio::steady_timer timer(co_await asio::this_coro::executor, patience);
  co_await timer.async_wait(asio::use_awaitable);
  ledger->cancel(*claim);
}

// The same as taker, giving up after `patience` alongside.
asio::awaitable<void> impatient_taker(RoomLedger* ledger, ByteRoom* room, std::size_t bytes,
                                      std::string name, std::vector<std::string>* order,
                                      std::optional<RoomClaim>* held,
                                      std::chrono::milliseconds patience) {
  using namespace asio::experimental::awaitable_operators;
  held->emplace(RoomClaim({room}));
  auto done = co_await (ledger->take(**held, bytes) || give_up(ledger, &**held, patience));
  order->push_back(done.index() == 0 && !std::get<0>(done) ? name : name + " gave up");
}

// Takes `bytes` more for a claim that holds some already.
asio::awaitable<void> more_taker(RoomLedger* ledger, RoomClaim* held, std::size_t bytes,
                                 std::string name, std::vector<std::string>* order) {
  auto ec = co_await ledger->take(*held, bytes);
  order->push_back(ec ? name + " cancelled" : std::move(name));
}

class Rooms : public ::testing::Test {
 protected:
  void settle() {
    io.run_for(std::chrono::milliseconds(20));
    io.restart();
  }
  void take(ByteRoom* a, ByteRoom* b, std::size_t bytes, std::string name,
            std::optional<RoomClaim>* held) {
    asio::co_spawn(io, taker(ledger.get(), a, b, bytes, std::move(name), &order, held),
                   asio::detached);
  }
  void take_more(RoomClaim* held, std::size_t bytes, std::string name) {
    asio::co_spawn(io, more_taker(ledger.get(), held, bytes, std::move(name), &order),
                   asio::detached);
  }

  asio::io_context io;
  std::shared_ptr<RoomLedger> ledger = std::make_shared<RoomLedger>();
  std::vector<std::string> order;
};

// Takers are served oldest first: a small one that would fit waits behind a large one that does
// not, so large requests are never passed for ever. Bytes already read are held past the bound,
// and a claim given back or made smaller lets the next in line in.
TEST_F(Rooms, TakersAreServedOldestFirst) {
  ByteRoom room(ledger, 10);
  std::optional<RoomClaim> first, large, small, huge;
  take(&room, nullptr, 6, "first", &first);
  take(&room, nullptr, 6, "large", &large);
  take(&room, nullptr, 1, "small", &small);
  settle();
  EXPECT_EQ(order, std::vector<std::string>{"first"});
  EXPECT_EQ(room.waiting(), 2u);

  RoomClaim read_whole({&room});
  read_whole.force(7);  // 13 of 10 held now
  EXPECT_EQ(room.used(), 13u);
  first->release();  // 7 held: the large one still does not fit
  settle();
  EXPECT_EQ(order, std::vector<std::string>{"first"});

  read_whole.shrink_to(3);  // 3 held: the large one fits, then the small one beside it
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "large", "small"}));
  EXPECT_EQ(room.used(), 10u);

  // More than the whole room is let in once the room is empty, never before.
  take(&room, nullptr, 25, "huge", &huge);
  read_whole.release();
  large->release();
  settle();
  EXPECT_EQ(order.size(), 3u);
  small->release();
  settle();
  EXPECT_EQ(order.back(), "huge");
  EXPECT_EQ(room.used(), 25u);
  huge->release();
  EXPECT_EQ(room.used(), 0u);
}

// Takers that hold part of the room and need more to go on go before plain takers, oldest first,
// and what they hold while they wait does not count against the first of them: two that could
// not both fit never wait on each other for ever.
TEST_F(Rooms, TakersOfMoreGoFirstAndNeverWaitOnEachOther) {
  ByteRoom room(ledger, 10);
  std::optional<RoomClaim> a, b, plain;
  take(&room, nullptr, 4, "a", &a);
  take(&room, nullptr, 4, "b", &b);
  settle();
  ASSERT_EQ(order, (std::vector<std::string>{"a", "b"}));

  // b's 4 are in the way of a's 8 more.
  take_more(&*a, 8, "a more");
  settle();
  EXPECT_EQ(order.size(), 2u);
  // A plain taker that would fit waits behind the taker of more.
  take(&room, nullptr, 1, "plain", &plain);
  settle();
  EXPECT_EQ(order.size(), 2u);
  // b now waits for more too: what it holds no longer keeps a out, past the bound if need be.
  take_more(&*b, 8, "b more");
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

// A claim is taken in all its rooms at once or not at all: a taker that waits for its port's room
// holds nothing in the room the ports share, and keeps waiting there only those of its own port;
// another port's taker goes past it while the shared room has space.
TEST_F(Rooms, AClaimIsTakenInAllItsRoomsAtOnce) {
  ByteRoom port_a(ledger, 10), port_b(ledger, 10), shared(ledger, 15);
  std::optional<RoomClaim> a1, a2, a3, b1, b2;
  take(&port_a, &shared, 8, "a1", &a1);
  take(&port_a, &shared, 5, "a2", &a2);  // its port is full
  settle();
  EXPECT_EQ(order, std::vector<std::string>{"a1"});
  EXPECT_EQ(shared.used(), 8u) << "a waiting taker holds part of its claim";
  take(&port_b, &shared, 5, "b1", &b1);  // not kept out by a2
  take(&port_a, &shared, 1, "a3", &a3);  // behind a2 on its port
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1"}));
  take(&port_b, &shared, 4, "b2", &b2);  // the shared room is full
  settle();
  EXPECT_EQ(order.size(), 2u);
  a1->release();
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "a3", "b2"}));
  EXPECT_EQ(port_a.used(), 6u);
  EXPECT_EQ(shared.used(), 15u);
}

// The round's shape: two requests of one port, each holding its body in the port's room and in
// the shared room, each needing more in both to be read. Neither holds one room while it waits in
// the other: the first goes once the second waits too, past the bounds by what the second holds,
// and the second once the first is given back.
TEST_F(Rooms, TwoTakersOfMoreInTwoRoomsNeverWaitOnEachOther) {
  ByteRoom port(ledger, 10), shared(ledger, 12);
  std::optional<RoomClaim> a, b;
  take(&port, &shared, 4, "a", &a);
  take(&port, &shared, 4, "b", &b);
  settle();
  take_more(&*a, 6, "a more");
  take_more(&*b, 6, "b more");
  settle();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "a more"}));
  EXPECT_EQ(port.used(), 14u);
  EXPECT_EQ(shared.used(), 14u);
  a->release();
  settle();
  EXPECT_EQ(order.back(), "b more");
  EXPECT_EQ(port.used(), 10u);
}

// A cancelled taker leaves its place at once, with nothing held, and those it kept waiting go.
TEST_F(Rooms, ACancelledTakerGivesItsPlaceBack) {
  ByteRoom room(ledger, 10);
  std::optional<RoomClaim> first, large, small;
  take(&room, nullptr, 6, "first", &first);
  settle();
  asio::co_spawn(io,
                 impatient_taker(ledger.get(), &room, 6, "large", &order, &large,
                                 std::chrono::milliseconds(100)),
                 asio::detached);
  take(&room, nullptr, 1, "small", &small);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(room.waiting(), 2u);
  settle();
  io.run_for(std::chrono::milliseconds(150));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "large gave up", "small"}));
  EXPECT_EQ(large->bytes(), 0u);
  EXPECT_EQ(room.waiting(), 0u);
  EXPECT_EQ(room.used(), 7u);
}

}  // namespace
}  // namespace amberlode
