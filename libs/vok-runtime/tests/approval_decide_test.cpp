// The approval decision of a tool call, from one table: every fact the turn's call stage and
// the engine's run pipeline pass, and the route and refusal each combination gets.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "vok_core/json/value.hpp"
#include "vok_runtime/approval/decide.hpp"
#include "vok_runtime/approval/protected_folders.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_runtime::approval {
namespace {

using vok_core::ActionDescriptor;
using vok_core::RiskTier;
using VK = guard::Verdict::Kind;

// The actions of the table: a read, a look, a plain change and changes with each flag.
enum class Act { None, Read, Look, Change, AskEach, Once, Auto, Mine };

ActionDescriptor action_of(Act a) {
  const RiskTier tier = a == Act::Read   ? RiskTier::Read
                        : a == Act::Look ? RiskTier::Observe
                                         : RiskTier::Mutate;
  auto d = ActionDescriptor::create("t.x", "x", tier);
  d.ask_each_time = a == Act::AskEach;
  d.once_a_turn = a == Act::Once;
  d.auto_eligible = a == Act::Auto;
  d.person_only = a == Act::Mine;
  return d;
}

guard::Verdict verdict_of(VK kind) {
  if (kind == VK::Deny) return guard::Verdict::deny("over budget");
  if (kind == VK::Ask) return guard::Verdict::ask();
  return guard::Verdict::allow();
}

// The standing of the caller, as flags of one case.
enum Flag : unsigned {
  kApproved = 1,     // the caller approved the call
  kPerson = 2,       // a person allowed it
  kAllowMutate = 4,  // the turn's allow_mutate
  kAuto = 8,         // the turn runs in Auto
  kCanAsk = 16,      // a person can be asked
  kGranted = 32,     // the once-a-turn class was granted in this turn
  kCutShort = 64,    // the change was cut short earlier
};

TEST(ApprovalDecision, Table) {
  constexpr auto R = Route::Run;
  constexpr auto A = Route::Ask;
  constexpr auto X = Route::Refuse;
  struct Case {
    Act act;
    std::optional<VK> verdict;
    unsigned flags;
    Route route;
    Refusal refusal;
  };
  const Case cases[] = {
      // Calls that change nothing run unless the guard objects.
      {Act::None, std::nullopt, 0, R, Refusal::None},
      {Act::Read, std::nullopt, 0, R, Refusal::None},
      {Act::Read, VK::Allow, 0, R, Refusal::None},
      {Act::Read, VK::Ask, kCanAsk | kPerson, X, Refusal::NoGuardedRoute},
      {Act::None, VK::Ask, kCanAsk, X, Refusal::NoGuardedRoute},
      {Act::Read, VK::Deny, kApproved, X, Refusal::Guard},
      {Act::None, VK::Deny, 0, X, Refusal::Guard},
      // A guard's Deny wins over every approval.
      {Act::Change, VK::Deny, kApproved | kPerson | kCanAsk, X, Refusal::Guard},
      // Without a guard: the caller's approval (the engine's direct requests).
      {Act::Change, std::nullopt, 0, X, Refusal::NoApprover},
      {Act::Change, std::nullopt, kCanAsk, A, Refusal::None},
      {Act::Change, std::nullopt, kApproved | kCanAsk, R, Refusal::None},
      {Act::Mine, std::nullopt, kApproved | kCanAsk, A, Refusal::None},
      {Act::Mine, std::nullopt, kApproved | kPerson | kCanAsk, R, Refusal::None},
      {Act::AskEach, std::nullopt, kApproved, R, Refusal::None},
      // Without a guard: the turn's standing.
      {Act::Change, std::nullopt, kAllowMutate, R, Refusal::None},
      {Act::AskEach, std::nullopt, kAllowMutate | kCanAsk, A, Refusal::None},
      {Act::AskEach, std::nullopt, kAllowMutate, X, Refusal::NoApprover},
      {Act::Once, std::nullopt, kAllowMutate, R, Refusal::None},
      {Act::Once, std::nullopt, kAllowMutate | kCanAsk, A, Refusal::None},
      {Act::Once, std::nullopt, kAllowMutate | kCanAsk | kGranted, R, Refusal::None},
      {Act::Once, std::nullopt, kCanAsk | kGranted, R, Refusal::None},
      {Act::Change, std::nullopt, kAuto, X, Refusal::NoApprover},
      {Act::Auto, std::nullopt, kAuto, R, Refusal::None},
      {Act::Change, std::nullopt, kAuto | kCanAsk, R, Refusal::None},
      {Act::AskEach, std::nullopt, kAuto | kCanAsk, A, Refusal::None},
      {Act::Mine, std::nullopt, kAuto | kAllowMutate | kCanAsk, A, Refusal::None},
      {Act::Mine, std::nullopt, kAuto | kAllowMutate, X, Refusal::NoApprover},
      // A change cut short needs a person, whatever the standing.
      {Act::Change, std::nullopt, kAllowMutate | kCutShort | kCanAsk, A, Refusal::None},
      {Act::Change, std::nullopt, kAllowMutate | kCutShort, X, Refusal::NoApprover},
      {Act::Change, VK::Allow, kCutShort | kCanAsk, A, Refusal::None},
      {Act::Change, std::nullopt, kCutShort | kPerson | kCanAsk, R, Refusal::None},
      // A guard's Allow takes the standing's place; person-only actions still need a person.
      {Act::Change, VK::Allow, 0, R, Refusal::None},
      {Act::AskEach, VK::Allow, kCanAsk, R, Refusal::None},
      {Act::Mine, VK::Allow, kApproved | kCanAsk, A, Refusal::None},
      {Act::Mine, VK::Allow, kApproved | kPerson | kCanAsk, R, Refusal::None},
      // A guard's Ask on a change: only a person allows it.
      {Act::Change, VK::Ask, kApproved | kAllowMutate | kAuto | kCanAsk, A, Refusal::None},
      {Act::Change, VK::Ask, kAllowMutate, X, Refusal::NoApprover},
      {Act::Change, VK::Ask, kApproved | kPerson | kCanAsk, R, Refusal::None},
      // A look never waits for a person, whatever the turn's standing; only the guard's
      // verdict can refuse it.
      {Act::Look, std::nullopt, 0, R, Refusal::None},
      {Act::Look, std::nullopt, kCanAsk, R, Refusal::None},
      {Act::Look, VK::Allow, kCanAsk, R, Refusal::None},
      {Act::Look, VK::Ask, kPerson | kCanAsk, X, Refusal::NoGuardedRoute},
      {Act::Look, VK::Deny, kPerson | kCanAsk, X, Refusal::Guard},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "row " << row++);
    const ActionDescriptor d = action_of(c.act);
    const std::optional<guard::Verdict> verdict =
        c.verdict ? std::optional(verdict_of(*c.verdict)) : std::nullopt;
    const CallFacts facts{.action = c.act == Act::None ? nullptr : &d,
                          .verdict = verdict ? &*verdict : nullptr,
                          .approved = (c.flags & kApproved) != 0,
                          .person_approved = (c.flags & kPerson) != 0,
                          .allow_mutate = (c.flags & kAllowMutate) != 0,
                          .auto_mode = (c.flags & kAuto) != 0,
                          .can_ask = (c.flags & kCanAsk) != 0,
                          .granted = (c.flags & kGranted) != 0,
                          .cut_short = (c.flags & kCutShort) != 0};
    const Decision got = decide(facts);
    EXPECT_EQ(got.route, c.route);
    EXPECT_EQ(got.refusal, c.refusal);
    const std::string reason = c.refusal == Refusal::Guard            ? "over budget"
                               : c.refusal == Refusal::NoGuardedRoute ? std::string(kNoGuardedRoute)
                                                                      : std::string();
    EXPECT_EQ(got.reason, reason);
  }
}

