// Waiting for a readable descriptor, with cancellation and deadlines.
#include "vok_os/sync/fd_wait.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "vok_os/fs/file.hpp"

namespace vok_os::sync {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  fs::File read, write;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    read = fs::File(p[0]);
    write = fs::File(p[1]);
  }
};

TEST(FdWait, ReadyWhenDataArrivesOrTheWriterCloses) {
  Pipe p;
  std::jthread writer([&] { EXPECT_EQ(::write(p.write.fd(), "x", 1), 1); });
  EXPECT_EQ(wait_readable(p.read.fd(), CancelToken()).value(), FdWait::ready);
  Pipe q;
  std::jthread closer([&] { (void)q.write.close(); });
  EXPECT_EQ(wait_readable(q.read.fd(), CancelToken::never()).value(), FdWait::ready);
}

TEST(FdWait, CancellationAndDeadlineInterruptAnIdleDescriptor) {
  Pipe p;
  EXPECT_EQ(wait_readable(p.read.fd(), CancelToken(), Clock::now() + 3ms).value(),
            FdWait::timed_out);
  CancelToken token;
  std::jthread canceller([&] { token.cancel(); });
  EXPECT_EQ(wait_readable(p.read.fd(), token).value(), FdWait::cancelled);
  // Data already there wins over an already cancelled token.
  ASSERT_EQ(::write(p.write.fd(), "x", 1), 1);
  EXPECT_EQ(wait_readable(p.read.fd(), token).value(), FdWait::ready);
}

TEST(FdWait, WritableWaitsForRoomAndSeesAGoneReader) {
  Pipe p;
  ASSERT_EQ(::fcntl(p.write.fd(), F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(wait_writable(p.write.fd(), CancelToken()).value(), FdWait::ready);
  // Fill the pipe: a full pipe is not writable until the reader takes something.
  const std::string chunk(4096, 'x');
  while (::write(p.write.fd(), chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  EXPECT_EQ(wait_writable(p.write.fd(), CancelToken(), Clock::now() + 3ms).value(),
            FdWait::timed_out);
  CancelToken token;
  std::jthread canceller([&] { token.cancel(); });
  EXPECT_EQ(wait_writable(p.write.fd(), token).value(), FdWait::cancelled);
  // A reader that goes away makes the descriptor ready (the next write fails with EPIPE).
  std::jthread closer([&] { (void)p.read.close(); });
  EXPECT_EQ(wait_writable(p.write.fd(), CancelToken::never()).value(), FdWait::ready);
}

TEST(FdWait, BadDescriptorIsAnError) {
  auto r = wait_readable(1 << 20, CancelToken());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_error(), EBADF);
}

}  // namespace
}  // namespace vok_os::sync
