/*
 * Runs one blocking HTTPS request on a libcurl easy handle driven through a multi handle, whose
 * poll another thread can wake. `perform` sets the options, alternates transfer and poll, then
 * maps the outcome. The callbacks record status, head and body in a Progress on its stack, and the
 * flags they leave there tell a deliberate stop from a real failure. An HttpsAbort holds a lasting
 * flag and, while a transfer is registered, its multi handle; the flag ends the loop and the
 * handle ends the wait.
 */
#include "clients/llm_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <string_view>

namespace central::llm_detail {

// Publishes a running transfer's multi handle to its HttpsAbort for as long as it is alive, so
// that a trigger can wake the transfer's poll at once instead of at the next progress tick.
class TransferRegistration {
 public:
  TransferRegistration(HttpsAbort& abort, CURLM* multi) : abort_(abort) {
    std::lock_guard lock(abort_.mutex_);
    abort_.multi_ = multi;
  }
  // Takes the same lock as `trigger`, so a wake-up in progress finishes before the handle is
  // withdrawn and none can reach it afterwards. The registration must therefore end before the
  // multi handle is cleaned up.
  ~TransferRegistration() {
    std::lock_guard lock(abort_.mutex_);
    abort_.multi_ = nullptr;
  }
  TransferRegistration(const TransferRegistration&) = delete;
  TransferRegistration& operator=(const TransferRegistration&) = delete;

 private:
  HttpsAbort& abort_;
};

void HttpsAbort::trigger() {
  // The flag is set before the handle is looked up. If no transfer is registered yet, there is
  // nothing to wake, but the loop in `perform` sees the flag before its first step; in the other
  // order a transfer registering in between could be missed.
  triggered_.store(true);
  std::lock_guard lock(mutex_);
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool curl_ready() {
  // A function-local static is initialized once even when several workers arrive together, and a
  // failed setup is remembered for the rest of the run.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// What the callbacks learn while the transfer runs.
struct Progress {
  // Borrowed, like `abort` below: both belong to the caller of `perform` and outlive the transfer.
  const HttpsRequest* request = nullptr;
  const HttpsAbort* abort = nullptr;
  int status = 0;  // of the latest status line
  bool head_received = false;
  // Set when `on_header` ended the transfer itself, so that the write error libcurl then reports
  // is read as success.
  bool stopped_after_head = false;
  bool too_large = false;
  std::string body;
};

// "HTTP/1.1 404 Not Found" → 404; 0 for any other line.
int status_of(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  std::size_t space = line.find(' ');
  // The three digits must fit after the space: in "HTTP/1.1 404" the space is at 8 and the size is
  // 12, which just passes; "HTTP/1.1 40" has 11 and gives 0.
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int code = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& p = *static_cast<Progress*>(user);
  std::string_view line(data, size * count);
  // Each status line replaces the last. For "100 Continue" followed by "200 OK", the first blank
  // line finds 100 and is passed over; the second finds 200 and marks the head as received.
  if (int code = status_of(line); code != 0) {
    p.status = code;
    return line.size();
  }
  // The blank line ends a head; an interim (1xx) head is followed by the real one.
  if ((line == "\r\n" || line == "\n") && p.status >= 200) {
    p.head_received = true;
    if (!p.request->read_body) {
      p.stopped_after_head = true;
      return 0;  // ends the transfer here: the body is not wanted
    }
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& p = *static_cast<Progress*>(user);
  std::size_t n = size * count;
  // Tested before appending, so the stored body never exceeds the cap; a body of exactly 8,388,608
  // bytes is accepted. Returning 0 for a non-empty chunk makes libcurl stop with a write error.
  if (p.body.size() + n > kMaxAnswerBytes) {
    p.too_large = true;
    return 0;
  }
  p.body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl fail the transfer, which catches an abort set while
  // `curl_multi_perform` is at work.
  return static_cast<Progress*>(user)->abort->triggered() ? 1 : 0;
}

HttpsFailure failure(const Progress& p, std::string description, std::string detail) {
  // The status is given only with a complete final head, so an interim 100 followed by a cut
  // connection reports 0.
  return HttpsFailure{p.head_received, p.head_received ? p.status : 0, std::move(description),
                      std::move(detail)};
}

}  // namespace

error_texts::Network failure_kind(int curl_code, long os_errno) {
  using error_texts::Network;
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Network::HostNotFound;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Network::Proxy;
    case CURLE_COULDNT_CONNECT:
      // libcurl has one code for every failed connection; the system's error number separates
      // them. ENETUNREACH gives Unreachable, ETIMEDOUT gives TimedOut, and ECONNREFUSED or 0 falls
      // through to Refused.
      if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH || os_errno == ENETDOWN) {
        return Network::Unreachable;
      }
      if (os_errno == ETIMEDOUT) return Network::TimedOut;
      return Network::Refused;
    case CURLE_OPERATION_TIMEDOUT:
      return Network::TimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Network::Certificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return Network::Tls;
    case CURLE_GOT_NOTHING:
      return Network::NoReply;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return Network::Reset;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Network::InvalidAddress;
    case CURLE_ABORTED_BY_CALLBACK:
      return Network::Abandoned;
    default:
      return Network::Other;
  }
}

platform::Result<HttpsAnswer, HttpsFailure> perform(const HttpsRequest& request,
                                                    HttpsAbort& abort) {
  Progress p;
  p.request = &request;
  p.abort = &abort;
  const std::string setup_failed = error_texts::network_detail(error_texts::Network::Other);
  if (!curl_ready()) return platform::err(failure(p, "HTTPS client setup failed", setup_failed));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    return platform::err(failure(p, "HTTPS client setup failed", setup_failed));
  }

