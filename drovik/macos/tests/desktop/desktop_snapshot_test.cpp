// Snapshots of the test application's windows and of gtk3-widget-factory, each compared
// with python3-pyatspi's reading of the same window.
#include <thread>

#include "drovik_core/tree/roles.hpp"
#include "drovik_macos/atspi/roles.hpp"
#include "support.hpp"

namespace desktop_snapshot_test {

using namespace drovik_test;
using drovik_core::ErrorCode;
namespace json = vok_core::json;

// Turns the oracle's role name into the token the observed tree uses, by scanning the reader's own
// role table from 0 up; the first equal name wins. A name the table lacks gives "unknown", so
// compare() then expects exactly that token of the node.
std::string token_of_role_name(const std::string& name) {
  for (std::uint32_t r = 0; r < drovik_macos::atspi::kRoleTableSize; ++r)
    if (drovik_macos::atspi::role_name(r) == name)
      return std::string(drovik_macos::atspi::role_token(r));
  return "unknown";
}

// Exact word match in a JSON array of strings; an empty array has no word.
bool has(const json::Value& list, const char* word) {
  for (const auto& w : list)
    if (w == word) return true;
  return false;
}

// Walks the observed tree and the oracle's tree together: same shape, same roles, names,
// bounds and the states both can tell.
void compare(const drovik_core::ObservedTree& tree, std::uint32_t index, const json::Value& want,
             std::size_t& compared) {
  const auto& node = tree.nodes()[index];
  const auto& e = node.evidence;
  // Counted before any check, so the total is the nodes reached, not the nodes that passed. A
  // failed ASSERT leaves only this call: the node's children are then not visited, while the
  // caller goes on with the next sibling, and the total falls short of the tree's size.
  ++compared;
  ASSERT_TRUE(e.role.has_value());
  EXPECT_EQ(e.role.value(), token_of_role_name(want["role"].get<std::string>())) << want["role"];
  const std::string name = want["name"].get<std::string>();
  // A name is checked one way only: where the oracle reads none, the observed node may have one or
  // not.
  if (!name.empty()) {
    ASSERT_TRUE(e.name.has_value()) << name;
    EXPECT_EQ(e.name.value(), name);
  }
  // An oracle node without an extents array leaves the bounds unchecked. With one, its four
  // numbers must equal the rectangle exactly, with no tolerance.
  if (want["extents"].is_array()) {
    ASSERT_TRUE(e.bounds.has_value()) << name;
    const auto& x = want["extents"];
    EXPECT_EQ(e.bounds.value(), (drovik_core::Rect{x[0].get<double>(), x[1].get<double>(),
                                                   x[2].get<double>(), x[3].get<double>()}));
  }
  ASSERT_TRUE(e.states.has_value());
  const auto& states = e.states.value();
  const auto word = [&](const char* w) {
    return std::find(states.begin(), states.end(), w) != states.end();
  };
  // The two sides use opposite words: the oracle lists "enabled", the observed tree lists
  // "disabled", so exactly one of them must be present.
  EXPECT_EQ(word("disabled"), !has(want["states"], "enabled")) << name;
  EXPECT_EQ(word("focused"), has(want["states"], "focused")) << name;
  // A checked state is "checked" on two-state controls, "pressed" on a toggle button, and
  // not a word of a menu item.
  const std::string& token = e.role.value();
  const bool checked = has(want["states"], "checked");
  if (drovik_core::roles::is_toggleable_role(token)) {
    EXPECT_EQ(word("checked"), checked) << name;
  }
  // Either word of the oracle's counts here: a button it lists as "checked" but not "pressed" must
  // still be observed as "pressed".
  if (token == "button") {
    EXPECT_EQ(word("pressed"), checked || has(want["states"], "pressed")) << name;
  }
  EXPECT_EQ(word("selected"), has(want["states"], "selected")) << name;
  // Must stop this call on a mismatch, since the loop below indexes both child lists with the same
  // i. Children are paired by position, so a different order fails as well.
  ASSERT_EQ(node.children.size(), want["children"].size()) << name;
  for (std::size_t i = 0; i < node.children.size(); ++i)
    compare(tree, node.children[i], want["children"][i], compared);
}

using Snapshots = WithTestApp;

TEST_F(Snapshots, TheListWindowMatchesPyatspiNodeForNode) {
  const auto window = app_->window("Drovik List");
  auto tree = observe(window);
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_TRUE(tree->complete());
  // The size of the test application's list window. The walk below starts at the first root only,
  // so its reaching 2008 nodes too shows that nothing in the tree lies outside that root.
  EXPECT_EQ(tree->nodes().size(), 2008u);
  const auto want = oracle({"tree", std::to_string(app_->pid()), "Drovik List"});
  std::size_t compared = 0;
  compare(*tree, tree->roots().front(), want, compared);
  EXPECT_EQ(compared, 2008u);
  // The Save button carries the toolkit's accessible id.
  bool save = false;
  for (const auto& n : tree->nodes())
    if (n.evidence.name.has_value() && n.evidence.name.value() == "Save") {
      save = true;
      ASSERT_EQ(n.evidence.identifiers.values.size(), 1u);
      EXPECT_EQ(n.evidence.identifiers.values[0].text, "save-button");
      EXPECT_TRUE(n.evidence.identifiers.retained_object);
    }
  // Without this, a tree with no node named "Save" would pass the loop unchecked.
  EXPECT_TRUE(save);
}

TEST_F(Snapshots, TheFormWindowThroughTheEngine) {
  const auto window = app_->window("Drovik Form");
  const auto want = oracle({"tree", std::to_string(app_->pid()), "Drovik Form"});
  auto tree = observe(window);
  ASSERT_TRUE(tree) << tree.error().message();
  std::size_t compared = 0;
  compare(*tree, tree->roots().front(), want, compared);
  EXPECT_EQ(compared, 7u);

  // A second reading of the same window, this time through the engine, so the checks below are on
  // its roles, references and capabilities rather than on raw evidence.
  auto s = snapshot(window);
  EXPECT_TRUE(s.complete);
  EXPECT_EQ(s.window.id, window.id);
  EXPECT_EQ(s.tree.role, "window");
  EXPECT_EQ(s.tree.name, "Drovik Form");
  const auto submit = refs_of(s, "button", "Submit");
  ASSERT_EQ(submit.size(), 1u);
  EXPECT_TRUE(drovik_core::has_state(submit.front()->capabilities.states, "disabled"));
  EXPECT_EQ(submit.front()->source.window_id, window.id);
  EXPECT_EQ(submit.front()->process_instance, window.process_instance);
  ASSERT_EQ(refs_of(s, "checkbox", "Remember me").size(), 1u);
  ASSERT_EQ(refs_of(s, "textfield", "Search").size(), 1u);
  // The password field: secure, and its text never read.
  bool secure = false;
  // Depth-first walk with a stack of pointers into s.tree, which stays valid because the snapshot
  // is not changed meanwhile.
  std::vector<const drovik_core::AccessibilityNode*> stack{&s.tree};
  while (!stack.empty()) {
    const auto* n = stack.back();
    stack.pop_back();
    if (drovik_core::has_state(n->states, "secure")) {
      secure = true;
      EXPECT_FALSE(n->value);
    }
    for (const auto& c : n->children) stack.push_back(&c);
  }
  // Shows that the check for an absent value ran on at least one node.
  EXPECT_TRUE(secure);
}

TEST_F(Snapshots, AnElementEnabledAfterThreeHundredMilliseconds) {
  const auto window = app_->window("Drovik Form");
  auto s = snapshot(window);
  const auto submit = refs_of(s, "button", "Submit");
  ASSERT_EQ(submit.size(), 1u);
  auto& platform = Desktop::get().platform();
  // The handle is resolved once and used for both reads, so the change from disabled to enabled is
  // seen on one element and not on a newly found one.
  auto handle = platform.resolve_element_strict(*submit.front(), deadline_ms(5000));
  ASSERT_TRUE(handle) << handle.error().message();
  auto before = platform.get_live_state(**handle, deadline_ms(2000));
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(before->enabled, false);
  // Taken before the command is sent, so that the measured time cannot come out shorter than the
  // wait itself.
  const auto armed = std::chrono::steady_clock::now();
  app_->command("arm");
  // Nothing here sleeps or polls: the time checked below passes within the command and this single
  // read, which may take up to 2000 ms.
  auto after = platform.get_live_state(**handle, deadline_ms(2000));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->enabled, true);
  EXPECT_FALSE(drovik_core::has_state(after->states, "disabled"));
  // A lower bound with slack, 250 for the 300 ms of the test's name; it fails if the button was
  // enabled at once.
  EXPECT_GE(std::chrono::steady_clock::now() - armed, std::chrono::milliseconds(250));
}

