// The approval gate on a real store folder: session and lasting grants, requests asked each
// time, the approver's answers and what is remembered of them, listing and removing lasting
// grants, a store that refuses a write, cancellation, and checks that run while another
// waits for its answer.
#include "vok_runtime/approval/gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "mcp_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_os/log.hpp"
#include "vok_os/sync/oneshot.hpp"
#include "vok_store/store.hpp"
#include "vok_test/store_fixture.hpp"

namespace vok_runtime::approval {
namespace {

namespace json = vok_core::json;
using json::Value;
using vok_core::RiskTier;
using vok_core::time::DateTime;
using vok_os::sync::CancelToken;
using vok_os::sync::OneShot;

constexpr std::string_view kProject = "0b9f6a52-8a1e-4f4e-9d57-2f3b8a4c1d10";
constexpr std::string_view kOtherProject = "5d1c2e7a-3b4f-4a60-8e21-9c7d6b5a4f3e";

// Answers from a script, in order, and keeps every request it was asked.
class ScriptedApprover final : public Approver {
 public:
  explicit ScriptedApprover(std::deque<ApprovalDecision> answers = {})
      : answers_(std::move(answers)) {}

  std::optional<ApprovalDecision> decide(const ApprovalRequest& request,
                                         const CancelToken&) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(request);
    if (answers_.empty()) {
      ADD_FAILURE() << "asked beyond the script: " << request.grant_class;
      return ApprovalDecision::Deny;
    }
    const auto answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

  void then(ApprovalDecision answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
  }
  std::size_t asked() const {
    std::lock_guard lock(mutex_);
    return asked_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<ApprovalDecision> answers_;
  std::vector<ApprovalRequest> asked_;
};

ApprovalRequest request_of(std::string grant_class, bool ask_each_time = false) {
  ApprovalRequest r;
  r.action = "files.write";
  r.summary = "Write a file";
  r.risk = RiskTier::Mutate;
  r.input = Value::parse(R"({"path":"notes.md"})");
  r.grant_class = std::move(grant_class);
  r.preview = R"(files.write(path="notes.md"))";
  r.ask_each_time = ask_each_time;
  return r;
}

// A store folder whose write clock the test sets: each write is one second after the last,
// and a time past the year 9999 makes every write fail.
struct StoreFolder {
  vok_test::TempDir dir;
  std::shared_ptr<std::atomic<std::int64_t>> second =
      std::make_shared<std::atomic<std::int64_t>>(1767323045);  // 2026-01-02T03:04:05Z
  std::shared_ptr<const vok_store::Store> store = open();

