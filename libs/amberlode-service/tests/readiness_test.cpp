// The start-up's readiness signal: which values of AMBERLODE_READY_FD name a descriptor to
// signal, the one byte and the close, a reader that has gone away, and the real amberlode-server
// signalling once it listens (or, given anything but a pipe, leaving the descriptor alone).
#include "server_process.h"

#include <amberlode/readiness.h>

#include <platform/process.h>
#include <platform/tcp_probe.h>
#include <platform/unique_fd.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

namespace amberlode {
namespace {

using platform::UniqueFd;
using namespace std::chrono_literals;

// Sets or unsets one variable for the length of a scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
};

// Everything the read end gives until end of file (or 5 s without either).
std::string drain(int fd) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return got + "<no end of file>";
    char buffer[64];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(ReadinessTest, OnlyAPipeAboveTheStandardStreamsIsTaken) {
  Pipe pipe;
  ASSERT_TRUE(pipe.write.valid());
  platform::test_support::TempDir dir;
  UniqueFd file(::open((dir.path() / "file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  int closed_fd = ::dup(file.get());
  ::close(closed_fd);
  const std::string pipe_fd = std::to_string(pipe.write.get());

  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool taken;
  } cases[] = {
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"not a number", "ready", false},
      {"negative", "-1", false},
      {"with a plus sign", "+" + pipe_fd, false},
      {"with a leading space", " " + pipe_fd, false},
      {"with trailing text", pipe_fd + "x", false},
      {"out of range", "99999999999999999999", false},
      {"standard output", "1", false},
      {"standard error", "2", false},
      {"a regular file", std::to_string(file.get()), false},
      {"a closed descriptor", std::to_string(closed_fd), false},
      {"the pipe's write end", pipe_fd, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::fcntl(pipe.write.get(), F_SETFD, 0);
    ScopedVariable variable("AMBERLODE_READY_FD", c.value);
    auto fd = take_ready_fd_from_env();
    ASSERT_EQ(fd.has_value(), c.taken);
    if (fd) {
      EXPECT_EQ(*fd, pipe.write.get());
      // Taken, it no longer passes on to anything the service might start.
      EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
    }
  }
}

TEST(ReadinessTest, SignalWritesOneByteAndCloses) {
  Pipe pipe;
  signal_ready(pipe.write.release());
  EXPECT_EQ(drain(pipe.read.get()), std::string(1, '\1'));
}

TEST(ReadinessTest, AReaderThatHasGoneAwayCostsNothing) {
  Pipe pipe;
  pipe.read.reset();
  // SIGPIPE's default action would end this process here.
  signal_ready(pipe.write.release());
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// The real service started with `value` in AMBERLODE_READY_FD and `passed` as its descriptor 3.
platform::process::Child start_server(const platform::test_support::TempDir& dir,
                                      const std::string& address, const std::string& value,
                                      int passed) {
  platform::process::SpawnOptions options;
  options.program = AMBERLODE_SERVER_PATH;
  options.working_dir = dir.path();
  options.env = {{"AMBERLODE_DATA_DIR", (dir.path() / "data").string()},
                 {"AMBERLODE_LISTEN_ADDR", address},
                 {"AMBERLODE_READY_FD", value}};
  options.pass_fd = passed;
  auto child = platform::process::spawn(options);
  EXPECT_TRUE(child.ok());
  return child.ok() ? std::move(*child) : platform::process::Child();
}

TEST(ReadinessTest, TheServiceSignalsOnceItListens) {
  platform::test_support::TempDir dir;
  Pipe pipe;
  const std::string address = testing::free_loopback_address();
  auto child = start_server(dir, address, "3", pipe.write.get());
  ASSERT_TRUE(child.valid());
  pipe.write.reset();  // the service's copy is the only writer left
  // The byte means the listener is bound: the first probe after it answers.
  EXPECT_EQ(drain(pipe.read.get()), std::string(1, '\1'));
  EXPECT_TRUE(platform::net::can_connect(address, 2000ms));
  EXPECT_TRUE(child.is_running());
  child.kill();
}

TEST(ReadinessTest, AServiceGivenNoPipeLeavesTheDescriptorAloneAndServes) {
  platform::test_support::TempDir dir;
  const auto file_path = dir.path() / "not-a-pipe";
  UniqueFd file(::open(file_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  for (const char* value : {"3", "three", "7"}) {
    SCOPED_TRACE(value);
    const std::string address = testing::free_loopback_address();
    auto child = start_server(dir, address, value, file.get());
    ASSERT_TRUE(child.valid());
    bool answered = false;
    for (int i = 0; i < 300 && !answered && child.is_running(); ++i) {
      answered = platform::net::can_connect(address, 100ms);
      if (!answered) ::usleep(20000);
    }
    EXPECT_TRUE(answered);
    child.kill();
    EXPECT_EQ(std::filesystem::file_size(file_path), 0u);
  }
}

}  // namespace
}  // namespace amberlode
