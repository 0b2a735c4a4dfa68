// Reading a render helper's output: pieces of at most 16 KiB, growing the text as they come,
// and the hard limits on the whole.
#include "render/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace vok_design_render {
namespace {

// Non-blocking, so a read with nothing to give comes back at once instead of hanging the test.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end = fds[0];
    write_end = fds[1];
    // Room for every case's whole output, so one write puts it all in.
    EXPECT_GE(::fcntl(write_end, F_SETPIPE_SZ, 1 << 18), 1 << 18);
  }
  ~Pipe() {
    ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  void put(std::size_t bytes, char c) {
    const std::string text(bytes, c);
    // A short write would leave a case with less output than it states. The assertion ends `put`
    // alone; the calling test runs on.
    ASSERT_EQ(::write(write_end, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_writer() {
    ::close(write_end);
    // Stops the destructor from closing the same number twice, when it might already belong to
    // another file.
    write_end = -1;
  }
  int read_end = -1, write_end = -1;
};

TEST(RenderOutput, ReadsPiecesOfAtMost16KiBUntilTheEnd) {
  Pipe pipe;
  pipe.put(40000, 'p');
  pipe.close_writer();
  std::string into;
  std::vector<std::size_t> sizes;
  for (;;) {
    const std::size_t before = into.size();
    auto read = read_output_piece(pipe.read_end, into, 67108880);
    ASSERT_TRUE(read) << read.error().message();
    if (*read == OutputRead::ended) break;
    sizes.push_back(into.size() - before);
  }
  // 40000 = 2 * 16384 + 7232. The call that reports the end is not in the list, as the loop breaks
  // before recording it.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{16384, 16384, 7232}));
  EXPECT_EQ(into, std::string(40000, 'p'));
}

TEST(RenderOutput, TheLimitHoldsForTheWholeOutput) {
  struct Case {
    std::size_t sent, limit;
    bool fits;
  } cases[] = {
      {65536, 65536, true},
      {65537, 65536, false},
      {10, 10, true},
      {11, 10, false},
  };
  for (const auto& c : cases) {
    Pipe pipe;
    pipe.put(c.sent, 'e');
    pipe.close_writer();
    std::string into;
    // Starts as `more` so that the loop makes its first call; it then stops at the end of the
    // output or at an error.
    vok_design::Result<OutputRead> read = OutputRead::more;
    while (read && *read == OutputRead::more)
      read = read_output_piece(pipe.read_end, into, c.limit);
    if (c.fits) {
      ASSERT_TRUE(read) << c.sent << ": " << read.error().message();
      EXPECT_EQ(into.size(), c.sent);
    } else {
      ASSERT_FALSE(read) << c.sent;
      EXPECT_EQ(read.error().message(), "Renderer output exceeds limits");
      // Even when refused, the text has not grown past the limit.
      EXPECT_LE(into.size(), c.limit);
    }
  }
}

TEST(RenderOutput, NothingReadyIsNotTheEnd) {
  Pipe pipe;
  std::string into;
  auto read = read_output_piece(pipe.read_end, into, 100);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, OutputRead::more);
  EXPECT_TRUE(into.empty());
  // No descriptor has the number -1, so the read itself fails, which must differ from nothing
  // being ready yet.
  auto failed = read_output_piece(-1, into, 100);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Cannot read renderer output: Bad file descriptor");
}

}  // namespace
}  // namespace vok_design_render