  std::shared_ptr<const vok_store::Store> open() {
    vok_store::OpenOptions options;
    options.clock = [s = second] { return DateTime{(*s)++, 0, 0}; };
    return std::make_shared<const vok_store::Store>(vok_test::open_store(dir.path(), options));
  }
};

std::optional<ApprovalDecision> check(ApprovalGate& gate, const ApprovalRequest& r) {
  return gate.check(r, CancelToken::never());
}

TEST(ApprovalGate, SessionAnswerCoversLaterCallsOfTheClass) {
  auto approver = std::make_shared<ScriptedApprover>(
      std::deque{ApprovalDecision::AllowSession, ApprovalDecision::AllowOnce});
  ApprovalGate gate(approver);
  EXPECT_FALSE(gate.is_granted("files:a"));

  EXPECT_EQ(check(gate, request_of("files:a")), ApprovalDecision::AllowSession);
  EXPECT_EQ(check(gate, request_of("files:a")), ApprovalDecision::AllowSession);
  EXPECT_EQ(approver->asked(), 1u);
  EXPECT_TRUE(gate.is_granted("files:a"));
  // Classes are compared byte for byte.
  EXPECT_FALSE(gate.is_granted("files:A"));
  EXPECT_EQ(check(gate, request_of("files:A")), ApprovalDecision::AllowOnce);

  gate.remember(request_of("files:a"), ApprovalDecision::AllowSession);
  gate.remember(request_of("b"), ApprovalDecision::AllowSession);
  EXPECT_EQ(gate.grants(), (std::vector<std::string>{"b", "files:a"}));
}

TEST(ApprovalGate, OnceAndDenyLeaveNoTrace) {
  auto approver = std::make_shared<ScriptedApprover>(
      std::deque{ApprovalDecision::AllowOnce, ApprovalDecision::Deny, ApprovalDecision::AllowOnce});
  StoreFolder folder;
  ApprovalGate gate(approver);
  gate.keep_in(folder.store, std::string(kProject));

  EXPECT_EQ(check(gate, request_of("c")), ApprovalDecision::AllowOnce);
  EXPECT_EQ(check(gate, request_of("c")), ApprovalDecision::Deny);
  EXPECT_EQ(check(gate, request_of("c")), ApprovalDecision::AllowOnce);
  EXPECT_EQ(approver->asked(), 3u);
  EXPECT_TRUE(gate.grants().empty());
  EXPECT_TRUE(lasting_grants(*folder.store, kProject).empty());
}

TEST(ApprovalGate, AlwaysAnswerIsKeptForTheProjectInTheStore) {
  StoreFolder folder;
  auto approver = std::make_shared<ScriptedApprover>(std::deque{ApprovalDecision::AllowAlways});
  ApprovalGate gate(approver);
  gate.keep_in(folder.store, std::string(kProject));

  EXPECT_EQ(check(gate, request_of("files:a")), ApprovalDecision::AllowAlways);
  EXPECT_EQ(check(gate, request_of("files:a")), ApprovalDecision::AllowAlways);
  EXPECT_EQ(approver->asked(), 1u);
  EXPECT_TRUE(gate.grants().empty());  // kept in the store, not in the session
  EXPECT_TRUE(gate.lasting_has("files:a"));
  EXPECT_TRUE(gate.is_granted("files:a"));

  const auto record =
      folder.store->records().get("approval_grant", std::string(kProject) + "/files:a");
  ASSERT_TRUE(record && *record);
  const std::string text = json::dump(**record);
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"class":"files:a","action":"files.write",)"
                       R"j("preview":"files.write\(path=\\"notes.md\\"\)",)j"
                       R"("granted_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z"\})")))
      << text;

  // A new gate on the same store and project finds it; another project does not.
  auto second = std::make_shared<ScriptedApprover>(std::deque{ApprovalDecision::AllowOnce});
  ApprovalGate later(second);
  later.keep_in(folder.store, std::string(kProject));
  EXPECT_EQ(check(later, request_of("files:a")), ApprovalDecision::AllowAlways);
  later.keep_in(folder.store, std::string(kOtherProject));
  EXPECT_FALSE(later.is_granted("files:a"));
  EXPECT_EQ(check(later, request_of("files:a")), ApprovalDecision::AllowOnce);
  EXPECT_EQ(second->asked(), 1u);
}

TEST(ApprovalGate, AlwaysAnswerWithoutAStoreActsForTheSession) {
  auto approver = std::make_shared<ScriptedApprover>(std::deque{ApprovalDecision::AllowAlways});
  ApprovalGate gate(approver);
  EXPECT_EQ(check(gate, request_of("x")), ApprovalDecision::AllowAlways);
  EXPECT_EQ(gate.grants(), (std::vector<std::string>{"x"}));
  EXPECT_FALSE(gate.lasting_has("x"));
  EXPECT_EQ(check(gate, request_of("x")), ApprovalDecision::AllowSession);
  EXPECT_EQ(approver->asked(), 1u);
}

