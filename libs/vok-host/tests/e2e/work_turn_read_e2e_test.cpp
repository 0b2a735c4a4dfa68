// A new chat's work read while its first turn is stored and its end not yet noted in the chat:
// "work_get" answers the chat's transcript as "transcript" does, without the turn that still
// runs, and with it once its end is noted.
#include <gtest/gtest.h>

#include <latch>
#include <string>

#include "host_fixture.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_runtime/session/session.hpp"

namespace vok_host::testing {
namespace {

// Handed to HostFixture as a hook: it moves the app out and back in with a real orchestrator
// factory, and ignores the path.
void with_real_orchestrator(vok_interact::interaction::App& app, const std::filesystem::path&) {
  app = std::move(app).with_orchestrate(
      std::make_shared<vok_orchestrate::core::ProjectOrchestratorFactory>());
}

// Asks "summary" for the location first, since the project ref needs it. A failed call is recorded
// without stopping the test and gives a null Json.
Json work_op(Host& host, std::string_view kind, Json input) {
  const Json location = (*call_host(host, "summary"))["location"];
  auto r = call_host(host, "resource",
                     Json{{"ref", Json{{"location", location}, {"kind", "project"}, {"id", ""}}},
                          {"operation", Json{{"kind", kind}, {"input", std::move(input)}}}});
  EXPECT_TRUE(r) << kind << ": " << r.error().chain();
  return r ? *r : Json();
}

TEST(HostWorkTurnRead, AWorkItemsTranscriptLeavesOutTheTurnThatStillRuns) {
  HostFixture f({step("Noted.")}, {}, with_real_orchestrator);
  Host& host = *f.host;
  std::latch reached(1);
  std::latch release(1);
  // The hook parks the turn at its notes: `reached` tells the test it got there, `release` lets it
  // go on.
  registry(host).hold_turn_notes([&] {
    reached.count_down();
    release.wait();
  });
  // Subscribed before the work is admitted, so the turn's end cannot pass unseen.
  Subscriber feed(host);
  const Json receipt = work_op(host, "work_admit",
                               Json{{"request_id", "new-chat-1"},
                                    {"target", Json{{"kind", "general"}, {"model", nullptr}}},
                                    {"task", Json{{"objective", "Note the units"}}}});
  const std::string chat = receipt.value("conversation", "");
  ASSERT_FALSE(chat.empty()) << receipt.dump();
  work_op(host, "work_execute", Json{{"receipt", receipt["id"]}});
  reached.wait();
  // Reads the store directly: without a stored turn, the empty transcript expected below would
  // prove nothing about leaving one out.
  const auto kept = vok_runtime::session::open(*f.x().engine, chat);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->record.turn_count, 1U) << "the store holds the turn";

  const Json work = Json{{"work", receipt["work"]}};
  // A failed call would yield null here, which does not equal an empty array.
  EXPECT_EQ(work_op(host, "work_get", work)["transcript"], Json::array());

  release.count_down();
  // Matched by chat, so another session's end does not count.
  feed.wait([&](const std::vector<Json>& seen) {
    return std::ranges::any_of(seen, [&](const Json& e) {
      return e.value("kind", "") == "turn_finished" && e.value("session", "") == chat;
    });
  });
  const Json after = work_op(host, "work_get", work)["transcript"];
  // Stops on an empty transcript, because indexing a const array past its end is undefined.
  ASSERT_EQ(after.size(), 1U) << after.dump();
  EXPECT_EQ(after[0]["input"], "Note the units");
}

}  // namespace
}  // namespace vok_host::testing
