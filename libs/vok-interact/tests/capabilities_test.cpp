// The capability list: the built-in capabilities whose tool is offered, in the catalog's
// order, then the person's plug-ins (a stopped one listed as unavailable, never dropped); its
// JSON and report; the computer's switch; and the approver that asks the person for the
// computer.
#include <gtest/gtest.h>

#include <fstream>

#include "../../vok-runtime/tests/engine_fakes.hpp"
#include "fake_screen.hpp"
#include "vok_computer/service.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_interact/capabilities/capabilities.hpp"
#include "vok_interact/capabilities/turn_on_computer.hpp"
#include "vok_runtime/approval/request.hpp"
#include "vok_runtime/plugins/plugins.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_interact::capabilities {
namespace {

namespace json = vok_core::json;
using vok_runtime::approval::ApprovalDecision;
using vok_runtime::approval::ApprovalRequest;
using vok_runtime::testing::NamedAdapter;

// Runs a real engine over three named adapters and one plug-in that cannot start, then checks the
// list and the table made from it. The adapters are registered as files, journal, web, but the
// list must start with web, so registration order does not decide. Journal has no entry in the
// result.
TEST(Capabilities, ListsOfferedCapabilitiesThenPlugins) {
  vok_test::TempDir root;
  // A plug-in whose server cannot start is kept, stopped, with its error.
  std::ofstream(root.path() / "plugins.json")
      << R"({"plugins":[{"name":"gone","command":")" << (root.path() / "no-such-server").string()
      << R"("}]})";
  auto opened =
      vok_runtime::engine::Engine::open_with(root.path(), vok_tools::Registry()
                                                              .with(NamedAdapter::of("files"))
                                                              .with(NamedAdapter::of("journal"))
                                                              .with(NamedAdapter::of("web")));
  ASSERT_TRUE(opened) << opened.error().message();
  auto engine = std::make_shared<const vok_runtime::engine::Engine>(std::move(*opened));
  const auto added = engine->plugins()->list();
  // These checks make sure the plug-in really is present, stopped and carrying an error. Without
  // them, the later comparisons with `added[0].error` would rest on a state that never came about.
  ASSERT_EQ(added.size(), 1u);
  ASSERT_FALSE(added[0].running);
  ASSERT_TRUE(added[0].error);

  const auto list = list_parts_for(Parts{.engine = engine, .per_agent = {}}, std::nullopt);
  // Three entries: web and files from the registry, then the plug-in.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(*json::to_text(list[0]),
            R"({"id":"web","label":"Web","says":"search the web and read pages","state":"ready",)"
            R"("added":false})");
  EXPECT_EQ(list[1].id, "files");
  EXPECT_EQ(list[2].id, "gone");
  EXPECT_EQ(list[2].says, "0 tools from a server you added");
  EXPECT_EQ(list[2].state, "unavailable");
  // The entry must carry the plug-in's own error word for word, whatever the system says when the
  // command is not found.
  EXPECT_EQ(list[2].why, added[0].error);
  EXPECT_TRUE(list[2].added);

  const auto r = report(list);
  // The reference points into `r`, which is a named local and so outlives every use below.
  const auto& table = std::get<vok_turn::report::blocks::TableBlock>(r.blocks.at(0).kind).table;
  ASSERT_EQ(table.rows.size(), 3u);
  EXPECT_EQ(table.rows[0].cells[0].text, "✓");
  EXPECT_EQ(table.rows[0].cells[0].tone, vok_turn::report::Tone::Success);
  EXPECT_EQ(table.rows[0].cells[2].text, "search the web and read pages");
  // Web cannot be switched, so its row offers no command.
  EXPECT_EQ(table.rows[0].command, std::nullopt);
  EXPECT_EQ(table.rows[2].cells[0].text, "!");
  EXPECT_EQ(table.rows[2].cells[0].tone, vok_turn::report::Tone::Warning);
  // The table has no column of its own for the reason: it is joined to the description with a dot
  // between them.
  EXPECT_EQ(table.rows[2].cells[2].text, "0 tools from a server you added · " + *added[0].error);
}

