// Applying commands: a table of the 19 operation kinds, each applied or refused with its text,
// the given document unchanged either way; the frame's own checks; and the operation and
// command records' JSON forms.
#include <functional>

#include <gtest/gtest.h>

#include "design_fixture.hpp"
#include "vok_design/model/operation.hpp"
#include "vok_design/model/unique_json.hpp"

namespace {

using namespace design_test;
namespace op = vok_design::model::operations;

// Takes the id and revision from the same document that is passed to apply, so the frame checks
// pass and only the operations decide the result. After an edit to the document the command must
// be built again, because the revision is copied here.
Command command_of(const Document& d, std::vector<Operation> ops) {
  return Command{"cmd-1", d.document_id, d.revision, std::move(ops)};
}

// One row of a table run by apply_all. The operations form a single command and run in the order
// given. An empty setup leaves the fixture as it is, and an empty expect leaves only the common
// checks.
struct ApplyCase {
  std::string what;
  std::function<void(Builder&)> setup;
  std::vector<Operation> operations;
  std::string message;                          // empty: applied
  std::function<void(const Document&)> expect;  // on success
};

// Takes the operation by value and moves it into the variant record, so a table row can name any
// kind inline without spelling out the wrapper.
Operation O(auto kind) {
  return Operation{std::move(kind)};
}

// The parent recorded in the node has to agree with the parent named by the InsertNode around it.
// The "other parent" row passes t1 here and s1 there and is refused as an invalid new object. No
// parent makes a root.
Node new_text(std::optional<std::string> parent, std::string text = "New") {
  Node n = plain_node(text_kind(std::move(text)));
  n.parent_id = std::move(parent);
  return n;
}

// Gives each row a fresh one-screen document, so no row sees another's edits. The ASSERT macros
// return from this function, so a row that fails one of them also ends the run of the rows after
// it, while a failed EXPECT lets the run go on.
void apply_all(const std::vector<ApplyCase>& cases) {
  for (const auto& c : cases) {
    Builder b = one_screen();
    if (c.setup) c.setup(b);
    // Copied after setup has run, so the comparison covers the setup's edits too and not just the
    // plain fixture.
    const Document before = b.doc;
    auto result = apply(b.doc, command_of(b.doc, c.operations));
    // Stands before the branch on the message, so it holds for refused commands as well as applied
    // ones: apply has to work on its own copy.
    EXPECT_EQ(b.doc, before) << c.what << ": the given document changed";
    if (c.message.empty()) {
      // The streamed error text is evaluated only when the assertion fails, so error() is not
      // called on a result that holds a document.
      ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().message();
      EXPECT_EQ(result->revision, before.revision + 1) << c.what;
      if (c.expect) c.expect(*result);
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error().message(), c.message) << c.what;
    }
  }
}

// Returns a reference into the document, valid only while that document lives unchanged. An
// unknown id throws from at() instead of adding an empty node, as operator[] would.
const std::vector<std::string>& children(const Document& d, const std::string& id) {
  return d.nodes.at(id).child_ids;
}