TEST(ApprovalDecision, AWriteIntoAProtectedFolderAlwaysWaitsForAPerson) {
  const auto write = ActionDescriptor::create("files.write", "w", RiskTier::Mutate);
  const auto allow = guard::Verdict::allow();
  struct Case {
    std::string action;
    std::string path;
    bool protected_folder;
  };
  const Case cases[] = {
      {"files.write", ".git/hooks/pre-commit", true},
      {"files.write", ".git/config", true},
      {"files.edit", ".github/workflows/ci.yml", true},
      {"files.write", "./.vok/settings.json", true},
      {"files.write", " .envrc", true},
      {"files.write", "vendor/lib/.git/config", true},
      {"files.write", ".GIT/config", true},
      {"files.write", ".vscode", true},
      {"files.write", "notes/.gitignore", false},
      {"files.write", "src/git/config", false},
      {"files.write", ".github-notes.md", false},
      {"files.read", ".git/config", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.path);
    EXPECT_EQ(in_protected_folder(c.path), c.protected_folder || c.action == "files.read");
    const vok_core::json::Value input{{"path", c.path}, {"text", "x"}};
    auto d = write;
    d.name = c.action;
    // Auto mode, a granted class, the caller's approval or the guard's allowance never run it.
    for (const guard::Verdict* verdict : {static_cast<const guard::Verdict*>(nullptr), &allow}) {
      const Decision got = decide({.action = &d,
                                   .input = &input,
                                   .verdict = verdict,
                                   .approved = true,
                                   .allow_mutate = true,
                                   .auto_mode = true,
                                   .can_ask = true,
                                   .granted = true});
      EXPECT_EQ(got.route, c.protected_folder ? Route::Ask : Route::Run);
    }
    // Nobody to ask: refused. A person's approval runs it.
    EXPECT_EQ(decide({.action = &d, .input = &input, .allow_mutate = true}).route,
              c.protected_folder ? Route::Refuse : Route::Run);
    EXPECT_EQ(decide({.action = &d, .input = &input, .person_approved = true}).route, Route::Run);
  }
  EXPECT_FALSE(writes_protected("files.write", vok_core::json::Value{{"path", 5}}));
  EXPECT_FALSE(writes_protected("files.write", vok_core::json::Value::array()));
}

