// A small blocking client of the database service, for tests, tools and the load generator:
// connects over TCP, sends length-prefixed frames and reads the framed responses. Also builds
// the JSON bodies of the five request kinds.
// One Client per thread; it owns its socket and closes it when destroyed.
#pragma once

#include <platform/result.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace amberlode::client {

enum class ClientErrorKind { Connect, Io, Closed, Protocol };

struct ClientError {
  ClientErrorKind kind;
  std::string message;
  // "Amberlode client: " followed by the message.
  std::string display() const;
};

template <typename T>
using ClientResult = platform::Result<T, ClientError>;

class Client {
 public:
  // `address` is "host:port" or "[ipv6]:port".
  static ClientResult<Client> connect(std::string_view address);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends bytes exactly as given (tests use it for broken frames).
  ClientResult<void> send_raw(std::string_view bytes);
  // Sends one frame: the 4-byte big-endian length, then the body.
  ClientResult<void> send_frame(std::string_view body);
  // Reads one frame's body. Closed when the server ended the connection first.
  ClientResult<std::string> read_frame();
  // The same, but an Io error "timed out" when no byte of the frame arrives within `wait`.
  ClientResult<std::string> read_frame(std::chrono::milliseconds wait);
  // send_frame then read_frame.
  ClientResult<std::string> call(std::string_view body);
  ClientResult<std::string> call(std::string_view body, std::chrono::milliseconds wait);
  // True when the server closes the connection within `wait` without sending anything.
  bool closed_by_peer(std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Closes the sending side only.
  void shutdown_send();

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Request bodies, compact JSON with "type" first.
std::string query_body(std::string_view operator_id, std::string_view database,
                       std::string_view sql, const std::vector<std::string>& params = {});
std::string execute_body(std::string_view operator_id, std::string_view database,
                         std::string_view sql, const std::vector<std::string>& params = {},
                         std::string_view intent = "");
struct Op {
  std::string sql;
  std::vector<std::string> params;
};
std::string transaction_body(std::string_view operator_id, std::string_view database,
                             const std::vector<Op>& operations, std::string_view intent = "");
std::string health_body(std::optional<std::string_view> database = std::nullopt);
std::string info_body(std::string_view operator_id, std::string_view database);

}  // namespace amberlode::client