// The fixture has page p1 with screen s1, whose only child is t1. Positions in the rows count from
// there: for s1 the last valid insert position is 1.
TEST(DesignApply, ObjectTree) {
  // Some rows break two rules at once to pin down which check comes first. SetText with 1,048,577
  // bytes on an object that does not exist reports the size, so the length is tested before the
  // lookup. The row that inserts c under g before g itself shows that operations see only what
  // earlier ones in the command have made.
  apply_all({
      {"insert at the end",
       {},
       {O(op::InsertNode{"n", new_text("s1"), "s1", 1})},
       "",
       [](const Document& d) {
         // Position 1 equals the child count, which means append. The next row uses 2 and is
         // refused instead of being clamped to the end.
         EXPECT_EQ(children(d, "s1"), (std::vector<std::string>{"t1", "n"}));
       }},
      {"insert past the end",
       {},
       {O(op::InsertNode{"n", new_text("s1"), "s1", 2})},
       "Invalid object position",
       {}},
      {"root at 1",
       {},
       {O(op::InsertNode{"n", new_text(std::nullopt), std::nullopt, 1})},
       "Invalid root position",
       {}},
      {"other parent",
       {},
       {O(op::InsertNode{"n", new_text("t1"), "s1", 0})},
       "Invalid new object",
       {}},
      {"id in use",
       {},
       {O(op::InsertNode{"t1", new_text("s1"), "s1", 0})},
       "Invalid new object",
       {}},
      {"id of 129 bytes",
       {},
       {O(op::InsertNode{std::string(129, 'n'), new_text("s1"), "s1", 0})},
       "Invalid new object",
       {}},
      {"under a locked parent",
       [](Builder& b) { b.doc.nodes["s1"].locked = true; },
       {O(op::InsertNode{"n", new_text("s1"), "s1", 0})},
       "Unlock the object before editing",
       {}},
      {"child before parent",
       {},
       {O(op::InsertNode{"c", new_text("g"), "g", 0}),
        O(op::InsertNode{"g", plain_node(container_kind()), "s1", 0})},
       "Missing object",
       {}},
      {"replace changing lock",
       {},
       {O(op::ReplaceNode{"t1",
                          [] {
                            // Keeps s1, the current parent, so the refusal turns on the lock.
                            // Locks go through SetLocked, and a replacement may not change them on
                            // the side.
                            Node n = new_text("s1", "Hello");
                            n.locked = true;
                            return n;
                          }()})},
       "Use explicit operations to change the object tree",
       {}},
      {"replace changing source first",
       [](Builder& b) { b.child("s1", "g"); },
       {O(op::ReplaceNode{"g",
                          [] {
                            // Differs from g in two ways, a new SVG source and a child list naming
                            // x. The expected message is the one about the source, so that check
                            // must run before the one on the tree.
                            Node n = plain_node(container_kind());
                            n.parent_id = "s1";
                            n.original_svg = svg_source("<svg/>");
                            n.child_ids = {"x"};
                            return n;
                          }()})},
       "Original SVG source cannot be changed",
       {}},
      {"replace name and kind",
       {},
       {O(op::ReplaceNode{"t1", new_text("s1", "Changed")})},
       "",
       [](const Document& d) {
         // std::get throws if the node holds another kind, so this line checks the kind as well as
         // the text.
         EXPECT_EQ(std::get<NodeKind::Text>(d.nodes.at("t1").kind.value).text, "Changed");
       }},
      {"text of 1 MiB + 1 on nothing",
       {},
       {O(op::SetText{"nothing", std::string(1'048'577, 'x')})},
       "Text is too large",
       {}},
      {"text on a container",
       [](Builder& b) { b.child("s1", "g"); },
       {O(op::SetText{"g", "x"})},
       "Object is not text",
       {}},
      {"set text",
       {},
       {O(op::SetText{"t1", "Bye"})},
       "",
       [](const Document& d) {
         EXPECT_EQ(std::get<NodeKind::Text>(d.nodes.at("t1").kind.value).text, "Bye");
       }},
      {"remove a screen",
       [](Builder& b) {
         // Both ends of the link lie in the subtree about to go. A link left behind would name
         // objects that no longer exist.
         b.doc.interaction_links = {{"t1", "s1"}};
       },
       {O(op::RemoveNode{"s1"})},
       "",
       [](const Document& d) {
         // s1 and t1 are the fixture's only nodes, so an empty map shows that the removal took the
         // descendants along with the screen.
         EXPECT_TRUE(d.nodes.empty());
         // The page itself stays and only loses the screen from its list; at() would throw if the
         // page had gone too.
         EXPECT_TRUE(d.pages.at("p1").screen_ids.empty());
         EXPECT_TRUE(d.interaction_links.empty());
       }},
      {"remove with a locked grandchild",
       [](Builder& b) {
         // Builds g > gc > ggc with the lock only at the bottom. Removing g has to look through
         // the whole subtree, since a check of g and its direct children would miss it.
         b.child("s1", "g");
         b.child("g", "gc");
         b.child("gc", "ggc").locked = true;
       },
       {O(op::RemoveNode{"g"})},
       "Unlock the object before editing",
       {}},
      {"move onto itself",
       {},
       {O(op::MoveNode{"t1", "t1", 0})},
       "An object cannot contain itself",
       {}},
      {"move under its own child",
       [](Builder& b) {
         // Moving g under gc would leave the two holding each other and cut off from s1. The
         // self-containment message covers only the direct case in the row before; this longer
         // loop is reported as an orphan.
         b.child("s1", "g");
         b.child("g", "gc");
       },
       {O(op::MoveNode{"g", "gc", 0})},
       "Orphan node",
       {}},
      {"move to the end of the same parent",
       [](Builder& b) { b.child("s1", "g"); },
       {O(op::MoveNode{"t1", "s1", 1})},
       "",
       [](const Document& d) {
         // The index counts positions after the object has been taken out. From {t1, g}, removing
         // t1 leaves {g}, so 1 is the end and gives {g, t1}. The next row's 2 is past the end,
         // although the list held two children before the move.
         EXPECT_EQ(children(d, "s1"), (std::vector<std::string>{"g", "t1"}));
       }},
      {"move past the end of the same parent",
       [](Builder& b) { b.child("s1", "g"); },
       {O(op::MoveNode{"t1", "s1", 2})},
       "Invalid object position",
       {}},
      {"unlock a locked object",
       [](Builder& b) { b.doc.nodes["t1"].locked = true; },
       {O(op::SetLocked{"t1", false})},
       "",
       [](const Document& d) { EXPECT_FALSE(d.nodes.at("t1").locked); }},
      {"unlock under a locked ancestor",
       [](Builder& b) {
         // The row before shows that an object's own lock does not stop SetLocked from opening it.
         // Here s1 is locked as well, and a locked ancestor does stop it, so locks have to be
         // opened from the top down.
         b.doc.nodes["t1"].locked = true;
         b.doc.nodes["s1"].locked = true;
       },
       {O(op::SetLocked{"t1", false})},
       "Unlock the object before editing",
       {}},
      {"locked earlier in the command",
       {},
       {O(op::SetLocked{"t1", true}), O(op::SetText{"t1", "x"})},
       "Unlock the object before editing",
       {}},
  });
}

