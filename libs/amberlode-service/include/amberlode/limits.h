// The bounds on the work and memory of one request, as named constants (the service's own
// values), and ServerLimits, the record that carries them into a Server so that tests can run one
// with smaller values. Plain values: safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>

namespace amberlode {

// How long a request may hold its database, counted from the moment it gets the database's
// mutex: a statement still running then is interrupted and its transaction rolled back. Twice
// SQLite's busy time-out, so a write that waits the full 5 s for another process's lock still
// gets to run; the service's peers make requests of milliseconds.
inline constexpr std::chrono::milliseconds kRequestDeadline{10'000};

// The largest answer body. No value longer than this can be stored or made either (SQLite's
// length limit), since it could never be answered. Far above what a peer of a personal hub reads,
// far below the 4 GiB a frame's length field could announce.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{256} << 20;

// How long a peer has to send the rest of a frame once its first byte has arrived. A local peer
// sends a whole request (at most 10 MiB) in well under a second; one that stops half-way would
// otherwise hold its connection and buffer for ever. Idle time between frames is not bounded.
// Also the longest a request waits for room to be read.
inline constexpr std::chrono::milliseconds kFrameTimeout{10'000};

// How long a peer has to take a whole answer off the socket. A local reader takes the largest
// answer in well under a second; a peer that stops reading is cut off and its answer freed.
inline constexpr std::chrono::milliseconds kWriteTimeout{10'000};

// The memory SQLite may take for one request's statements. Making, storing or reading back a
// value as large as an answer may be goes through two or three copies of it; what is left covers
// the page cache and the rest, and stops a statement that piles up copies of large values long
// before it could crowd the machine.
inline constexpr std::size_t kRequestMemoryBytes = 4 * kMaxAnswerBytes;

// The bytes of requests (their SQL and parameters) the server holds before their work starts,
// read or being read, for one database and for all together. A request that fits waits its turn
// however many wait beside it; past these the server stops reading the connections whose next
// request would not fit, and their peers' sends wait in TCP until room frees. A request read in
// full is never dropped for room.
inline constexpr std::size_t kMaxWaitingBytesPerDatabase = std::size_t{64} << 20;
inline constexpr std::size_t kMaxWaitingBytesTotal = std::size_t{256} << 20;

// What the requests read on one companion operator's port may hold of the room for all: past it
// that port's connections wait for room, while the other ports' requests are read as if it held
// nothing. The companion ports together never hold more than the room less one such share, so the
// main port keeps at least its own.
inline constexpr std::size_t kMaxWaitingBytesPerPort = kMaxWaitingBytesTotal / 4;

// A request body this small is read whatever the room, and whatever reading it takes (see
// reading_bytes; some 5 MiB at most for 64 KiB of values, held only while it is read): the
// connection limit bounds what all of them hold. Health checks and point queries thus never wait
// behind large requests.
inline constexpr std::size_t kAlwaysReadRequestBytes = std::size_t{64} << 10;

// Open connections past which a new one is answered "server busy: too many connections" and
// closed: what PostgreSQL's max_connections is to it. Kept below the process's descriptor limit
// less kReservedDescriptors, which its database files, listeners and reactors need.
// The companion ports together may hold all but a quarter of them (at least 16): the main port
// keeps that for the hub and the person's own programs, as PostgreSQL keeps
// superuser_reserved_connections. Each companion operator's port may hold its fair part of the
// companions' total (that divided by the number of companion ports), at most such a quarter.
inline constexpr std::size_t kMaxConnections = 1000;
inline constexpr std::size_t kReservedDescriptors = 128;

// How long a connection may wait for its next request, with nothing of one sent, before it may
// be closed to make room for a new connection on its port, once that port holds its share. A port
// below its share keeps its idle connections for as long as they like.
inline constexpr std::chrono::milliseconds kIdleLimit{10'000};

// The bytes of answers the server holds at once, built or waiting for their peer to read them.
// Four answers of the largest size; past it a new answer is refused rather than built.
inline constexpr std::size_t kMaxAnswerBytesHeld = std::size_t{1} << 30;

struct ServerLimits {
  std::chrono::milliseconds request_deadline = kRequestDeadline;
  std::size_t max_answer_bytes = kMaxAnswerBytes;
  std::chrono::milliseconds frame_timeout = kFrameTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  std::size_t request_memory_bytes = kRequestMemoryBytes;
  std::size_t max_waiting_bytes_per_database = kMaxWaitingBytesPerDatabase;
  std::size_t max_waiting_bytes_total = kMaxWaitingBytesTotal;
  std::size_t max_waiting_bytes_per_port = kMaxWaitingBytesPerPort;
  std::size_t max_connections = kMaxConnections;
  std::chrono::milliseconds idle_limit = kIdleLimit;
  std::size_t max_answer_bytes_held = kMaxAnswerBytesHeld;
};

}  // namespace amberlode
