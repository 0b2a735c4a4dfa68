// Approval titles and buttons from a table of requests, the JSON of a button, and the channel
// approver: answers pass unchanged, every way the person cannot answer is deny, an abandoned
// request is seen by its holder, and requests wait in order and are answered in any order.
#include <gtest/gtest.h>

#include <thread>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_turn/approval/channel.hpp"
#include "vok_turn/approval/choice.hpp"

namespace vok_turn::approval {
namespace {

namespace json = vok_core::json;
using D = ApprovalDecision;

// The defaults describe the plain case: it may be remembered, was not cut short, and comes from no
// named agent, which the titles word as "VOK".
ApprovalRequest request(std::string action, std::string grant_class, std::string preview = "",
                        bool ask_each_time = false, bool cut_short = false,
                        std::optional<std::string> agent = std::nullopt) {
  ApprovalRequest r;
  r.action = std::move(action);
  r.grant_class = std::move(grant_class);
  r.preview = std::move(preview);
  r.ask_each_time = ask_each_time;
  r.cut_short = cut_short;
  r.agent = std::move(agent);
  return r;
}

// Turning the list into JSON lets one comparison cover the labels, the decisions, the hints and
// their order.
std::string buttons(const std::vector<Choice>& choices) {
  return *json::to_text(choices);
}

TEST(ApprovalChoices, TitlesAndButtonsFollowTheFirstMatchingRule) {
  struct Case {
    ApprovalRequest request;
    std::string title;
    std::string choices;
  };
  // Title and buttons are chosen separately: a cut-short install takes the "cut short" title but
  // keeps its Install button. For acquire_capability, a worded preview gives Install, while a
  // blank one or the call's own form gives Connect. A repeated action puts Skip, the deny, first.
  // With ask_each_time no session or lasting grant is offered. The command wording depends on the
  // grant class beginning with "process.start:", colon included, so "process.starter:x" gets the
  // general buttons although its action is process.start.
  const std::vector<Case> cases = {
      {request("acquire_capability", "web", "Install Node.js", false, true),
       "This was cut short and may already have happened. Do it again?",
       R"([{"label":"Install","decision":"allow_once"},{"label":"Not now","decision":"deny"}])"},
      {request("acquire_capability", "web", "acquire_capability(web)"), "VOK needs this to finish:",
       R"([{"label":"Connect","decision":"allow_once"},{"label":"Not now","decision":"deny"}])"},
      {request("acquire_capability", "web", "   ", false, false, "Ada"),
       "Ada needs this to finish:",
       R"([{"label":"Connect","decision":"allow_once"},{"label":"Not now","decision":"deny"}])"},
      {request("files.write", "files", "", false, true),
       "This was cut short and may already have happened. Do it again?",
       R"([{"label":"Skip","decision":"deny"},{"label":"Do it again","decision":"allow_once"}])"},
      {request("computer.click", "computer", "", true, false, "Research"),
       "Research wants to use your computer:",
       R"([{"label":"Allow","decision":"allow_once"},{"label":"Deny","decision":"deny"}])"},
      {request("process.start", "process.start:npm test", "", true), "VOK wants to:",
       R"([{"label":"Allow once","decision":"allow_once"},{"label":"Deny","decision":"deny"}])"},
      {request("process.start", "process.start:", ""), "VOK wants to:",
       R"([{"label":"Allow once","decision":"allow_once"},)"
       R"({"label":"Allow this command for this session","decision":"allow_session"},)"
       R"({"label":"Always allow this command","decision":"allow_always"},)"
       R"({"label":"Deny","decision":"deny"}])"},
      {request("browser.open", "browser.signed_in:mail.example.com", ""), "VOK wants to:",
       R"([{"label":"Allow once","decision":"allow_once"},)"
       R"({"label":"Allow for this session","decision":"allow_session","hint":"don't ask again for `browser.signed_in:mail.example.com`"},)"
       R"({"label":"Always in this project","decision":"allow_always","hint":"until you remove it in /grants"},)"
       R"({"label":"Deny","decision":"deny"}])"},
      {request("process.start", "process.starter:x", ""), "VOK wants to:",
       R"([{"label":"Allow once","decision":"allow_once"},)"
       R"({"label":"Allow for this session","decision":"allow_session","hint":"don't ask again for `process.starter:x`"},)"
       R"({"label":"Always in this project","decision":"allow_always","hint":"until you remove it in /grants"},)"
       R"({"label":"Deny","decision":"deny"}])"},
      {request("files.write", "", ""), "VOK wants to:",
       R"([{"label":"Allow once","decision":"allow_once"},)"
       R"({"label":"Allow for this session","decision":"allow_session","hint":"don't ask again for ``"},)"
       R"({"label":"Always in this project","decision":"allow_always","hint":"until you remove it in /grants"},)"
       R"({"label":"Deny","decision":"deny"}])"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure of either check below, by its action and grant class.
    SCOPED_TRACE(c.request.action + " " + c.request.grant_class);
    EXPECT_EQ(approval_title(c.request), c.title);
    EXPECT_EQ(buttons(approval_choices(c.request)), c.choices);
  }
}

TEST(ApprovalChoices, ReadsTheObjectAndTheArrayForm) {
  const Choice deny{.label = "Deny", .decision = D::Deny, .hint = std::nullopt};
  // An unknown key is skipped when the object form is read, so a writer may add fields without
  // breaking this reader.
  EXPECT_EQ(*json::from_text<Choice>(R"({"label":"Deny","decision":"deny","extra":1})"), deny);
  EXPECT_EQ(*json::from_text<Choice>(R"(["Deny","deny",null])"), deny);
  // The array form holds all three elements, the hint's included.
  const auto short_array = json::from_text<Choice>(R"(["Deny","deny"])");
  // Has to be an assertion: the error is read next, and there is none if the parse succeeded.
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message(),
            "invalid length 2, expected struct Choice with 3 elements");
  // Written, a choice without a hint has no "hint" key; read, a missing one is no hint.
  EXPECT_EQ(*json::to_text(deny), R"({"label":"Deny","decision":"deny"})");
  EXPECT_EQ(*json::from_text<Choice>(R"({"label":"Deny","decision":"deny"})"), deny);
  // A decision has no default, so a button without one is an error. A repeated key is refused as
  // well instead of letting one of the two labels win.
  EXPECT_FALSE(json::from_text<Choice>(R"({"label":"Deny"})"));
  EXPECT_FALSE(json::from_text<Choice>(R"({"label":"Deny","decision":"deny","label":"x"})"));
}

// Each test opens its own channel; the fixture only shares the request, so no queue or receiver is
// carried over between tests.
class Channel : public ::testing::Test {
 protected:
  ApprovalRequest asked = request("journal.write", "journal", "journal.write(text)");
};

TEST_F(Channel, AnAnswerReachesTheTurnUnchanged) {
  auto [approver, rx] = ChannelApprover::channel();
  // decide blocks the thread that calls it, so the answer has to come from another one. The
  // jthread is declared after the receiver it refers to and is therefore joined before the
  // receiver is destroyed.
  std::jthread person([&rx = rx] {
    auto pending = rx.recv(vok_os::sync::CancelToken::never());
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->request.action, "journal.write");
    // Answering uses up the pending approval, hence the move. AllowSession is sent because it
    // can't be mistaken for the deny that stands in for a missing answer.
    std::move(*pending).answer(D::AllowSession);
  });
  EXPECT_EQ(approver->decide(asked, vok_os::sync::CancelToken()), D::AllowSession);
}

TEST_F(Channel, WithoutAReceivingEndTheAnswerIsDenyAtOnce) {
  auto [approver, rx] = ChannelApprover::channel();
  { auto gone = std::move(rx); }
  // No other thread exists that could answer, so a decide that waited here would hang the test
  // instead of failing it.
  EXPECT_EQ(approver->decide(asked, vok_os::sync::CancelToken()), D::Deny);
}

TEST_F(Channel, APendingApprovalDroppedUnansweredIsDeny) {
  auto [approver, rx] = ChannelApprover::channel();
  // Taking the request off the queue is not an answer. The pending approval is destroyed when the
  // lambda returns, and that must release the waiting turn.
  std::jthread forwarder([&rx = rx] {
    auto pending = rx.recv(vok_os::sync::CancelToken::never());
    ASSERT_TRUE(pending);  // and dropped here, unanswered
  });
  EXPECT_EQ(approver->decide(asked, vok_os::sync::CancelToken()), D::Deny);
}

TEST_F(Channel, RequestsStillQueuedWhenTheReceiverGoesAreDenied) {
  auto [approver, rx] = ChannelApprover::channel();
  std::optional<D> answer;
  // The thread holds its own copy of the approver. The loop after it waits until the request is
  // really queued; without it the receiver could be gone before decide starts, and this would
  // repeat the test without a receiving end.
  std::jthread turn([&, a = approver] { answer = a->decide(asked, vok_os::sync::CancelToken()); });
  while (rx.size() == 0) std::this_thread::yield();
  { auto gone = std::move(rx); }
  // The join comes before the answer is read, since the other thread writes it.
  turn.join();
  EXPECT_EQ(answer, D::Deny);
}

TEST_F(Channel, AnAbandonedRequestIsClosedAndALateAnswerDoesNothing) {
  auto [approver, rx] = ChannelApprover::channel();
  vok_os::sync::CancelToken turn_cancel;
  // Starts with a decision, so that finding nullopt at the end proves decide returned it and it
  // was not merely left unset.
  std::optional<D> answer = D::AllowOnce;
  std::jthread turn([&, a = approver] { answer = a->decide(asked, turn_cancel); });
  auto pending = rx.recv(vok_os::sync::CancelToken::never());
  ASSERT_TRUE(pending);
  // A token that is already cancelled turns closed into a check that doesn't wait: it returns
  // false while the turn is still there.
  vok_os::sync::CancelToken gave_up;
  gave_up.cancel();
  EXPECT_FALSE(pending->closed(gave_up));  // the turn still waits
  turn_cancel.cancel();
  // This token is never cancelled, so closed returns only once the turn has let go. That is how
  // the holder of a request learns that it can stop asking.
  EXPECT_TRUE(pending->closed(vok_os::sync::CancelToken::never()));
  turn.join();
  EXPECT_EQ(answer, std::nullopt);             // the turn is gone: nothing was decided
  std::move(*pending).answer(D::AllowAlways);  // without effect, and no crash
}

TEST_F(Channel, RequestsArriveInOrderAndAreAnsweredInAnyOrder) {
  auto [approver, rx] = ChannelApprover::channel();
  std::optional<D> first;
  std::optional<D> second;
  ApprovalRequest other = asked;
  other.action = "journal.erase";
  // The loop below lets the second thread start only when the first request is in the queue.
  // Started together, either could arrive first and the order checked here would be chance.
  std::jthread a([&, ap = approver] { first = ap->decide(asked, vok_os::sync::CancelToken()); });
  while (rx.size() == 0) std::this_thread::yield();
  std::jthread b([&, ap = approver] { second = ap->decide(other, vok_os::sync::CancelToken()); });
  auto p1 = rx.recv(vok_os::sync::CancelToken::never());
  auto p2 = rx.recv(vok_os::sync::CancelToken::never());
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->request.action, "journal.write");
  EXPECT_EQ(p2->request.action, "journal.erase");
  // The later request is answered first, and its turn must finish while the earlier one goes on
  // waiting.
  std::move(*p2).answer(D::Deny);
  b.join();
  EXPECT_EQ(second, D::Deny);
  // Reading this without a lock is fine at this point: the first thread writes it only after
  // decide returns, and its request is answered on the next line.
  EXPECT_FALSE(first.has_value());  // still waiting: there is no time limit
  std::move(*p1).answer(D::AllowOnce);
  a.join();
  EXPECT_EQ(first, D::AllowOnce);
}

}  // namespace
}  // namespace vok_turn::approval