TEST(DesignApply, PagesDefinitionsLinks) {
  // A lock on a screen guards its place on the page, not the page's name: SetPage may rename the
  // page while it lists the same screens, but it may not drop a locked one. A page that still has
  // screens cannot be removed.
  apply_all({
      {"new page goes last",
       {},
       {O(op::SetPage{"p0", Page{"Zero", {}}})},
       "",
       [](const Document& d) {
         // p0 sorts before p1 by key, yet comes second: the page order is kept in its own list,
         // and a new page is appended to it.
         EXPECT_EQ(d.page_ids, (std::vector<std::string>{"p1", "p0"}));
       }},
      {"rename a page of locked screens",
       [](Builder& b) { b.doc.nodes["s1"].locked = true; },
       {O(op::SetPage{"p1", Page{"Renamed", {"s1"}}})},
       "",
       [](const Document& d) { EXPECT_EQ(d.pages.at("p1").name, "Renamed"); }},
      {"drop a locked screen",
       [](Builder& b) { b.doc.nodes["s1"].locked = true; },
       {O(op::SetPage{"p1", Page{"P", {}}})},
       "Unlock the object before editing",
       {}},
      {"invalid page id", {}, {O(op::SetPage{"a b", Page{"P", {}}})}, "Invalid page id", {}},
      {"remove a page with screens",
       {},
       {O(op::RemovePage{"p1"})},
       "Remove the page's screens first",
       {}},
      {"remove a missing page", {}, {O(op::RemovePage{"p9"})}, "Missing page", {}},
      {"reorder to a wrong list",
       {},
       {O(op::ReorderPages{{"p1", "p1"}})},
       "Invalid design identity or size",
       {}},
      {"rename",
       {},
       {O(op::Rename{"Renamed"})},
       "",
       [](const Document& d) { EXPECT_EQ(d.name, "Renamed"); }},
      {"rename blank", {}, {O(op::Rename{" "})}, "Invalid design identity or size", {}},
      {"component id",
       {},
       {O(op::SetComponent{std::string(129, 'c'), ComponentDef{"C", "r", 1}})},
       "Invalid component id",
       {}},
      {"remove missing component", {}, {O(op::RemoveComponent{"c"})}, "Missing component", {}},
      {"style id",
       {},
       {O(op::SetStyle{std::string(129, 's'), Style{Style::Radius{1}}})},
       "Invalid style id",
       {}},
      {"set style",
       {},
       {O(op::SetStyle{"r", Style{Style::Radius{1}}})},
       "",
       [](const Document& d) { EXPECT_TRUE(d.styles.contains("r")); }},
      {"remove missing style", {}, {O(op::RemoveStyle{"s"})}, "Missing style", {}},
      {"remove a used style",
       [](Builder& b) {
         // t1's text colour refers to style c. Removing c would leave that reference with no
         // target, and the refusal names the text appearance that would become invalid, not the
         // style.
         b.style("c", Style{Style::Color{"#000000", std::nullopt}});
         b.doc.nodes["t1"].appearance.text_color = ColorValue::style("c");
       },
       {O(op::RemoveStyle{"c"})},
       "Invalid text appearance",
       {}},
      {"asset id", {}, {O(op::SetAsset{"a.b", Asset{}})}, "Invalid asset id", {}},
      {"remove missing asset", {}, {O(op::RemoveAsset{"a"})}, "Missing asset", {}},
      {"duplicate source",
       {},
       {O(op::SetLinks{{{"t1", "s1"}, {"t1", "s1"}}})},
       "Duplicate interaction source",
       {}},
      {"link from a locked source",
       [](Builder& b) { b.doc.nodes["t1"].locked = true; },
       {O(op::SetLinks{{{"t1", "s1"}}})},
       "Unlock the object before editing",
       {}},
      {"unchanged links of locked sources",
       [](Builder& b) {
         // SetLinks carries a list of links, and the lock matters only for sources whose link
         // changes. The row before adds a link from locked t1 and is refused; sending the same
         // link again is accepted. The row has no expect, so just the common checks apply.
         b.doc.nodes["t1"].locked = true;
         b.doc.interaction_links = {{"t1", "s1"}};
       },
       {O(op::SetLinks{{{"t1", "s1"}}})},
       "",
       {}},
      {"recover what was never detached",
       {},
       {O(op::RecoverDetachment{"t1", {}, "x", "s1", 0})},
       "Missing detached occurrence",
       {}},
  });
}

