// Call guards: the verdicts and bookings of an intersection, `narrow`, and when a
// reservation tells its guard that a call was abandoned.
#include "vok_runtime/guard/call_guard.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_os/log.hpp"

namespace vok_runtime::guard {
namespace {

using vok_core::RiskTier;

// A guard that writes "<name>.<operation>" (and the started flag of `aborted`) to a shared
// journal and answers what it was told to.
class Scripted final : public CallGuard {
 public:
  Scripted(std::string name, std::vector<std::string>& journal)
      : name_(std::move(name)), journal_(journal) {}

  Verdict verdict = Verdict::allow();
  std::map<std::string, std::string> refusals;  // operation -> refusal text

  Verdict check(std::string_view, const Value&, const ActionDescriptor*) override {
    journal_.push_back(name_ + ".check");
    return verdict;
  }
  GuardStatus prepare(std::string_view, const Invocation&) override { return answer("prepare"); }
  GuardStatus started(std::string_view, const Invocation&) override { return answer("started"); }
  GuardStatus ended(std::string_view, const Invocation& invocation) override {
    last_ended = invocation;
    return answer("ended");
  }
  GuardStatus aborted(std::string_view, const Invocation&, bool started) override {
    return answer(started ? "aborted(true)" : "aborted(false)");
  }

  std::optional<Invocation> last_ended;