TEST(ApprovalDecision, AWriteThroughALinkIsJudgedWhereItLands) {
  // Links a code run could make inside the project: to the version history, to its hooks, to
  // a plain folder, to a file in the history, and out of the project.
  vok_test::TempDir dir;
  dir.write("p/.git/hooks/pre-commit.sample", "x");
  dir.write("p/.git/config", "x");
  dir.write("p/documentation/a.md", "x");
  dir.write("elsewhere/x.md", "x");
  std::filesystem::create_directory_symlink(".git", dir / "p/g");
  std::filesystem::create_directory_symlink(".git/hooks", dir / "p/hooks_link");
  std::filesystem::create_directory_symlink("documentation", dir / "p/docs");
  std::filesystem::create_symlink(".git/config", dir / "p/settings");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "p/out");
  const std::filesystem::path root = dir / "p";
  const auto write = ActionDescriptor::create("files.write", "w", RiskTier::Mutate);
  struct Case {
    std::string path;
    bool protected_folder;
    std::optional<std::string> target;  // where it lands, when that is not where it reads
  };
  const Case cases[] = {
      {"g/config", true, ".git/config"},
      {"hooks_link/pre-commit", true, ".git/hooks/pre-commit"},
      {" ./g/hooks/post-checkout", true, ".git/hooks/post-checkout"},
      {"settings", true, ".git/config"},
      {".git/config", true, std::nullopt},
      {"docs/a.md", false, "documentation/a.md"},
      {"documentation/new.md", false, std::nullopt},
      {"notes/new.md", false, std::nullopt},
      {"out/x.md", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const vok_core::json::Value input{{"path", c.path}, {"text", "x"}};
    EXPECT_EQ(writes_protected("files.write", input, &root), c.protected_folder);
    EXPECT_EQ(linked_target("files.write", input, root), c.target);
    const Decision got = decide({.action = &write,
                                 .input = &input,
                                 .workspace = &root,
                                 .approved = true,
                                 .allow_mutate = true,
                                 .auto_mode = true,
                                 .can_ask = true,
                                 .granted = true});
    EXPECT_EQ(got.route, c.protected_folder ? Route::Ask : Route::Run);
  }
  // Another action is not a files change, whatever its path.
  const vok_core::json::Value read{{"path", "g/config"}};
  EXPECT_FALSE(writes_protected("files.read", read, &root));
  EXPECT_FALSE(linked_target("files.read", read, root).has_value());
}

TEST(ApprovalDecision, RefusalTextIsExact) {
  EXPECT_EQ(kNoGuardedRoute, "this operation has no guarded approval route");
}

}  // namespace
}  // namespace vok_runtime::approval