// A screen instance "i1" of component "outer", whose root holds an instance "in" of "inner".
void nested_component(Builder& b) {
  // From the screen the chain runs i1, or, in, ir, it. Component roots live in the same node map
  // as the screen's objects but are not children of any screen. The text is reached through one
  // inner instance, so its address inside i1 is the chain {"in"} followed by "it".
  b.root("ir");
  b.child("ir", "it", text_kind("Inner"));
  b.component("inner", "ir");
  b.root("or");
  b.child("or", "in", instance_kind("inner"));
  b.component("outer", "or");
  b.child("s1", "i1", instance_kind("outer"));
}

// Follows one document through attaching, two refused variants, removal of the owner, and
// recovery. Since apply returns a new document, b.doc and the attached result can each serve as
// the start of several branches.
TEST(DesignApply, AttachAndRecoverDetachment) {
  Builder b = one_screen();
  nested_component(b);
  // Hides the inner text for this instance alone. The payload below has to show the effect, since
  // it must equal the occurrence as resolved and not as defined.
  b.doc.nodes["i1"].kind.instance()->overrides = {
      InstanceOverride{{"in"}, "it", OverrideValue{OverrideValue::Visible{false}}}};
  // The payload: the occurrence "in" as resolved, copied onto new ids c1 (root) and c2.
  Node copy_root = plain_node(container_kind());
  copy_root.child_ids = {"c2"};
  Node copy_text = plain_node(text_kind("Inner"));
  copy_text.parent_id = "c1";
  copy_text.visible = false;  // the override was applied in the resolved occurrence
  NodeMap nodes{{"c1", copy_root}, {"c2", copy_text}};
  // The occurrence's own node: "in" as an instance copied into a container, whose single
  // child is the inner component's root, whose child is the text.
  Node in_copy = plain_node(container_kind());
  // The instance and the component root it shows become separate nodes, so three copies are
  // needed: c1 for "in", c2 for "ir" and c3 for "it". c1 gets no parent because it is the root of
  // the detached content.
  in_copy.child_ids = {"c2"};
  Node ir_copy = plain_node(container_kind());
  ir_copy.parent_id = "c1";
  ir_copy.child_ids = {"c3"};
  Node it_copy = plain_node(text_kind("Inner"));
  it_copy.parent_id = "c2";
  // Without this the copy would differ from the resolved occurrence, where the override has
  // already hidden the text.
  it_copy.visible = false;
  nodes = NodeMap{{"c1", in_copy}, {"c2", ir_copy}, {"c3", it_copy}};
  // The chain is empty because "in" sits directly in the component that i1 shows. The override's
  // chain was {"in"} because its target lies one instance deeper. The last value is the root of
  // the copied content.
  const Detachment record{"i1", {}, "in", "c1"};
  // The allocated ids are exactly those of the payload's three nodes. The variant with a fourth,
  // c4, is refused for that reason alone.
  op::AttachDetachment attach{record, nodes, {}, {"c1", "c2", "c3"}};

  auto attached = apply(b.doc, command_of(b.doc, {O(attach)}));
  ASSERT_TRUE(attached.has_value()) << attached.error().message();
  EXPECT_EQ(attached->detachments, std::vector<Detachment>{record});
  // The override pointed into the occurrence that is now detached. Its effect lives on in c3, so
  // it is taken off the instance.
  EXPECT_TRUE(attached->nodes.at("i1").kind.instance()->overrides.empty());
  EXPECT_TRUE(attached->nodes.contains("c3"));

  // One allocated id more than nodes is refused first; a node that differs, as not matching.
  op::AttachDetachment extra = attach;
  extra.allocated_ids.push_back("c4");
  EXPECT_EQ(apply(b.doc, command_of(b.doc, {O(extra)})).error().message(),
            "Invalid detached identity list");
  op::AttachDetachment differs = attach;
  // Changes just the name of the deepest node, which shows that the match covers node contents
  // down the tree and not only its shape.
  differs.nodes["c3"].name = "Other";
  EXPECT_EQ(apply(b.doc, command_of(b.doc, {O(differs)})).error().message(),
            "Detached subtree does not match the selected occurrence");

  // Removing the owner takes the detached content and its record with it.
  auto removed = apply(*attached, command_of(*attached, {O(op::RemoveNode{"i1"})}));
  // This command was built from the attached document, whose revision is one above b.doc's. One
  // built from b.doc would be refused as stale.
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_FALSE(removed->nodes.contains("c1"));
  EXPECT_TRUE(removed->detachments.empty());

  // The component loses the occurrence: the content is orphaned and recovered onto the screen.
  Document orphaned = *attached;
  // Edits the document directly, without a command. The child list and the node have to go
  // together, or the list would name a missing object.
  orphaned.nodes["or"].child_ids.clear();
  orphaned.nodes.erase("in");
  // Shows that a record whose occurrence is gone is a valid state in itself, so the results below
  // come from the recovery and not from a broken starting document.
  ASSERT_TRUE(orphaned.validate().has_value());
  auto recovered =
      apply(orphaned, command_of(orphaned, {O(op::RecoverDetachment{"i1", {}, "in", "s1", 0})}));
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
  // Position 0 puts the recovered root ahead of t1 and i1, which were already on the screen.
  EXPECT_EQ(recovered->nodes.at("s1").child_ids.front(), "c1");
  // Once recovered, c1 is an ordinary child of s1, so no record may still claim it.
  EXPECT_TRUE(recovered->detachments.empty());
  // Starts again from the orphaned document, in which the record still exists. Only the target
  // differs: t1 is a text and cannot hold children.
  EXPECT_EQ(
      apply(orphaned, command_of(orphaned, {O(op::RecoverDetachment{"i1", {}, "in", "t1", 0})}))
          .error()
          .message(),
      "Invalid recovery position");
}

