// What a chat's question tells the person's phones: its notice (what the push sends) holds no
// part of a key the model's call carries, whole or cut short by a clip, while the card the
// person's own window shows keeps the call as asked.
#include <gtest/gtest.h>

#include "../../src/approvals.hpp"
#include "host_fixture.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_runtime/approval/preview.hpp"
#include "vok_runtime/approval/request.hpp"
#include "vok_turn/labels/labels.hpp"

namespace vok_host::testing {
namespace {

using vok_sdk::testing::call;

constexpr std::string_view kGitHubKey = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";

// Whether `text` holds kGitHubKey's prefix or any 8 characters of what follows it.
bool holds_part_of_token(std::string_view text) {
  if (text.find("ghp_") != std::string_view::npos) return true;
  const std::string_view run = kGitHubKey.substr(4);
  for (std::size_t i = 0; i + 8 <= run.size(); ++i)
    if (text.find(run.substr(i, 8)) != std::string_view::npos) return true;
  return false;
}

TEST(NoticeWords, AChatsQuestionReachesThePhonesWithoutTheKeyItsCardShows) {
  const std::string correction = "push with the token " + std::string(kGitHubKey);
  HostFixture f(
      {step("", call("memory.suggest", Json{{"topic", "pushes"}, {"correction", correction}})),
       step("Noted.")});
  Subscriber s(*f.host);
  ASSERT_TRUE(f.conv().turns().start("Remember how I push", true));
  const Json card = last_of(s.wait_for_kind("approval"), "approval");
  ASSERT_FALSE(card.is_null());
  // The owner's own card shows the call as asked, its line the call's preview.
  EXPECT_EQ(card["request"]["input"]["correction"], correction);
  EXPECT_EQ(card["line"], card["request"]["preview"]) << card.dump();
  EXPECT_NE(card["line"].get<std::string>().find("ghp_"), std::string::npos) << card.dump();

  const auto notices = f.notices().list();
  const auto mine = std::ranges::find(notices, "chat:" + f.conv().session_id(), &Notice::tag);
  ASSERT_NE(mine, notices.end());
  EXPECT_FALSE(holds_part_of_token(mine->title)) << mine->title;
  EXPECT_FALSE(holds_part_of_token(mine->body)) << mine->body;
  EXPECT_NE(mine->body.find("[redacted]"), std::string::npos) << mine->body;

  ASSERT_TRUE(call_host(*f.host, "approve", Json{{"id", card["id"]}, {"decision", "deny"}}));
  s.wait_for_kind("turn_finished");
}

// The notice's 140 characters, its line's own clips and the preview's 48 characters of a value
// cut the key at every place in turn: none leaves a part of it, with the question's request
// and, for a question that carries no request, with its own texts.
TEST(NoticeWords, NoClipLeavesAPartOfTheKey) {
  const vok_turn::labels::Labels labels;
  for (std::size_t pad = 0; pad <= 160; pad += 4) {
    SCOPED_TRACE(pad);
    vok_runtime::approval::ApprovalRequest request;
    request.action = "sync.push";
    request.summary = "Push the changes";
    request.risk = vok_core::RiskTier::Mutate;
    request.input =
        Json{{"remote", std::string(pad, 'r') + " " + std::string(kGitHubKey) + " end"}};
    request.grant_class = "sync.push";
    request.preview = vok_runtime::approval::preview_call(request.action, *request.input);
    const Json asked{{"session", "s1"},
                     {"chat", "Sync"},
                     {"asked_ms", 1},
                     {"title", "VOK wants to:"},
                     {"line", labels.approval_line(request)},
                     {"request", *vok_core::json::to_value(request)}};
    Json bare = asked;
    bare["request"] = nullptr;
    bare["line"] = std::string(pad, 'r') + " " + std::string(kGitHubKey) + " end";
    for (const Json& question : {asked, bare}) {
      const auto notice = question_notice(question, labels);
      ASSERT_TRUE(notice);
      EXPECT_FALSE(holds_part_of_token(notice->body)) << notice->body;
      EXPECT_EQ(notice->tag, "chat:s1");
    }
  }
}

// A question that carries no request gives its own texts, trimmed of every white space the
// text may end or begin with, not only of spaces and line ends.
TEST(NoticeWords, TheWordsAreTrimmedOfAnyWhiteSpace) {
  const vok_turn::labels::Labels labels;
  for (const std::string edge : {" ", "\t\n", "\f\v", "\u00a0", "\u2028", "\u3000 \u00a0"}) {
    SCOPED_TRACE(edge);
    const Json question{{"session", "s1"},
                        {"chat", "Sync"},
                        {"asked_ms", 1},
                        {"title", edge + "Send"},
                        {"line", "the report" + edge},
                        {"request", nullptr}};
    const auto notice = question_notice(question, labels);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->body, "Send the report");
  }
}

}  // namespace
}  // namespace vok_host::testing