TEST(Capabilities, AnEmptyListAndTheSwitch) {
  EXPECT_EQ(*json::to_text(report({})),
            R"({"blocks":[{"type":"text","text":"This app gives its agents no capabilities yet.",)"
            R"("tone":"muted"}]})");
  // Built by hand, without an engine or a service, so the JSON and the row are tested from the
  // entry's fields alone.
  Listed off;
  off.id = "computer";
  off.label = "Computer";
  off.says = "use the apps on this computer, one agent at a time";
  off.state = "off";
  off.switchable = true;
  EXPECT_EQ(*json::to_text(off),
            R"({"id":"computer","label":"Computer","says":"use the apps on this computer, one )"
            R"(agent at a time","state":"off","added":false,"switch":true})");
  // The row is copied out, because the report it comes from is a temporary that is gone after this
  // statement. The braces pass the single entry as a list of length one.
  const auto row = std::get<vok_turn::report::blocks::TableBlock>(report({&off, 1}).blocks[0].kind)
                       .table.rows.at(0);
  EXPECT_EQ(row.cells[0].text, "○");
  EXPECT_EQ(row.cells[2].text,
            "use the apps on this computer, one agent at a time · /connect computer");
  // The command appears both as a field of the row and in its visible text, so a reader who cannot
  // select the row can still type it.
  EXPECT_EQ(row.command, "/connect computer");
}

// A computer service that keeps its switch in a file of the test's own.
struct SwitchedComputer {
  vok_test::TempDir dir;
  ComputerHandle service =
      vok_computer::ComputerService::create(std::make_shared<vok_computer_test::FakeScreen>(),
                                            {.switch_file = dir.path() / "computer.json"});
};

