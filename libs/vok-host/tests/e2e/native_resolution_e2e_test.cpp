// What a tapped native notification stands for, through the host's native push port as the
// client server calls it: the phone's own delivery, checked against the chats in the store and
// the notices open now (a chat's approval waiting here), with the deliveries and the phone's
// registration written to the real store as the relay's pass writes them.
#include <gtest/gtest.h>

#include "host_fixture.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_host/native_push.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_host::testing {
namespace {

namespace np = native_push;

std::string attention(char c) {
  return std::string(64, c);
}

TEST(NativeResolution, CurrentWhileOpenChatWhileItsChatIsLeftElseResolved) {
  HostFixture f({
      step("", call("memory.suggest", Json{{"topic", "units"}, {"correction", "use metres"}})),
      step("Noted."),
  });
  Subscriber s(*f.host);
  ASSERT_TRUE(f.conv().turns().start("Remember that I use metres", true));
  const Json approval = last_of(s.wait_for_kind("approval"), "approval");
  const auto open = f.notices().list();
  ASSERT_EQ(open.size(), 1U);
  const std::string notice = open[0].id;
  const std::string chat = f.conv().session_id();

  const auto records = f.x().engine->store()->records();
  const std::uint64_t far = np::now_seconds() + 86'400;
  auto registration = [&](std::string id, std::string owner, std::uint64_t expires) {
    const np::Registration r{.id = id,
                             .owner = std::move(owner),
                             .route = "route-1",
                             .expires_at = "2099-01-01T00:00:00Z",
                             .expires = expires,
                             .added_ms = 1};
    ASSERT_TRUE(records.put(np::kRegistrationKind, id, "", vok_core::json::to_value(r).value()));
  };
  auto delivery = [&](std::string request, std::string reg, std::string owner, char id,
                      std::string notice_id, std::optional<std::string> chat_id) {
    const np::Delivery d{.registration = std::move(reg),
                         .owner = std::move(owner),
                         .notice_id = std::move(notice_id),
                         .chat_id = std::move(chat_id),
                         .body = {.request_id = request,
                                  .attention_id = attention(id),
                                  .collapse_id = "c",
                                  .expiry = far,
                                  .kind = "needs_attention"},
                         .state = "accepted",
                         .attempts = 1,
                         .next_attempt = 0};
    ASSERT_TRUE(records.put(np::kDeliveryKind, request, "", vok_core::json::to_value(d).value()));
  };
  registration("reg-a", "phone-a", far);
  registration("reg-old", "phone-a", np::now_seconds());  // expired this second
  delivery("q1", "reg-a", "phone-a", 'a', notice, chat);
  delivery("q2", "reg-a", "phone-a", 'b', "chat:gone:1", chat);
  delivery("q3", "reg-a", "phone-a", 'c', "chat:gone:2", std::string("deleted-chat"));
  delivery("q4", "reg-a", "phone-a", 'd', notice, std::nullopt);
  delivery("q5", "reg-old", "phone-a", 'e', notice, chat);

  auto resolve = [&](std::string_view owner, std::string_view id) {
    auto got = f.served.native_push->native_push_resolution(owner, id);
    if (!got) return got.error().message();
    return vok_core::json::to_text(*got).value();
  };
  const struct {
    std::string owner, id, answer;
  } cases[] = {
      {"phone-a", attention('a'),
       R"({"attentionId":")" + attention('a') + R"(","state":"current","chatId":")" + chat +
           R"(","itemId":")" + notice + R"("})"},
      {"phone-a", attention('b'),
       R"({"attentionId":")" + attention('b') + R"(","state":"chat","chatId":")" + chat + R"("})"},
      // Its chat is gone and its notice is not open.
      {"phone-a", attention('c'),
       R"({"attentionId":")" + attention('c') + R"(","state":"resolved"})"},
      // Open, without a chat of its own and no attention item naming one.
      {"phone-a", attention('d'),
       R"({"attentionId":")" + attention('d') + R"(","state":"current","itemId":")" + notice +
           R"("})"},
      // An expired registration's notifications, another phone's, and none at all.
      {"phone-a", attention('e'),
       R"({"attentionId":")" + attention('e') + R"(","state":"resolved"})"},
      {"phone-b", attention('a'),
       R"({"attentionId":")" + attention('a') + R"(","state":"resolved"})"},
      {"phone-a", attention('z'),
       R"({"attentionId":")" + attention('z') + R"(","state":"resolved"})"},
      {"phone-a", std::string(63, 'a'), "invalid notification locator"},
      {"phone-a", std::string(64, '.'), "invalid notification locator"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.owner, c.id), c.answer) << c.id;

  // Once the approval is answered, the open notice resolves to its chat.
  ASSERT_TRUE(call_host(*f.host, "approve", Json{{"id", approval["id"]}, {"decision", "deny"}}));
  s.wait_for_kind("turn_finished");
  EXPECT_EQ(
      resolve("phone-a", attention('a')),
      R"({"attentionId":")" + attention('a') + R"(","state":"chat","chatId":")" + chat + R"("})");
}

// A finished turn is kept for the phones' relay under the turn's index in its chat, so each
// turn is one completion: two turns of the chat are two, each named by its own index.
TEST(NativeResolution, AFinishedTurnIsKeptOnceUnderItsIndex) {
  HostSetup setup;
  setup.push.native = np::Config{
      .origin = "https://relay.example", .route = "route-1", .until = np::now_seconds() + 86'400};
  HostFixture f({step("One."), step("Two.")}, std::move(setup));
  const auto records = f.x().engine->store()->records();
  const np::Registration phone{.id = "reg-a",
                               .owner = "phone-a",
                               .route = "route-1",
                               .expires_at = "2099-01-01T00:00:00Z",
                               .expires = np::now_seconds() + 86'400,
                               .added_ms = 1};
  ASSERT_TRUE(
      records.put(np::kRegistrationKind, phone.id, "", vok_core::json::to_value(phone).value()));
  Subscriber s(*f.host);
  const std::string chat = f.conv().session_id();
  std::size_t finished = 0;
  for (const char* text : {"First", "Second"}) {
    ASSERT_TRUE(f.conv().turns().start(text, true));
    s.wait_for_kind("turn_finished", ++finished);
  }
  std::vector<std::string> kept;
  for (const auto& listed : VOK_MUST(records.list(np::kCompletionKind, "")))
    kept.push_back(listed.value("id", ""));
  std::ranges::sort(kept);
  std::vector<std::string> expected{np::digest({"completed", chat, "0"}),
                                    np::digest({"completed", chat, "1"})};
  std::ranges::sort(expected);
  EXPECT_EQ(kept, expected);
}

}  // namespace
}  // namespace vok_host::testing