TEST(ApprovalGate, RequestsAskedEachTimeAreAskedAndNeverRemembered) {
  StoreFolder folder;
  auto approver = std::make_shared<ScriptedApprover>();
  ApprovalGate gate(approver);
  gate.keep_in(folder.store, std::string(kProject));
  gate.remember(request_of("c"), ApprovalDecision::AllowSession);

  const std::pair<ApprovalDecision, ApprovalDecision> cases[] = {
      {ApprovalDecision::AllowAlways, ApprovalDecision::AllowOnce},
      {ApprovalDecision::AllowSession, ApprovalDecision::AllowOnce},
      {ApprovalDecision::AllowOnce, ApprovalDecision::AllowOnce},
      {ApprovalDecision::Deny, ApprovalDecision::Deny},
  };
  for (const auto& [answer, result] : cases) {
    approver->then(answer);
    EXPECT_EQ(check(gate, request_of("c", true)), result);
    approver->then(answer);
    EXPECT_EQ(check(gate, request_of("fresh", true)), result);
  }
  EXPECT_EQ(approver->asked(), 8u);
  EXPECT_EQ(gate.grants(), (std::vector<std::string>{"c"}));
  EXPECT_FALSE(gate.lasting_has("fresh"));

  gate.remember(request_of("fresh", true), ApprovalDecision::AllowAlways);
  gate.remember(request_of("other", true), ApprovalDecision::AllowSession);
  EXPECT_EQ(gate.grants(), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(lasting_grants(*folder.store, kProject).empty());
}

TEST(ApprovalGate, RevokeAllForgetsSessionGrantsButNotLastingOnes) {
  StoreFolder folder;
  auto approver = std::make_shared<ScriptedApprover>(std::deque{
      ApprovalDecision::AllowSession, ApprovalDecision::AllowAlways, ApprovalDecision::AllowOnce});
  ApprovalGate gate(approver);
  gate.keep_in(folder.store, std::string(kProject));
  EXPECT_EQ(check(gate, request_of("s")), ApprovalDecision::AllowSession);
  EXPECT_EQ(check(gate, request_of("l")), ApprovalDecision::AllowAlways);

  gate.revoke_all();
  EXPECT_TRUE(gate.grants().empty());
  EXPECT_EQ(check(gate, request_of("s")), ApprovalDecision::AllowOnce);
  EXPECT_EQ(check(gate, request_of("l")), ApprovalDecision::AllowAlways);
  EXPECT_EQ(approver->asked(), 3u);

  // Switching projects keeps the session grants.
  gate.remember(request_of("s"), ApprovalDecision::AllowSession);
  gate.keep_in(folder.store, std::string(kOtherProject));
  EXPECT_TRUE(gate.is_granted("s"));
  EXPECT_FALSE(gate.is_granted("l"));
}

TEST(ApprovalGate, RevokeForgetsOneSessionGrant) {
  StoreFolder folder;
  auto approver = std::make_shared<ScriptedApprover>(std::deque{ApprovalDecision::AllowOnce});
  ApprovalGate gate(approver);
  gate.keep_in(folder.store, std::string(kProject));
  gate.remember(request_of("a"), ApprovalDecision::AllowSession);
  gate.remember(request_of("b"), ApprovalDecision::AllowSession);
  gate.remember(request_of("l"), ApprovalDecision::AllowAlways);
  EXPECT_TRUE(gate.revoke("a"));
  EXPECT_FALSE(gate.revoke("a"));
  EXPECT_FALSE(gate.revoke("l"));  // a lasting grant is no session grant
  EXPECT_EQ(gate.grants(), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(gate.is_granted("l"));
  EXPECT_EQ(check(gate, request_of("a")), ApprovalDecision::AllowOnce);
  EXPECT_EQ(approver->asked(), 1u);
}

TEST(LastingGrants, AreListedInWriteOrderAndRemovedOneByOne) {
  StoreFolder folder;
  ApprovalGate gate(std::make_shared<ScriptedApprover>());
  gate.keep_in(folder.store, std::string(kProject));
  gate.remember(request_of("one"), ApprovalDecision::AllowAlways);
  gate.remember(request_of("two"), ApprovalDecision::AllowAlways);
  gate.remember(request_of("one"), ApprovalDecision::AllowAlways);  // rewritten: now newest
  // A record that is not a grant still counts as one, but is not listed.
  ASSERT_TRUE(folder.store->records().put("approval_grant", std::string(kProject) + "/broken",
                                          kProject,
                                          Value::parse(R"({"class":"broken","action":"a",)"
                                                       R"("preview":"p"})")));
  gate.keep_in(folder.store, std::string(kOtherProject));
  gate.remember(request_of("elsewhere"), ApprovalDecision::AllowAlways);

  std::vector<std::string> listed;
  for (const auto& g : lasting_grants(*folder.store, kProject)) {
    listed.push_back(g.grant_class);
    EXPECT_EQ(g.action, "files.write");
    EXPECT_EQ(g.preview, R"(files.write(path="notes.md"))");
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"two", "one"}));

  gate.keep_in(folder.store, std::string(kProject));
  EXPECT_TRUE(gate.lasting_has("broken"));
  EXPECT_FALSE(remove_lasting_grant(*folder.store, kProject, "missing"));
  EXPECT_FALSE(remove_lasting_grant(*folder.store, kProject, "elsewhere"));
  EXPECT_TRUE(remove_lasting_grant(*folder.store, kProject, "two"));
  EXPECT_FALSE(remove_lasting_grant(*folder.store, kProject, "two"));
  EXPECT_FALSE(gate.lasting_has("two"));
  EXPECT_TRUE(gate.lasting_has("one"));
  EXPECT_EQ(lasting_grants(*folder.store, kOtherProject).size(), 1u);
}