TEST(Capabilities, OnlyTheComputerIsSwitchedAndOnlyWithItsSwitchFile) {
  SwitchedComputer computer;
  // Built without a switch file. It stands for a computer that is there but cannot be switched,
  // and must be refused just like a missing service.
  const ComputerHandle unswitched =
      vok_computer::ComputerService::create(std::make_shared<vok_computer_test::FakeScreen>());
  struct Case {
    std::string name;
    bool yes;
  };
  // The name is compared without regard to case or surrounding white space, so " COMPUTER\t"
  // matches. It must match as a whole: "computers" and "computer now" do not.
  for (const auto& [name, yes] : std::vector<Case>{{"computer", true},
                                                   {" COMPUTER\t", true},
                                                   {"Computer", true},
                                                   {"computers", false},
                                                   {"computer now", false},
                                                   {"web", false},
                                                   {"", false}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(switchable(computer.service, name), yes);
    EXPECT_FALSE(switchable(nullptr, name));
    EXPECT_FALSE(switchable(unswitched, name));
    // The error is only read for names that are refused. The message quotes the name as it was
    // given, so the empty name gives a pair of backticks with nothing between them.
    if (!yes) {
      EXPECT_EQ(turn(computer.service, name, true).error().message(),
                "`" + name + "` is not one this app turns on and off");
    }
  }
  EXPECT_EQ(turn(unswitched, "computer", true).error().message(),
            "`computer` is not one this app turns on and off");

  // The mixed case and the spaces show that `turn` accepts the same spellings as `switchable`.
  ASSERT_TRUE(turn(computer.service, " Computer ", true));
  EXPECT_TRUE(computer.service->is_on());
  EXPECT_TRUE(std::filesystem::exists(computer.dir.path() / "computer.json"));
  ASSERT_TRUE(turn(computer.service, "computer", false));
  EXPECT_FALSE(computer.service->is_on());

  // A switch that cannot be kept is said, and the computer stays as it was.
  std::filesystem::remove(computer.dir.path() / "computer.json");
  std::filesystem::create_directory(computer.dir.path() / "computer.json");
  const auto kept = turn(computer.service, "computer", true);
  ASSERT_FALSE(kept);
  // Only the start of the message is compared, because the rest depends on the system's own error
  // text.
  EXPECT_TRUE(kept.error().message().starts_with("the Computer could not be turned on: "))
      << kept.error().message();
  // It was off before the failed attempt, so still being off shows that the state in memory does
  // not run ahead of what could be saved.
  EXPECT_FALSE(computer.service->is_on());
}

TEST(Capabilities, TheComputersEntryIsItsSwitch) {
  SwitchedComputer computer;
  vok_test::TempDir root;
  auto opened = vok_runtime::engine::Engine::open_with(
      root.path(), vok_tools::Registry().with(NamedAdapter::of("computer")));
  ASSERT_TRUE(opened) << opened.error().message();
  auto engine = std::make_shared<const vok_runtime::engine::Engine>(std::move(*opened));
  // `parts` holds the same service as the test, so switching it below shows up in the next list
  // without building the parts or the engine again.
  const Parts parts{.engine = engine, .per_agent = {}, .computer = computer.service};
  // Returns the row by value, since the report it is taken from ends with the call.
  const auto row_of = [](const std::vector<Listed>& list) {
    return std::get<vok_turn::report::blocks::TableBlock>(report(list).blocks.at(0).kind)
        .table.rows.at(0);
  };

  const auto off = list_parts_for(parts, std::nullopt);
  ASSERT_EQ(off.size(), 1U);
  EXPECT_EQ(*json::to_text(off[0]),
            R"({"id":"computer","label":"Computer","says":"use the apps on this computer, one )"
            R"(agent at a time","state":"off","added":false,"switch":true})");
  EXPECT_EQ(row_of(off).command, "/connect computer");

  // Switches the service directly, not through `turn`, so this test depends only on how the list
  // reads the service's state.
  ASSERT_TRUE(computer.service->set_on(true));
  const auto on = list_parts_for(parts, std::nullopt);
  EXPECT_EQ(on[0].state, "ready");
  EXPECT_TRUE(on[0].switchable);
  EXPECT_EQ(row_of(on).cells[0].text, "✓");
  // The command follows the state: an entry that is on offers the way to turn it off, and the
  // reverse.
  EXPECT_EQ(row_of(on).command, "/disconnect computer");

  // Without the service the entry is the catalog's, with nothing to switch.
  const auto plain = list_parts_for(Parts{.engine = engine, .per_agent = {}}, std::nullopt);
  // Without a service to ask, the offered tool counts as ready and its row has no command.
  EXPECT_EQ(plain[0].state, "ready");
  EXPECT_FALSE(plain[0].switchable);
  EXPECT_EQ(row_of(plain).command, std::nullopt);
}

// The approver behind: records what it is asked and answers as told.
class Asked final : public vok_runtime::approval::Approver {
 public:
  // An empty answer stands for a person who never replied, as when the turn has ended.
  explicit Asked(std::optional<ApprovalDecision> answer) : answer_(answer) {}
  std::optional<ApprovalDecision> decide(const ApprovalRequest& request,
                                         const vok_os::sync::CancelToken&) override {
    // Keeps a copy of the request, so a test can later check the exact wording that reached the
    // person and that nobody was asked when the list is empty.
    asked.push_back(request);
    return answer_;
  }
  std::vector<ApprovalRequest> asked;

 private:
  std::optional<ApprovalDecision> answer_;
};

// An acquisition source that knows one need.
class Knows final : public vok_runtime::acquire::AcquisitionProvider {
 public:
  // Only `knows` depends on this value. The other methods return fixed answers, just enough to
  // satisfy the interface.
  explicit Knows(std::string need) : need_(std::move(need)) {}
  std::string find(std::string_view, const vok_os::sync::CancelToken&) override { return {}; }
  std::string propose(std::string_view, const vok_os::sync::CancelToken&) override { return {}; }
  vok_runtime::acquire::AcquisitionResult acquire(std::string_view, bool,
                                                  const vok_os::sync::CancelToken&) override {
    return {};
  }
  bool active() override { return true; }
  std::optional<std::string> offer() override { return std::nullopt; }
  bool knows(std::string_view need) override { return need == need_; }
  bool asks_a_person(std::string_view) override { return true; }

