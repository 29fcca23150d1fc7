/*
 * Moves pipe descriptors through their owner and asks the kernel which are still open, then sends
 * bytes through a pipe with write_all.
 */
#include <platform/unique_fd.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceWhateverWayItsDescriptorLeaves) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int read_end = fds[0];
  int write_end = fds[1];
  {
    platform::UniqueFd a(read_end);
    platform::UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), read_end);
    platform::UniqueFd c(write_end);
    b = std::move(c);  // closes the read end, takes the write end
    // The kernel may hand a closed number out again, so nothing may open a descriptor between the
    // close and this check.
    EXPECT_FALSE(is_open(read_end));
    EXPECT_EQ(b.get(), write_end);
    EXPECT_EQ(b.release(), write_end);
    EXPECT_FALSE(b.valid());
  }
  // Released, so the owner's end did not close it.
  EXPECT_TRUE(is_open(write_end));
  platform::UniqueFd again(write_end);
  again.reset();
  EXPECT_FALSE(is_open(write_end));
  EXPECT_FALSE(platform::UniqueFd(-1).valid());
}

TEST(UniqueFdTest, WriteAllPutsEveryByteThroughAndReportsFailure) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  platform::UniqueFd read_end(fds[0]), write_end(fds[1]);
  // The 1003 bytes fit in an empty pipe, so the non-blocking write need not wait for a reader.
  std::string data(1000, 'x');
  data += "end";
  ASSERT_TRUE(platform::write_all(write_end.get(), data));
  // With the write end closed, the read loop below meets the end of file after the last byte.
  write_end.reset();
  std::string got;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(read_end.get(), buffer, sizeof buffer)) > 0) got.append(buffer, n);
  EXPECT_EQ(got, data);

  // Cleared so that the EBADF below must come from this write.
  errno = 0;
  EXPECT_FALSE(platform::write_all(read_end.get(), "x"));  // not open for writing
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
