// tools/fake-chat as a test peer: a test CA and a certificate for 127.0.0.1 made at test time
// by the openssl command, and one fake-chat process serving a script over HTTPS on loopback,
// with the requests it recorded. For the chat client's and the chat panel's tests and the chat
// benchmark, and FakeChatSuite, the base of those tests. A failure to set up throws
// std::runtime_error (the test then fails at once), like TempDir. One test thread.
#pragma once

#include <gtest/gtest.h>
#include <platform/process.h>
#include <boost/json.hpp>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace central::test {

inline void openssl(const std::vector<std::string>& args) {
  platform::process::SpawnOptions options{.program = "openssl", .args = args, .search_path = true};
  auto out = platform::process::run_capture(options);
  if (!out) throw std::runtime_error("openssl: " + out.error().display());
  if (out->exit_code != 0) throw std::runtime_error("openssl failed: " + out->err);
}

// A CA and a server certificate for 127.0.0.1 signed by it; a second, unrelated CA.
class TestPki {
 public:
  TestPki() {
    make_ca(ca_key(), ca());
    make_ca((dir_.path() / "other.key").string(), other_ca());
    write_file(dir_.path() / "leaf.ext",
               "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
               "extendedKeyUsage=serverAuth\n");
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", leaf_key(), "-out", path("leaf.csr"), "-subj", "/CN=127.0.0.1"});
    openssl({"x509", "-req", "-in", path("leaf.csr"), "-CA", ca(), "-CAkey", ca_key(),
             "-CAcreateserial", "-days", "2", "-extfile", path("leaf.ext"), "-out", leaf()});
  }
  std::string path(const char* name) const { return (dir_.path() / name).string(); }
  std::string ca() const { return path("ca.pem"); }
  std::string ca_key() const { return path("ca.key"); }
  std::string other_ca() const { return path("other.pem"); }
  std::string leaf() const { return path("leaf.pem"); }
  std::string leaf_key() const { return path("leaf.key"); }

 private:
  static void make_ca(const std::string& key, const std::string& cert) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=Velmora Test CA"});
  }
  TempDir dir_;
};

struct Recorded {
  std::string method;
  std::string target;
  boost::json::object headers;
  std::string body;
};

// One fake-chat process with its script (see tools/fake-chat); killed when the test ends.
class FakeChat {
 public:
  FakeChat(const TestPki& pki, const std::string& script) {
    write_file(dir_.path() / "script.json", script);
    platform::process::SpawnOptions options{
        .program = FAKE_CHAT_PATH,
        .args = {"--cert", pki.leaf(), "--key", pki.leaf_key(), "--port", "0", "--port-file",
                 (dir_.path() / "port").string(), "--script",
                 (dir_.path() / "script.json").string(), "--record", record_path().string()}};
    auto child = platform::process::spawn(options);
    if (!child) throw std::runtime_error("fake-chat: " + child.error().display());
    child_ = std::move(*child);
    if (!wait_for_file(dir_.path() / "port")) throw std::runtime_error("fake-chat did not start");
    std::string port = read_file(dir_.path() / "port");
    while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
    origin_ = "https://127.0.0.1:" + port;
  }
  ~FakeChat() { child_.kill(); }
  FakeChat(const FakeChat&) = delete;
  FakeChat& operator=(const FakeChat&) = delete;

  const std::string& origin() const { return origin_; }
  // The endpoint goes away: its port refuses connections from now on.
  void stop() { child_.kill(); }

  std::vector<Recorded> requests() const {
    std::vector<Recorded> out;
    for (const boost::json::object& line : lines()) {
      if (!line.contains("method")) continue;
      out.push_back(Recorded{
          std::string(line.at("method").as_string()), std::string(line.at("target").as_string()),
          line.at("headers").as_object(), std::string(line.at("body").as_string())});
    }
    return out;
  }
  // Targets whose stalled connection the client hung up on.
  std::vector<std::string> closed() const {
    std::vector<std::string> out;
    for (const boost::json::object& line : lines()) {
      if (line.contains("event")) out.emplace_back(line.at("target").as_string());
    }
    return out;
  }

 private:
  std::filesystem::path record_path() const { return dir_.path() / "record.jsonl"; }
  std::vector<boost::json::object> lines() const {
    std::vector<boost::json::object> out;
    std::istringstream in(read_file(record_path()));
    for (std::string line; std::getline(in, line);) {
      out.push_back(boost::json::parse(line).as_object());
    }
    return out;
  }

  TempDir dir_;
  platform::process::Child child_;
  std::string origin_;
};

// A test suite whose tests talk to fake-chat: one test CA for the whole suite (made once, it
// costs a few openssl runs), and loopback kept away from any proxy the machine names.
class FakeChatSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  FakeChatSuite()
      : no_proxy_("NO_PROXY", "127.0.0.1,localhost"),
        no_proxy_lower_("no_proxy", "127.0.0.1,localhost") {}

  inline static TestPki* pki_ = nullptr;

 private:
  ScopedEnv no_proxy_;
  ScopedEnv no_proxy_lower_;
};

}  // namespace central::test