TEST(ApprovalGate, RefusedStoreWriteIsLoggedAndKeepsNothing) {
  StoreFolder folder;
  auto approver = std::make_shared<ScriptedApprover>(
      std::deque{ApprovalDecision::AllowAlways, ApprovalDecision::AllowOnce});
  ApprovalGate gate(approver);
  gate.keep_in(folder.store, std::string(kProject));
  *folder.second = 253402300800;  // the year 10000: the store cannot stamp its writes

  vok_os::log::Capture capture;
  EXPECT_EQ(check(gate, request_of("c")), ApprovalDecision::AllowAlways);
  std::vector<std::string> warnings;
  for (const auto& e : capture.events())
    if (e.level == vok_os::log::Level::warn && e.target == "vok_runtime::approval")
      warnings.push_back(e.message);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("could not keep the grant for c: ")) << warnings[0];

  EXPECT_FALSE(gate.is_granted("c"));
  EXPECT_EQ(check(gate, request_of("c")), ApprovalDecision::AllowOnce);
  EXPECT_EQ(approver->asked(), 2u);
}

// Waits on the token; answers none once it fires.
class WaitingApprover final : public Approver {
 public:
  OneShot<bool>::Sender asked;
  explicit WaitingApprover(OneShot<bool>::Sender s, std::optional<ApprovalDecision> after)
      : asked(std::move(s)), after_(after) {}
  std::optional<ApprovalDecision> decide(const ApprovalRequest&,
                                         const CancelToken& cancel) override {
    (void)asked.send(true);  // the test may have stopped listening; nothing to do then
    (void)vok_os::sync::wait_any({cancel});
    return after_;
  }

 private:
  std::optional<ApprovalDecision> after_;
};

TEST(ApprovalGate, CancelledCheckAnswersNoneAndRemembersNothing) {
  for (auto after :
       {std::optional<ApprovalDecision>(), std::optional(ApprovalDecision::AllowSession)}) {
    auto [tx, rx] = OneShot<bool>::channel();
    ApprovalGate gate(std::make_shared<WaitingApprover>(std::move(tx), after));
    CancelToken turn;
    std::optional<ApprovalDecision> answer = ApprovalDecision::AllowOnce;
    std::thread checker([&] { answer = gate.check(request_of("c"), turn); });
    ASSERT_TRUE(rx.recv(CancelToken::never()));
    turn.cancel();
    checker.join();
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_TRUE(gate.grants().empty());
  }
}

// Holds each answer until the test releases it.
class HeldApprover final : public Approver {
 public:
  OneShot<bool>::Sender asked;
  OneShot<ApprovalDecision>::Receiver answer;
  std::optional<ApprovalDecision> decide(const ApprovalRequest&,
                                         const CancelToken& cancel) override {
    (void)asked.send(true);  // the test may have stopped listening; nothing to do then
    auto a = answer.recv(cancel);
    return a ? std::optional(*a) : std::nullopt;
  }
};

TEST(ApprovalGate, OtherCallsAreCheckedWhileOneWaitsForItsAnswer) {
  StoreFolder folder;
  auto approver = std::make_shared<HeldApprover>();
  auto [asked_tx, asked_rx] = OneShot<bool>::channel();
  auto [answer_tx, answer_rx] = OneShot<ApprovalDecision>::channel();
  approver->asked = std::move(asked_tx);
  approver->answer = std::move(answer_rx);
  ApprovalGate gate(approver);
  gate.keep_in(folder.store, std::string(kProject));
  gate.remember(request_of("s"), ApprovalDecision::AllowSession);

  std::optional<ApprovalDecision> waited;
  std::thread checker([&] { waited = check(gate, request_of("new")); });
  ASSERT_TRUE(asked_rx.recv(CancelToken::never()));
  // The first check is waiting for the approver: everything else still answers.
  EXPECT_EQ(check(gate, request_of("s")), ApprovalDecision::AllowSession);
  gate.remember(request_of("l"), ApprovalDecision::AllowAlways);
  EXPECT_TRUE(gate.lasting_has("l"));
  gate.keep_in(folder.store, std::string(kProject));
  EXPECT_EQ(gate.grants(), (std::vector<std::string>{"s"}));

  ASSERT_TRUE(answer_tx.send(ApprovalDecision::AllowAlways));
  checker.join();
  EXPECT_EQ(waited, ApprovalDecision::AllowAlways);
  EXPECT_TRUE(gate.lasting_has("new"));
}

}  // namespace
}  // namespace vok_runtime::approval