TEST_F(Snapshots, RunningOutOfTimeIsIncompleteNeverComplete) {
  const auto window = app_->window("Drovik List");
  // Too short for 2008 nodes, but where the time runs out depends on the machine, so both a
  // partial tree and an error are accepted.
  auto tree = observe(window, 40);
  if (tree) {
    EXPECT_FALSE(tree->complete());
    EXPECT_LT(tree->nodes().size(), 2008u);
  } else {
    EXPECT_TRUE(tree.error().code() == ErrorCode::timeout ||
                tree.error().code() == ErrorCode::app_unresponsive)
        << tree.error().message();
  }
  // A small node budget cuts the walk and says so.
  drovik_core::SnapshotOptions options;
  // The deadline is ample here, so that the node budget and not the clock ends the walk.
  auto request = drovik_core::ObservationRequest::snapshot(options, deadline_ms(10'000));
  request.budget.max_nodes = 100;
  auto cut =
      Desktop::get().platform().observe_tree(drovik_core::ObservationRoot::window(window), request);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_FALSE(cut->complete());
  // The budget is used in full, 100 nodes for a budget of 100, and the statistics must name the
  // node limit as a cause.
  EXPECT_EQ(cut->nodes().size(), 100u);
  EXPECT_GT(cut->stats().traversal.limits.node_hits, 0u);
}

TEST(WidgetFactory, ASnapshotMatchesPyatspisWalk) {
  auto app = TestApp::launch_program("/usr/bin/gtk3-widget-factory", {}, 1);
  auto& platform = Desktop::get().platform();
  drovik_core::WindowQuery q;
  auto windows = platform.list_windows(q, deadline_ms(5000));
  ASSERT_TRUE(windows);
  std::optional<drovik_core::WindowInfo> window;
  // Windows of other processes may be listed too; if several belong to this pid, the last one
  // listed is kept.
  for (const auto& w : *windows)
    if (w.pid == static_cast<drovik_core::ProcessId>(app->pid())) window = w;
  ASSERT_TRUE(window);
  auto tree = observe(*window, 30'000);
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_TRUE(tree->complete()) << drovik_core::to_json(tree->stats()).dump();
  // Its accessible window has no name (the X window carries the program's): the oracle takes
  // the application's first window.
  const auto want = oracle({"tree", std::to_string(app->pid()), "#0"});
  std::size_t compared = 0;
  compare(*tree, tree->roots().front(), want, compared);
  // No fixed count, as the program's widgets are not the test's own: every observed node must be
  // reached, and the floor of 200 keeps two nearly empty trees from passing as a match.
  EXPECT_EQ(compared, tree->nodes().size());
  EXPECT_GT(compared, 200u);
}

}  // namespace desktop_snapshot_test