 private:
  std::string need_;
};

// Builds a request like one for a new capability. A different `action` with the same need makes a
// request that looks alike but must not be treated as one for the computer.
ApprovalRequest acquiring(std::string need, std::string action = "acquire_capability") {
  ApprovalRequest r;
  r.action = std::move(action);
  r.summary = "acquire a new capability";
  // The preview is put together before the next line moves `need` away; the other way round it
  // could lose the name.
  r.preview = "acquire_capability need=" + need;
  r.input = json::Value{{"need", std::move(need)}};
  return r;
}

// Each case fixes the switch, the request and the person's reply, then checks the answer and what
// reached the approver behind. Three paths are covered: the person is asked in plain words, the
// request passes on unchanged, or it is allowed without asking.
TEST(TurnOnComputer, AsksThePersonPlainlyForTheComputerAndAllowsOnlyOnce) {
  SwitchedComputer computer;
  const auto never = vok_os::sync::CancelToken::never();
  using D = ApprovalDecision;
  struct Case {
    std::string label;
    ApprovalRequest request;
    bool on;
    std::optional<D> person;
    std::optional<D> answer;
    bool reworded;  // the person was asked the plain question
    bool passed;    // the request went behind unchanged
  };
  // Allowing for the session or always is cut down to once when the computer is what was asked
  // for. Where the request passes on, the same reply comes back whole. In the case "on" the person
  // would have refused, so getting AllowOnce shows the reply was never sought. "the apps" shows
  // that other words for the computer count too.
  const std::vector<Case> cases = {
      {"off, allowed for the session", acquiring("computer"), false, D::AllowSession, D::AllowOnce,
       true, false},
      {"off, allowed always", acquiring("the apps"), false, D::AllowAlways, D::AllowOnce, true,
       false},
      {"off, declined", acquiring("computer"), false, D::Deny, D::Deny, true, false},
      {"off, the turn gone", acquiring("computer"), false, std::nullopt, std::nullopt, true, false},
      {"on", acquiring("computer"), true, D::Deny, D::AllowOnce, false, false},
      {"a need known elsewhere", acquiring("screen"), false, D::AllowSession, D::AllowSession,
       false, true},
      {"another need", acquiring("mail"), false, D::Deny, D::Deny, false, true},
      {"another action", acquiring("computer", "files.write"), false, D::AllowSession,
       D::AllowSession, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All cases share one service, so the switch is set each time and nothing carries over from
    // the case before.
    ASSERT_TRUE(computer.service->set_on(c.on));
    auto inner = std::make_shared<Asked>(c.person);
    // The provider knows "screen", which is why that need goes behind unchanged even though the
    // computer is off.
    TurnOnComputer approver(inner, computer.service, std::make_shared<Knows>("screen"));
    EXPECT_EQ(approver.decide(c.request, never), c.answer);
    if (c.reworded) {
      ASSERT_EQ(inner->asked.size(), 1U);
      // The summary is emptied and the preview replaced, so the person reads one plain sentence.
      // Action and input stay as they were, so the request can still be recognised for what it is.
      EXPECT_EQ(inner->asked[0].summary, "");
      EXPECT_EQ(inner->asked[0].preview, "Allow VOK to use the apps on this computer");
      EXPECT_EQ(inner->asked[0].action, "acquire_capability");
      EXPECT_EQ(*inner->asked[0].input, *c.request.input);
    } else if (c.passed) {
      ASSERT_EQ(inner->asked.size(), 1U);
      EXPECT_EQ(inner->asked[0].summary, c.request.summary);
      EXPECT_EQ(inner->asked[0].preview, c.request.preview);
    } else {
      // With the computer already on there is nothing to ask, so the approver behind must not have
      // been called.
      EXPECT_TRUE(inner->asked.empty());
    }
  }
}

}  // namespace
}  // namespace vok_interact::capabilities
