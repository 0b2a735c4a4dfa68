// The idle trim: when a look trims (a table of heaps), and a trim handing the free pages of a
// burst of work back to the system.
#include "vok_desktop/cli/idle_trim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace vok_desktop::cli;

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(IdleTrim, WhenALookTrims) {
  const HeapLook rest{.in_use = 40 * kMiB, .free_held = 6 * kMiB};
  struct Case {
    const char* what;
    HeapLook before;
    HeapLook now;
    std::optional<HeapLook> last_trim;
    bool trims;
  };
  const Case cases[] = {
      {"at rest, free held, never trimmed", rest, rest, std::nullopt, true},
      {"a little work since the look before",
       {40 * kMiB - kQuiet / 2, 6 * kMiB},
       rest,
       std::nullopt,
       true},
      {"busy: allocating", {38 * kMiB, 6 * kMiB}, rest, std::nullopt, false},
      {"busy: freeing", {43 * kMiB, 3 * kMiB}, rest, std::nullopt, false},
      {"a burst that gave back what it took", {40 * kMiB, kMiB}, rest, std::nullopt, false},
      {"little free", {40 * kMiB, kMiB / 2}, {40 * kMiB, kMiB / 2}, std::nullopt, false},
      {"the same heap as at the last trim", rest, rest, rest, false},
      {"work since the last trim", rest, rest, HeapLook{30 * kMiB, 6 * kMiB}, true},
      {"more freed since the last trim", rest, rest, HeapLook{40 * kMiB, 2 * kMiB}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(worth_trimming(c.before, c.now, c.last_trim), c.trims) << c.what;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The sanitizers' allocators are not malloc's arenas: only the plain build trims.
std::size_t resident_anonymous_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

TEST(IdleTrim, HandsBackTheFreePagesOfABurstOnceAtRest) {
  IdleTrim trim(std::chrono::hours(1));
  // 32 MiB in blocks malloc keeps in its heap, written, then freed below a block still held:
  // the heap's top cannot shrink, and the freed pages stay resident.
  std::vector<char*> blocks;
  for (int i = 0; i < 512; ++i) {
    auto* block = static_cast<char*>(std::malloc(64 << 10));
    for (std::size_t at = 0; at < (64 << 10); at += 4096) block[at] = 1;
    blocks.push_back(block);
  }
  auto* held = static_cast<char*>(std::malloc(64 << 10));
  held[0] = 1;
  for (auto* block : blocks) std::free(block);
  const std::size_t burst = resident_anonymous_kb();

  EXPECT_FALSE(trim.look()) << "the burst itself is not rest";
  EXPECT_TRUE(trim.look());
  EXPECT_LT(resident_anonymous_kb() + 16 * 1024, burst);
  EXPECT_FALSE(trim.look()) << "nothing more to give";
  std::free(held);
}
#endif

}  // namespace
