// One HTTPS exchange of the chat client over libcurl: HTTP/1.1 over TLS 1.2 or later with peer
// and host verification always on, https only, proxies from the usual environment variables,
// one total time-out for the whole exchange, a cap on the answer body. The call blocks; another
// thread stops it at once through its HttpsAbort.
// Thread rule: `perform` runs on any one thread per call; HttpsAbort is safe from any thread.
#pragma once

#include <platform/result.h>

#include "error_texts.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace central::llm_detail {

inline constexpr std::chrono::milliseconds kRequestTimeout{60'000};
// Far above any chat answer; an endpoint that sends more is cut off rather than filling memory.
inline constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;

struct HttpsRequest {
  std::string url;
  std::optional<std::string> json_body;  // POST with "Content-Type: application/json"; else GET
  bool read_body = true;                 // false: the exchange ends once the head is in
  std::string ca_file;                   // empty: the system's public roots
  std::chrono::milliseconds timeout = kRequestTimeout;
};

struct HttpsAnswer {
  int status = 0;
  std::string body;  // empty when `read_body` was false
};

struct HttpsFailure {
  bool head_received = false;  // false: nothing usable came back
  int status = 0;              // the answer's status when the head was received
  std::string description;     // libcurl's own text (English), or the body cap's
  std::string detail;          // the same failure in French, as shown to the person
};

// The kind of a failed transfer, from libcurl's result code and the system's error number of
// its last socket call (0 when none).
error_texts::Network failure_kind(int curl_code, long os_errno);

// Stops a running `perform` from another thread. Once triggered it stays triggered.
class HttpsAbort {
 public:
  void trigger();
  bool triggered() const { return triggered_.load(); }

 private:
  friend class TransferRegistration;
  std::atomic<bool> triggered_{false};
  std::mutex mutex_;
  void* multi_ = nullptr;  // the running transfer's multi handle; guarded by mutex_
};

// Sends the request and reads the answer. Fails before the head (no connection, TLS, time-out,
// a malformed or non-https URL, an abort) or while reading the body (time-out, connection cut,
// body cap, an abort); a time-out's detail names the request's limit ("délai dépassé (60 s)").
platform::Result<HttpsAnswer, HttpsFailure> perform(const HttpsRequest& request, HttpsAbort& abort);

}  // namespace central::llm_detail