  // Zeroed so that an empty buffer later means libcurl left no text of its own.
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // A URL with another scheme fails as an unsupported protocol before anything is sent.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // This sets the lowest version accepted; TLS 1.3 can still be negotiated.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the host; the peer check alone would accept a
  // valid certificate issued for another one.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Transfers run on worker threads, where libcurl must not use signals for its time-outs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Without this, a proxy's "200" reply to CONNECT would reach `on_header` and pass for the
  // server's head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &p);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &p);
  // libcurl calls the progress function only when this option is 0.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &p);

  std::unique_ptr<curl_slist, ListDeleter> headers;
  if (request.json_body) {
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    // No "Expect: 100-continue" pause before a long conversation is sent.
    if (list != nullptr) list = curl_slist_append(list, "Expect:");
    // libcurl keeps a pointer to this list without copying it, so the list has to live until the
    // transfer is over.
    headers.reset(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    // The explicit size spares libcurl a search for a terminating zero. The body itself is not
    // copied: `request` must stay unchanged during the transfer. Setting the fields also makes the
    // request a POST.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.json_body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.json_body->data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }

  CURLcode result = CURLE_OK;
  {
    TransferRegistration registration(abort, multi.get());
    curl_multi_add_handle(multi.get(), e);
    int running = 1;
    while (running > 0 && !abort.triggered()) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
      // Sleeps until there is socket activity, a libcurl timer is due, a wake-up comes or one
      // second passes. A wake-up sent just before the poll starts is not lost: it makes that poll
      // return at once.
      if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    int left = 0;
    // Stands when no finished message is found, as after an abort that left the loop early;
    // otherwise the message's own result replaces it.
    result = CURLE_ABORTED_BY_CALLBACK;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    // Detached here because `multi` is destroyed before `easy`, being declared after it, and
    // libcurl wants the easy handle removed before either is cleaned up.
    curl_multi_remove_handle(multi.get(), e);
  }

  // Tested first, so an abort wins even over a transfer that completed in the meantime.
  if (abort.triggered()) {
    return platform::err(failure(p, "request abandoned",
                                 error_texts::network_detail(error_texts::Network::Abandoned)));
  }
  // This and the size test must precede the general failure test: both stops come from a callback
  // returning 0, and libcurl reports them with the same error as a real write failure.
  if (result == CURLE_WRITE_ERROR && p.stopped_after_head) {
    return HttpsAnswer{p.status, {}};
  }
  if (p.too_large) {
    return platform::err(failure(p,
                                 fmt::format("answer body longer than {} bytes", kMaxAnswerBytes),
                                 error_texts::too_large_detail(kMaxAnswerBytes)));
  }
  if (result != CURLE_OK) {
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    long os_errno = 0;
    // Must be read while the easy handle is alive; it stays 0 when no system call failed, and
    // `failure_kind` then relies on libcurl's code alone.
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
    return platform::err(
        failure(p, std::move(text),
                error_texts::network_detail(failure_kind(result, os_errno), request.timeout)));
  }
  // Any final status arrives here as an answer, a 404 or 500 included; judging it is left to the
  // caller.
  return HttpsAnswer{p.status, std::move(p.body)};
}

}  // namespace central::llm_detail