// Checks on the command as a whole. Each variant is copied from a command that is otherwise good,
// so its refusal has a known cause.
TEST(DesignApply, Frame) {
  Builder b = one_screen();
  const Command ok = command_of(b.doc, {O(op::Rename{"R"})});
  Command stale = ok;
  stale.base_revision = 1;
  EXPECT_EQ(apply(b.doc, stale).error().message(),
            "Design changed. Reload before applying this command");
  Command other = ok;
  other.document_id = "doc-2";
  EXPECT_EQ(apply(b.doc, other).error().message(),
            "Design changed. Reload before applying this command");
  // Copied from the stale command, so both the id and the revision are wrong. The identity message
  // wins, which fixes the order: the command's own form first, then its match with the document.
  Command bad_id = stale;
  bad_id.command_id = "a b";
  EXPECT_EQ(apply(b.doc, bad_id).error().message(), "Invalid command identity or operation count");
  Command empty = ok;
  empty.operations.clear();
  EXPECT_EQ(apply(b.doc, empty).error().message(), "Invalid command identity or operation count");
  Command many = ok;
  // A command may hold 1 to 1,000 operations. Exactly 1,000 pass here, and the one pushed next
  // makes 1,001 and is refused.
  many.operations.assign(1'000, O(op::Rename{"R"}));
  EXPECT_TRUE(apply(b.doc, many).has_value());
  many.operations.push_back(O(op::Rename{"R"}));
  EXPECT_EQ(apply(b.doc, many).error().message(), "Invalid command identity or operation count");
  // One more revision would wrap round to 0. The commands below are built after this line, so
  // their base revision still matches and the limit is what gets tested.
  b.doc.revision = UINT64_MAX;
  EXPECT_EQ(apply(b.doc, command_of(b.doc, {O(op::Rename{"R"})})).error().message(),
            "Revision limit reached");
  // At the same limit, a failing operation reports its own error, so the operations run before the
  // revision is raised.
  EXPECT_EQ(apply(b.doc, command_of(b.doc, {O(op::RemovePage{"p9"})})).error().message(),
            "Missing page");
}

TEST(DesignApply, SizeBound) {
  // A document whose compact JSON is just over 16 MiB: large text nodes.
  Builder b = one_screen();
  // The texts add up to 17 x 1,000,000 = 17,000,000 bytes against a bound of 16 x 1,048,576 =
  // 16,777,216. Each text stays below the 1 MiB that SetText allows, so only the total is too
  // large. Positions start at 1 because t1 is at 0, which makes each insert an append.
  std::vector<Operation> ops;
  for (int i = 0; i < 17; ++i)
    ops.push_back(
        O(op::InsertNode{"big" + std::to_string(i), new_text("s1", std::string(1'000'000, 'x')),
                         "s1", static_cast<std::uint64_t>(i + 1)}));
  EXPECT_EQ(apply(b.doc, command_of(b.doc, ops)).error().message(), "Design exceeds 16 MiB");
  // The same edit unmeasured is left to its caller's measure.
  EXPECT_TRUE(apply_unmeasured(b.doc, command_of(b.doc, ops)).has_value());
  // 15,000,000 bytes of text leave about 1.7 million for the rest of the JSON, so this is clearly
  // within the bound.
  ops.resize(15);
  EXPECT_TRUE(apply(b.doc, command_of(b.doc, ops)).has_value());
}

TEST(DesignApply, OperationForms) {
  namespace json = vok_core::json;
  // No parent is written as an explicit null and not left out.
  const Operation move = O(op::MoveNode{"a1", std::nullopt, 0});
  EXPECT_EQ(text_of(move), R"({"kind":"move_node","id":"a1","parent_id":null,"index":0})");
  // Reads an operation and writes it back, so each accepted spelling is compared in its one
  // written form. Refusals get the prefix "error: ", which no written operation can start with.
  const auto read = [](std::string_view text, json::Mode mode = json::Mode::value) {
    auto doc = unique_json(text);
    if (!doc) return "error: " + doc.error().message();
    Operation out;
    auto r = json::read(json::In(*doc, json::Doc::root, mode), out);
    return r ? text_of(out) : "error: " + r.error().message();
  };
  // The kind may come after the fields it governs, and a missing parent_id reads as null.
  EXPECT_EQ(read(R"({"index":2,"id":"a","kind":"move_node"})"),
            R"({"kind":"move_node","id":"a","parent_id":null,"index":2})");
  // The array form holds the kind followed by the fields in their written order: id, parent_id,
  // index.
  EXPECT_EQ(read(R"(["move_node","a",null,2])"),
            R"({"kind":"move_node","id":"a","parent_id":null,"index":2})");
  EXPECT_EQ(read(R"({"kind":"remove_node","id":"a","note":1})"),
            "error: unknown field `note`, expected `id`");
  // 1.0 is a whole number, but it is written as floating point and is not converted.
  EXPECT_EQ(read(R"({"kind":"move_node","id":"a","index":1.0})"),
            "error: invalid type: floating point `1.0`, expected u64");
  // move_node accepts a null parent, but a recovery has to name one.
  EXPECT_EQ(read(R"({"kind":"recover_detachment","owner_instance_id":"o","instance_chain":[],)"
                 R"("definition_node_id":"d","parent_id":null,"index":0})"),
            "error: invalid type: null, expected a string");
  // Only content mode takes a number for the kind. Counting from 0, 3 is remove_node, and it is
  // written back by name. The valid numbers are 0 to 18, so the next case's 19 is refused, and the
  // default mode refuses even 3.
  EXPECT_EQ(read(R"({"kind":3,"id":"a"})", json::Mode::content),
            R"({"kind":"remove_node","id":"a"})");
  EXPECT_EQ(read(R"({"kind":19,"id":"a"})", json::Mode::content),
            "error: invalid value: integer `19`, expected variant index 0 <= i < 19");
  EXPECT_EQ(read(R"({"kind":3,"id":"a"})"),
            "error: invalid type: integer `3`, expected variant identifier");
  // The length counts the values after the kind, so an array of one element has length 0 here.
  EXPECT_EQ(
      read(R"(["remove_node"])"),
      "error: invalid length 0, expected struct variant Operation::RemoveNode with 1 element");
  // The largest revision has to come out with all its digits; passing through a double would round
  // it.
  const Command c{"c", "d", UINT64_MAX, {move}};
  EXPECT_EQ(text_of(c),
            R"({"command_id":"c","document_id":"d","base_revision":18446744073709551615,)"
            R"("operations":[{"kind":"move_node","id":"a1","parent_id":null,"index":0}]})");
}

}  // namespace