 private:
  GuardStatus answer(const std::string& op) {
    journal_.push_back(name_ + "." + op);
    auto key = op.starts_with("aborted") ? std::string("aborted") : op;
    if (auto it = refusals.find(key); it != refusals.end())
      return std::unexpected(AgentError::not_allowed(it->second));
    return {};
  }
  std::string name_;
  std::vector<std::string>& journal_;
};

using Journal = std::vector<std::string>;

Invocation call() {
  return Invocation::create("files.write", RiskTier::Mutate, Value::object());
}

struct Pair {
  Journal journal;
  std::shared_ptr<Scripted> a = std::make_shared<Scripted>("a", journal);
  std::shared_ptr<Scripted> b = std::make_shared<Scripted>("b", journal);
  Intersection both{a, b};
};

TEST(CallGuard, IntersectionVerdicts) {
  struct Case {
    Verdict first, second, expected;
    Journal asked;
  };
  const std::vector<Case> cases = {
      {Verdict::allow(), Verdict::allow(), Verdict::allow(), {"a.check", "b.check"}},
      {Verdict::ask(), Verdict::allow(), Verdict::ask(), {"a.check", "b.check"}},
      {Verdict::allow(), Verdict::ask(), Verdict::ask(), {"a.check", "b.check"}},
      {Verdict::ask(),
       Verdict::deny("quota spent"),
       Verdict::deny("quota spent"),
       {"a.check", "b.check"}},
      {Verdict::deny("not in the grant"),
       Verdict::deny("other"),
       Verdict::deny("not in the grant"),
       {"a.check"}},
  };
  for (const auto& c : cases) {
    Pair p;
    p.a->verdict = c.first;
    p.b->verdict = c.second;
    EXPECT_EQ(p.both.check("files.write", Value::object(), nullptr), c.expected);
    EXPECT_EQ(p.journal, c.asked);
  }
}

TEST(CallGuard, IntersectionPrepareReleasesTheFirstWhenTheSecondRefuses) {
  {
    Pair p;
    p.a->refusals["prepare"] = "first full";
    EXPECT_EQ(p.both.prepare("p", call()).error().message(), "first full");
    EXPECT_EQ(p.journal, (Journal{"a.prepare"}));
  }
  {
    Pair p;
    p.b->refusals["prepare"] = "second full";
    EXPECT_EQ(p.both.prepare("p", call()).error().message(), "second full");
    EXPECT_EQ(p.journal, (Journal{"a.prepare", "b.prepare", "a.aborted(false)"}));
  }
  {
    Pair p;
    p.b->refusals["prepare"] = "second full";
    p.a->refusals["aborted"] = "ledger locked";
    EXPECT_EQ(p.both.prepare("p", call()).error().message(),
              "second full; could not release the first reservation: ledger locked");
  }
  {
    Pair p;
    EXPECT_TRUE(p.both.prepare("p", call()));
    EXPECT_EQ(p.journal, (Journal{"a.prepare", "b.prepare"}));
  }
}

TEST(CallGuard, IntersectionStartedAndEndedStopAtTheFirstRefusal) {
  Pair p;
  p.a->refusals["started"] = "no";
  p.a->refusals["ended"] = "not recorded";
  EXPECT_EQ(p.both.started("p", call()).error().message(), "no");
  EXPECT_EQ(p.both.ended("p", call()).error().message(), "not recorded");
  EXPECT_EQ(p.journal, (Journal{"a.started", "a.ended"}));

  Pair q;
  q.b->refusals["ended"] = "late";
  EXPECT_EQ(q.both.ended("p", call()).error().message(), "late");
  EXPECT_EQ(q.journal, (Journal{"a.ended", "b.ended"}));
}

TEST(CallGuard, IntersectionAbortedTellsBothAndJoinsRefusals) {
  struct Case {
    std::optional<std::string> first, second;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"x", std::nullopt, "x"},
      {std::nullopt, "y", "y"},
      {"x", "y", "x; y"},
  };
  for (const auto& c : cases) {
    Pair p;
    if (c.first) p.a->refusals["aborted"] = *c.first;
    if (c.second) p.b->refusals["aborted"] = *c.second;
    auto answer = p.both.aborted("p", call(), true);
    if (c.expected)
      EXPECT_EQ(answer.error().message(), *c.expected);
    else
      EXPECT_TRUE(answer);
    EXPECT_EQ(p.journal, (Journal{"a.aborted(true)", "b.aborted(true)"}));
  }
}

TEST(CallGuard, NarrowKeepsOneObjectPerGuard) {
  Journal journal;
  auto a = std::make_shared<Scripted>("a", journal);
  auto b = std::make_shared<Scripted>("b", journal);
  auto c = std::make_shared<Scripted>("c", journal);

  EXPECT_EQ(narrow(nullptr, a), a);
  EXPECT_EQ(narrow(a, a), a);

  auto ab = narrow(a, b);
  auto* inter = dynamic_cast<Intersection*>(ab.get());
  ASSERT_NE(inter, nullptr);
  EXPECT_EQ(inter->first(), a);
  EXPECT_EQ(inter->second(), b);

  // A third guard nests: guards are asked in the order they were added.
  auto abc = narrow(ab, c);
  EXPECT_EQ(dynamic_cast<Intersection&>(*abc).first(), ab);
  EXPECT_EQ(abc->check("x.y", Value::object(), nullptr), Verdict::allow());
  EXPECT_EQ(journal, (Journal{"a.check", "b.check", "c.check"}));
}

TEST(CallGuard, ReservationAbortsOnlyWhenDroppedPrepared) {
  Journal journal;
  auto g = std::make_shared<Scripted>("g", journal);

  {  // dropped before prepare
    Reservation r("p", call(), g);
  }
  {  // prepare refused: nothing more
    g->refusals["prepare"] = "full";
    Reservation r("p", call(), g);
    EXPECT_EQ(r.prepare().error().message(), "full");
    EXPECT_FALSE(r.is_prepared());
    g->refusals.clear();
  }
  EXPECT_EQ(journal, (Journal{"g.prepare"}));
  journal.clear();

  {  // prepared, never started (a store failure before `started`)
    Reservation r("p", call(), g);
    ASSERT_TRUE(r.prepare());
  }
  EXPECT_EQ(journal, (Journal{"g.prepare", "g.aborted(false)"}));
  journal.clear();

  {  // started, then abandoned
    Reservation r("p", call(), g);
    ASSERT_TRUE(r.prepare());
    ASSERT_TRUE(r.started());
    Reservation moved(std::move(r));  // the moved-from one calls nothing
  }
  EXPECT_EQ(journal, (Journal{"g.prepare", "g.started", "g.aborted(true)"}));
  journal.clear();

  {  // finished: settled, nothing on drop
    Reservation r("p", call(), g);
    ASSERT_TRUE(r.prepare());
    ASSERT_TRUE(r.started());
    Invocation done = r.invocation();
    done.mark_ok(Value::object());
    ASSERT_TRUE(r.finish(done));
    EXPECT_FALSE(r.is_prepared());
    ASSERT_TRUE(g->last_ended);
    EXPECT_EQ(g->last_ended->status, vok_core::InvocationStatus::Ok);
  }
  EXPECT_EQ(journal, (Journal{"g.prepare", "g.started", "g.ended"}));
  journal.clear();

  {  // finish refused: still prepared, aborted with started true
    g->refusals["ended"] = "not booked";
    Reservation r("p", call(), g);
    ASSERT_TRUE(r.prepare());
    ASSERT_TRUE(r.started());
    EXPECT_EQ(r.finish(r.invocation()).error().message(), "not booked");
    EXPECT_TRUE(r.is_prepared());
  }
  EXPECT_EQ(journal, (Journal{"g.prepare", "g.started", "g.ended", "g.aborted(true)"}));
}

TEST(CallGuard, IntersectionReservationWithRefusingFirstStartedAbortsBoth) {
  Pair p;
  p.a->refusals["started"] = "closed";
  {
    Reservation r("p", call(), std::make_shared<Intersection>(p.a, p.b));
    ASSERT_TRUE(r.prepare());
    EXPECT_EQ(r.started().error().message(), "closed");
  }
  EXPECT_EQ(p.journal, (Journal{"a.prepare", "b.prepare", "a.started", "a.aborted(false)",
                                "b.aborted(false)"}));
}

TEST(CallGuard, FailedReleaseIsLogged) {
  Journal journal;
  auto g = std::make_shared<Scripted>("g", journal);
  g->refusals["aborted"] = "ledger gone";
  vok_os::log::Capture capture;
  std::string id;
  {
    Reservation r("p", call(), g);
    id = r.invocation().id.str();
    ASSERT_TRUE(r.prepare());
  }
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, vok_os::log::Level::error);
  EXPECT_EQ(events[0].target, "vok_runtime::guard");
  EXPECT_EQ(events[0].message, "could not retain the interrupted effect reservation");
  EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"invocation", id}, {"error", "ledger gone"}}));
}

}  // namespace
}  // namespace vok_runtime::guard
