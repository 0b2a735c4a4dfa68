// The notification pass's choice of who gets which notice, and the wait it reads.
#include <gtest/gtest.h>

#include "../src/notify/notifier.hpp"

namespace vok_host::notify {
namespace {

Device device(std::string endpoint, std::uint64_t added_ms) {
  return Device{.endpoint = std::move(endpoint),
                .p256dh = "k",
                .auth = "a",
                .name = "d",
                .added_ms = added_ms,
                .by = "local",
                .origin = ""};
}

Notice notice(std::string id, std::uint64_t at_ms) {
  return Notice{.id = std::move(id), .title = "t", .body = "b", .tag = "g", .at_ms = at_ms};
}

constexpr std::uint64_t kWait = 60'000;
constexpr std::uint64_t kNow = 200'000'000;

TEST(NotifyPlan, DueNoticesGoNoticeByNoticeToEveryDeviceThatShouldHaveThem) {
  const std::vector<Device> devices = {device("https://a", 1000), device("https://b", 5000)};
  const std::vector<Notice> notices = {notice("n1", kNow - kWait), notice("n2", 2000)};
  // n2 was raised before the second device was added: only the first gets it.
  const Plan p = plan(devices, notices, {}, {}, kNow, kWait);
  EXPECT_EQ(p.pairs, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 0}}));
  EXPECT_FALSE(p.waiting);  // n2 is more than a day old: passed over, nothing waits for it

  const std::vector<Notice> recent = {notice("n1", kNow - kWait), notice("n2", kNow - 3'600'000)};
  EXPECT_EQ(plan(devices, recent, {}, {}, kNow, kWait).pairs,
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
}

TEST(NotifyPlan, MarkedInViewYoungAndOldNoticesWaitOrPass) {
  const std::vector<Device> devices = {device("https://a", 0), device("https://b", 0)};
  const std::string a = devices[0].id();
  const std::string b = devices[1].id();
  struct Case {
    const char* what;
    std::vector<Notice> notices;
    std::set<std::string, std::less<>> marks;
    std::map<std::string, std::uint64_t, std::less<>> in_view;
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    bool waiting;
  };
  const Case cases[] = {
      {"nothing waits", {}, {}, {}, {}, false},
      {"younger than the wait", {notice("n", kNow - kWait + 1)}, {}, {}, {}, true},
      {"exactly the wait old", {notice("n", kNow - kWait)}, {}, {}, {{0, 0}, {1, 0}}, false},
      {"raised in the future counts as age 0", {notice("n", kNow + 5)}, {}, {}, {}, true},
      {"a day old still goes", {notice("n", kNow - 86'400'000)}, {}, {}, {{0, 0}, {1, 0}}, false},
      {"older than a day", {notice("n", kNow - 86'400'001)}, {}, {}, {}, false},
      {"marked for one device",
       {notice("n", 0 + kNow - kWait)},
       {mark("n", a)},
       {},
       {{1, 0}},
       false},
      {"in view until later", {notice("n", kNow - kWait)}, {}, {{b, kNow + 1}}, {{0, 0}}, true},
      {"in view no more", {notice("n", kNow - kWait)}, {}, {{b, kNow}}, {{0, 0}, {1, 0}}, false},
  };
  for (const Case& c : cases) {
    const Plan p = plan(devices, c.notices, c.marks, c.in_view, kNow, kWait);
    EXPECT_EQ(p.pairs, c.pairs) << c.what;
    EXPECT_EQ(p.waiting, c.waiting) << c.what;
  }
  // With notices and no device, a young notice still keeps the task waiting.
  EXPECT_TRUE(plan({}, {notice("n", kNow - 1)}, {}, {}, kNow, kWait).waiting);
  EXPECT_FALSE(plan({}, {notice("n", kNow - kWait)}, {}, {}, kNow, kWait).waiting);
}

TEST(NotifyPlan, TheWaitIsDigitsAfterAnOptionalPlusElseAMinute) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string_view> text;
    milliseconds wait;
  };
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, milliseconds(60'000)},
           {"", milliseconds(60'000)},
           {"0", milliseconds(0)},
           {"+1500", milliseconds(1500)},
           {"+", milliseconds(60'000)},
           {"-1", milliseconds(60'000)},
           {"abc", milliseconds(60'000)},
           {"12a", milliseconds(60'000)},
           {" 5", milliseconds(60'000)},
           {"99999999999999999999", milliseconds(60'000)},
       })
    EXPECT_EQ(push_wait_from(c.text), c.wait) << c.text.value_or("(unset)");
}

}  // namespace
}  // namespace vok_host::notify
