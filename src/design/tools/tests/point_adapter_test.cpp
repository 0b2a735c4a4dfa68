// The point adapter over a real store: the common steps before the action is looked at, the
// action table, listing and reading within bounds, creating an empty design once per
// invocation, and proposals stored only while the turn is active, each refusal from a table.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "design_fixture.hpp"
#include "tools_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design_tools/readers/readers.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/registrar.hpp"

namespace design_tools_test {
namespace {

namespace vp = vok_design::project;
using vok_design_tools::DesignSource;
using vok_design_tools::PointDesignAdapter;

// A fence over a real turn whose `if_active` can be made to refuse or to skip the work.
class ShimFence final : public vok_tools::CommitFence {
 public:
  // Each mode changes one answer of the fence. `refuse` and `skip` act in `if_active`, while
  // `throws` acts in `register_lifecycle` and leaves `if_active` on the real turn.
  enum class Mode { pass, refuse, skip, throws };
  explicit ShimFence(Mode mode) : mode_(mode) {}
  std::string turn_id() override { return turn_.turn_id(); }
  vok_tools::Result<bool> register_lifecycle(
      std::shared_ptr<vok_tools::TurnLifecycle> lifecycle) override {
    // The throw happens at registration, before any work is handed over, so it tests an exception
    // that escapes from the fence itself and not from the guarded callback.
    if (mode_ == Mode::throws) throw std::runtime_error("the fence broke");
    return turn_.register_lifecycle(std::move(lifecycle));
  }
  bool if_active(std::move_only_function<void()> callback) override {
    // False means the callback was not run, which is what a caller sees when the turn is no longer
    // active.
    if (mode_ == Mode::refuse) return false;
    // True without running the callback. A caller that trusts only the return value would report
    // success here, so the tool has to check that its work really left a result.
    if (mode_ == Mode::skip) return true;
    return turn_.if_active(std::move(callback));
  }

 private:
  Mode mode_;
  // The fence has a turn of its own, so cancelling or ending the turn of a test does not touch it.
  vok_runtime::cancel::CancelToken turn_;
};

// A tool of another supplier that claims the "design" namespace for every project.
class Squatter final : public vok_tools::Adapter {
 public:
  // The same name that `PointDesignAdapter` gives. The clash rests on this string alone, as the
  // action table of this adapter is empty.
  std::string name() override { return "design"; }
  std::vector<vok_tools::ActionDescriptor> actions() override { return {}; }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, vok_tools::Value,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    return vok_tools::ActionOutput(Value::object());
  }
};
class SquatterSource final : public vok_tools::ToolSource {
 public:
  // Nothing is offered globally. The claim appears only when adapters are asked for by project, so
  // a check that looked at `adapters()` alone would miss it.
  std::vector<std::shared_ptr<vok_tools::Adapter>> adapters() override { return {}; }
  std::vector<std::shared_ptr<vok_tools::Adapter>> adapters_for(std::string_view) override {
    return {std::make_shared<Squatter>()};
  }
};

// The last entry names no action. In loops over this list it shows that a refusal came before the
// action name was looked up, since otherwise it would answer "unknown action".
const std::vector<std::string> kActions = {"design.create",
                                           "design.list",
                                           "design.read",
                                           "design.read_text",
                                           "design.propose",
                                           "design.prepare_font",
                                           "design.inspect_html_export",
                                           "design.export_html",
                                           "design.nope"};

TEST(PointAdapter, CommonStepsComeBeforeTheAction) {
  ToolProject f;
  f.publish(design_test::one_screen().doc);
  auto t = turn();
  vok_tools::RunCtx no_project = f.ctx(t);
  no_project.project.reset();
  for (const auto& action : kActions)
    EXPECT_EQ(f.run(action, "{}", no_project), "tool error: Project context is unavailable")
        << action;
  // With the project back in the context, the unknown name gets the answer of the lookup. This is
  // the counterpart of the loop above, where the same name got the project refusal.
  EXPECT_EQ(f.run("design.nope", "{}", f.ctx(t)), "unknown action: design.nope");

  // Unbound, and bound to an engine on which another tool claims the namespace.
  DesignSource unbound;
  // The context has a project and a live turn, so the missing binding is the only thing left that
  // can cause the refusal below.
  vok_tools::RunCtx c = f.ctx(t);
  PointDesignAdapter lost(unbound.state());
  EXPECT_EQ(
      text_of(lost.run("design.nope", Value::object(), c, vok_os::sync::CancelToken::never())),
      "tool error: Design Studio is unavailable");
  // The engine shares the store of the fixture, so the project in `c` is a real one for it too.
  // Both sources have to be added before the engine is moved into the shared const pointer that
  // `bind` takes.
  auto engine = vok_runtime::engine::Engine::create(f.store, vok_runtime::engine::Registry{});
  vok_runtime::engine::Registrar(engine).add_source(std::make_shared<SquatterSource>());
  auto claimed = std::make_shared<DesignSource>();
  // Adding the source and binding it both succeed although the namespace is taken. The conflict is
  // reported only when an action runs for a project.
  ASSERT_TRUE(vok_runtime::engine::Registrar(engine).try_add_source(claimed));
  auto shared = std::make_shared<const vok_runtime::engine::Engine>(std::move(engine));
  ASSERT_TRUE(claimed->bind(shared));
  PointDesignAdapter clashing(claimed->state());
  // Every name gets the same answer, the unknown one included, so the namespace check also stands
  // before the lookup of the action.
  for (const auto& action : kActions)
    EXPECT_EQ(text_of(clashing.run(action, Value::object(), c, vok_os::sync::CancelToken::never())),
              "tool error: Design tool namespace is unavailable")
        << action;
}

TEST(PointAdapter, ActionTable) {
  ToolProject f;
  PointDesignAdapter adapter(f.design.state());
  EXPECT_EQ(adapter.name(), "design");
  EXPECT_EQ(adapter.summary(),
            "design responsive websites, mobile screens and banners with reusable components and "
            "reviewed edits");
  EXPECT_TRUE(adapter.health(vok_os::sync::CancelToken::never()).ok);
  EXPECT_TRUE(adapter.continued({}).empty());
  // One copy of the table serves the whole test. The schema checks below address it by position,
  // so a new action in the middle shifts their indices.
  const auto actions = adapter.actions();
  std::vector<std::string> names;
  for (const auto& a : actions) {
    // Name, risk and the ask flag are folded into one string, so a single comparison covers them
    // together with the order. `design.create` becomes "design.create mutate ask", `design.list`
    // becomes "design.list read".
    names.push_back(a.name + (a.risk == vok_core::RiskTier::Mutate ? " mutate" : " read") +
                    (a.ask_each_time ? " ask" : ""));
    EXPECT_FALSE(a.person_only || a.once_a_turn || a.auto_eligible) << a.name;
  }
  // The actions that ask each time are exactly those that mutate, `design.prepare_font` and
  // `design.export_html` among them, though neither edits a design.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "design.create mutate ask", "design.list read", "design.read read",
                       "design.read_text read", "design.propose mutate ask",
                       "design.prepare_font mutate ask", "design.inspect_html_export read",
                       "design.export_html mutate ask"}));
  // Schemas are compared as dumped text, so the order of keys counts as well as their values.
  // Index 0 is `design.create` and index 7 is `design.export_html`.
  const auto schema = [&](std::size_t i) { return json::dump(*actions[i].input_schema); };
  // The schema's length limits are not the only guard: a run with an empty name still reaches the
  // document's own rule, as the creation test shows.
  EXPECT_EQ(schema(0),
            R"({"type":"object","required":["name"],"properties":{"name":{"type":"string",)"
            R"("minLength":1,"maxLength":200}},"additionalProperties":false})");
  // The range 1 to 100 matches what the action enforces when it runs: the listing test gets
  // "Invalid page size" for 0 and for 101.
  EXPECT_EQ(schema(1),
            R"({"type":"object","properties":{"after":{"type":"string"},"limit":{"type":)"
            R"("integer","minimum":1,"maximum":100}},"additionalProperties":false})");
  // The same text describes `document_id` in three of the schemas below, so the raw strings are
  // cut open around it. A change of wording is made here once.
  const std::string note =
      "Canonical document_id returned by design.list/read or selection. Do not use the design: "
      "resource locator prefix.";
  // A page and a selection share the bound of 50. The schema states only in a description that
  // they exclude each other; the refusal itself comes from the run, as "Choose a selection or a
  // page".
  EXPECT_EQ(schema(2),
            R"({"type":"object","required":["document_id"],"properties":{"document_id":)"
            R"({"type":"string","description":")" +
                note +
                R"("},"after":{"type":"string"},"limit":{"type":"integer","minimum":1,)"
                R"("maximum":50},"node_ids":{"description":"Select objects by ID; omit after )"
                R"(and limit when using this field.","type":"array","minItems":1,"maxItems":50,)"
                R"("uniqueItems":true,"items":{"type":"string"}}},"additionalProperties":false})");
  EXPECT_EQ(schema(5),
            R"({"type":"object","required":["family"],"properties":{"family":{"enum":["Inter",)"
            R"("Manrope","Geist Mono","DM Sans","Lora","Space Grotesk","Outfit",)"
            R"("Playfair Display","Work Sans","DM Mono","Bitter","Archivo"]}},)"
            R"("additionalProperties":false})");
  EXPECT_EQ(schema(6),
            R"({"type":"object","required":["document_id","theme"],"properties":{"document_id":)"
            R"({"type":"string","description":")" +
                note + R"("},"theme":{"enum":["light","dark"]}},"additionalProperties":false})");
  // The nested `inspection` object is closed to extra fields too. A caller hands back what
  // `design.inspect_html_export` returned under that key, unchanged, with an `export_id` beside
  // it.
  EXPECT_EQ(schema(7),
            R"({"type":"object","required":["export_id","inspection"],"properties":{"export_id":)"
            R"({"type":"string"},"inspection":{"type":"object","required":["document_id",)"
            R"("revision","document_digest","theme","warnings"],"properties":{"document_id":)"
            R"({"type":"string","description":")" +
                note +
                R"("},"revision":{"type":"integer","minimum":0},"document_digest":{"type":)"
                R"("string"},"theme":{"enum":["light","dark"]},"warnings":{"type":"array",)"
                R"("items":{"type":"string"}}},"additionalProperties":false}},)"
                R"("additionalProperties":false})");
  // The proposal's schema is the draft's generated root schema.
  EXPECT_EQ(json::dump((*actions[4].input_schema)["title"]), R"("ProposalDraft")");
  // Compared with the function that builds it and not with a literal, so this line checks which
  // schema is attached to the action and not what the schema contains.
  EXPECT_EQ(schema(3), json::dump(vok_design_tools::adapter::text_read_schema()));
}

TEST(PointAdapter, ListsAndReadsWithinBounds) {
  ToolProject f;
  auto b = design_test::one_screen();
  // Adds c0, c1 and c2 under the screen s1. With the text t1 that gives s1 four children and the
  // document five nodes, the numbers the page checks below rely on.
  for (int i = 0; i < 3; ++i) b.child("s1", "c" + std::to_string(i));
  f.publish(b.doc);
  auto t = turn();
  const auto c = f.ctx(t);
  struct Case {
    std::string action;
    std::string input;
    std::string expected;
  };
  const std::string listed =
      R"({"designs":[{"document_id":"doc-1","name":"Design","revision":0}]})";
  // `after` is exclusive, so "doc-1" leaves nothing, and a value that is not a string is ignored
  // instead of refused. For text, offset 2 of "Hello" gives "llo"; 2 + 3 reaches the total of 5,
  // so `next_offset` is null. Revision 4 is refused because the design is at 0.
  const std::vector<Case> cases = {
      {"design.list", "{}", listed},
      {"design.list", R"({"after":5})", listed},
      {"design.list", R"({"after":"doc-1"})", R"({"designs":[]})"},
      {"design.list", R"({"limit":0})", "tool error: Invalid page size"},
      {"design.list", R"({"limit":101})", "tool error: Invalid page size"},
      {"design.read", R"({"document_id":7})",
       "invalid input for `design.read`: A design is required"},
      {"design.read", R"({})", "invalid input for `design.read`: A design is required"},
      {"design.read", R"({"document_id":"doc-1","limit":51})", "tool error: Invalid page size"},
      {"design.read", R"({"document_id":"doc-1","node_ids":["t1"],"limit":5})",
       "tool error: Choose a selection or a page"},
      {"design.read", R"({"document_id":"doc-1","node_ids":["gone"]})",
       "tool error: Selected object gone is unavailable"},
      // An empty id is the design core's to refuse.
      {"design.read", R"({"document_id":""})",
       "tool error: Record write rejected: Design is missing"},
      {"design.read", R"({"document_id":"gone"})",
       "tool error: Record write rejected: Design is missing"},
      {"design.read_text", R"({"document_id":"doc-1","node_id":"t1","revision":0,"x":1})",
       "tool error: Invalid text read request"},
      {"design.read_text", R"({"document_id":"doc-1","node_id":"t1","revision":0,"offset":2})",
       R"({"document_id":"doc-1","revision":0,"node_id":"t1","offset":2,"text":"llo",)"
       R"("next_offset":null,"total_characters":5})"},
      {"design.read_text", R"({"document_id":"doc-1","node_id":"t1","revision":4})",
       "tool error: Design changed. Read its current revision"},
  };
  for (const Case& k : cases) EXPECT_EQ(f.run(k.action, k.input, c), k.expected) << k.input;

  // A page of two, and the next page after its last id.
  auto page = *json::parse(f.run("design.read", R"({"document_id":"doc-1","limit":2})", c));
  // An assertion that ends the test, since the next line indexes into the array.
  ASSERT_EQ(page["nodes"].size(), 2u);
  EXPECT_EQ(page["nodes"][1]["id"], "c1");
  auto rest =
      *json::parse(f.run("design.read", R"({"document_id":"doc-1","after":"c1","limit":50})", c));
  // Five nodes less the two of the first page. Nodes come in order of id, so c2 follows c1 and t1
  // is last.
  ASSERT_EQ(rest["nodes"].size(), 3u);
  EXPECT_EQ(rest["nodes"][0]["id"], "c2");
  EXPECT_EQ(rest["nodes"][2]["id"], "t1");
  auto selected =
      *json::parse(f.run("design.read", R"({"document_id":"doc-1","node_ids":["t1","s1"]})", c));
  // A selection keeps the order of the request: t1 was named first and comes first, although s1
  // sorts before it on a page.
  EXPECT_EQ(selected["nodes"][0]["text"], "Hello");
  EXPECT_EQ(selected["nodes"][1]["child_count"], 4);

  // Switched off: reading and listing are refused by the design core.
  ASSERT_TRUE(vp::set_v2_enabled_at(f.source, f.p, "off", false, std::nullopt));
  // The context is the one that worked a moment ago, so only the switch can explain the refusals.
  // The prefix "Record write rejected" appears for reads as well, because the message of the
  // design core is passed on as it is.
  for (const auto& [action, input] : std::vector<std::pair<std::string, std::string>>{
           {"design.list", "{}"},
           {"design.read", R"({"document_id":"doc-1"})"},
           {"design.read_text", R"({"document_id":"doc-1","node_id":"t1","revision":0})"}})
    EXPECT_EQ(f.run(action, input, c),
              "tool error: Record write rejected: Design Studio is disabled")
        << action;
}

// The reads of one batch of tool calls run side by side (four at most): they wait for each
// other instead of one failing "Project is busy" because of another, while a holder of the
// project's lock elsewhere still makes a read busy.
TEST(PointAdapter, ReadsSideBySideWaitForEachOther) {
  ToolProject f;
  f.publish(design_test::one_screen().doc);
  auto t = turn();
  const auto c = f.ctx(t);
  const std::string listed =
      R"({"designs":[{"document_id":"doc-1","name":"Design","revision":0}]})";
  // One list for each thread, so the threads write without a lock and no expectation runs inside
  // them.
  std::vector<std::string> failures[4];
  {
    // The inner block matters: the destructors of the `jthread`s join at its end, so the lists are
    // complete and no longer written to when they are read below.
    std::vector<std::jthread> batch;
    // The index is captured by value, because the loop changes it while the threads already run.
    for (int k = 0; k < 4; ++k)
      batch.emplace_back([&, k] {
        for (int i = 0; i < 25; ++i) {
          // Neighbouring threads are out of step: at i = 0 threads 0 and 2 list while 1 and 3
          // read, and at i = 1 they swap. Both actions therefore meet each other and themselves.
          const bool list = (i + k) % 2 == 0;
          const std::string got = list ? f.run("design.list", "{}", c)
                                       : f.run("design.read", R"({"document_id":"doc-1"})", c);
          // A listing must match exactly, while a read is judged only by not being a tool error.
          // The text itself is kept, so a failure prints what came back.
          if (got.starts_with("tool error") || (list && got != listed)) failures[k].push_back(got);
        }
      });
  }
  for (const auto& f : failures) EXPECT_EQ(f, std::vector<std::string>{});

  // The lock is taken through the source and not through an adapter, and `held` keeps it until the
  // test ends. A read must then answer that the project is busy, and not wait without end.
  auto held = f.source.lock_project(f.p);
  ASSERT_TRUE(held);
  EXPECT_EQ(f.run("design.list", "{}", c), "tool error: Project is busy");
}

TEST(PointAdapter, CreatesAnEmptyDesignOncePerInvocation) {
  ToolProject f;
  f.publish(design_test::one_screen().doc);
  auto t = turn();
  const auto c = f.ctx(t, "inv-create");
  // The identity is derived from the invocation alone, not from the name or the time. That is what
  // lets a repeated call find the design it made before.
  const std::string id = "d-" + vok_core::hash::sha256_hex("inv-create");
  // The whole answer is fixed as text. The locator in `next_action` is the bare document id,
  // without a "design:" prefix.
  const std::string made =
      R"({"document_id":")" + id +
      R"(","name":"Home","revision":0,"next_action":{"tool":"present","view":"design","locator":")" +
      id + R"("}})";
  EXPECT_EQ(f.run("design.create", R"({"name":"Home"})", c), made);
  // The same invocation again: the same identity, still one design.
  EXPECT_EQ(f.run("design.create", R"({"name":"Home"})", c), made);
  auto list = *json::parse(f.run("design.list", "{}", c));
  // The published design and the created one. Had the repeated call made another, there would be
  // three. In the order of ids the second byte decides, as "-" sorts before "o".
  ASSERT_EQ(list["designs"].size(), 2u);
  // Listed in byte order: "d-…" before "doc-1".
  EXPECT_EQ(list["designs"][0]["document_id"], id);
  EXPECT_EQ(list["designs"][0]["name"], "Home");
  EXPECT_EQ(list["designs"][0]["revision"], 0);
  auto read = *json::parse(f.run("design.read", R"({"document_id":")" + id + R"("})", c));
  EXPECT_EQ(read["nodes"].size(), 0u);
  EXPECT_EQ(read["name"], "Home");

  vok_tools::RunCtx no_invocation = f.ctx(t);
  no_invocation.invocation.reset();
  vok_tools::RunCtx no_fence = f.ctx(nullptr);
  struct Case {
    std::string input;
    // Points at contexts declared above. They have to outlive the table, and a row can share one
    // without a copy.
    const vok_tools::RunCtx* ctx;
    std::string expected;
  };
  // The rows with `c` reuse an invocation that already made a design, and still get their own
  // refusal: bad input is not answered with the earlier result. The rows without an invocation or
  // a fence carry valid input, so only the context can be at fault.
  const std::vector<Case> cases = {
      {R"({"name":"Home","extra":1})", &c,
       "invalid input for `design.create`: unknown field `extra`, expected `name`"},
      {R"({"name":3})", &c,
       "invalid input for `design.create`: invalid type: integer `3`, expected a string"},
      {R"({})", &c, "invalid input for `design.create`: missing field `name`"},
      {R"({"name":"Home"})", &no_invocation, "tool error: Invocation identity is unavailable"},
      {R"({"name":"Home"})", &no_fence, "tool error: This turn cannot safely create a design"},
      // The document's own name rule.
      {R"({"name":""})", &c, "tool error: Invalid design identity or size"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(f.run("design.create", k.input, *k.ctx), k.expected) << k.input;

  // A fence that refuses the creation, or reports it done without running it.
  for (const auto& [mode, expected] : std::vector<std::pair<ShimFence::Mode, std::string>>{
           {ShimFence::Mode::refuse, "tool error: Design creation was cancelled"},
           {ShimFence::Mode::skip, "tool error: Design creation did not finish"},
           // A step that throws is answered as a failed task, not let out of the run.
           {ShimFence::Mode::throws, "tool error: Design task failed: the fence broke"}}) {
    // A new fence for each mode, and with it a new turn, so nothing registered in one round
    // carries over to the next.
    auto shim = std::make_shared<ShimFence>(mode);
    EXPECT_EQ(f.run("design.create", R"({"name":"Other"})", f.ctx(shim)), expected);
  }
  // Still the two designs from before: none of the refused, skipped or broken creations left one
  // behind.
  EXPECT_EQ(json::parse(f.run("design.list", "{}", c))->at("designs").size(), 2u);
  // A turn that ended: nothing is created.
  auto ended = turn();
  // The turn must have ended without an error first, or the refusal below would prove nothing
  // about ended turns.
  ASSERT_TRUE(ended->end());
  EXPECT_EQ(f.run("design.create", R"({"name":"Late"})", f.ctx(ended)),
            "tool error: The design turn stopped");
}

TEST(PointAdapter, ProposesOnlyWhileTheTurnIsActive) {
  ToolProject f;
  f.publish(design_test::one_screen().doc);
  auto t = turn();
  // A valid draft against revision 0. It can be proposed several times below because a proposal
  // does not move the design to a new revision.
  const std::string draft =
      R"({"document_id":"doc-1","base_revision":0,"operations":[{"kind":"set_text","id":"t1",)"
      R"("text":"Hi"}],"summary":"Greet"})";
  const auto c = f.ctx(t, "inv-1");
  auto proposed = *json::parse(f.run("design.propose", draft, c));
  const std::string id = "p-" + vok_core::hash::sha256_hex("inv-1");
  EXPECT_EQ(proposed["proposal_id"], id);
  // The keys are collected in the order of the object, so the comparison fixes their order in the
  // answer and also that no further field appears.
  std::vector<std::string> keys;
  for (const auto& [key, _] : proposed.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"proposal_id", "document_id", "base_revision", "patch_digest",
                                      "summary", "state", "committed", "next_action"}));
  EXPECT_EQ(proposed["document_id"], "doc-1");
  EXPECT_EQ(proposed["base_revision"], 0);
  EXPECT_EQ(proposed["summary"], "Greet");
  EXPECT_EQ(json::dump(proposed["state"]), R"({"kind":"pending"})");
  EXPECT_EQ(proposed["committed"], false);
  EXPECT_EQ(proposed["next_action"],
            "The person must review and Keep this proposal before the design changes.");
  // Reads the proposal from the store and not through the adapter, so the answer of the tool is
  // checked against what was really written.
  auto stored = vp::read_v2_proposal_state_once(f.source, f.p, id);
  ASSERT_TRUE(stored) << message_of(stored);
  // The digest told to the caller is the digest of the stored patch, so the two can be matched
  // later.
  EXPECT_EQ(stored->patch_digest, proposed["patch_digest"]);
  // The design is unchanged: the person keeps or discards the proposal.
  auto read = *json::parse(
      f.run("design.read_text", R"({"document_id":"doc-1","node_id":"t1","revision":0})", c));
  EXPECT_EQ(read["text"], "Hello");
  // A second proposal of the same turn registers nothing new.
  auto second = *json::parse(f.run("design.propose", draft, f.ctx(t, "inv-2")));
  // The same draft under another invocation is another proposal: the identity follows the
  // invocation and not the content.
  EXPECT_EQ(second["proposal_id"], "p-" + vok_core::hash::sha256_hex("inv-2"));

  vok_tools::RunCtx no_invocation = f.ctx(t);
  no_invocation.invocation.reset();
  struct Case {
    std::string input;
    const vok_tools::RunCtx* ctx;
    std::string expected;
  };
  // Declared before the table, which takes its address.
  const vok_tools::RunCtx no_fence = f.ctx(nullptr);
  // The first two rows also have an empty list of operations, yet the complaint is about the
  // fields: the shape of the input is checked first. The last two carry the valid draft, so the
  // context alone decides.
  const std::vector<Case> cases = {
      {R"({"document_id":"doc-1","base_revision":0,"operations":[],"summary":"x","y":1})", &c,
       "invalid input for `design.propose`: unknown field `y`, expected one of `document_id`, "
       "`base_revision`, `operations`, `summary`"},
      {R"({"document_id":"doc-1","operations":[],"summary":"x"})", &c,
       "invalid input for `design.propose`: missing field `base_revision`"},
      {draft, &no_invocation, "tool error: Invocation identity is unavailable"},
      {draft, &no_fence, "tool error: This turn cannot safely propose changes"},
  };
  for (const Case& k : cases) EXPECT_EQ(f.run("design.propose", k.input, *k.ctx), k.expected);

  // A cancelled turn stores nothing.
  auto cancelled = turn();
  // Cancelled before its first proposal, so this turn has no earlier registration that could let
  // the call through.
  cancelled->cancel();
  EXPECT_EQ(f.run("design.propose", draft, f.ctx(cancelled, "inv-3")),
            "tool error: The turn stopped");
  EXPECT_FALSE(
      vp::read_v2_proposal_state_once(f.source, f.p, "p-" + vok_core::hash::sha256_hex("inv-3")));
  // The turn ends: its proposals wait for the person; the turn is finished.
  ASSERT_TRUE(t->end());
  // Read again after the end of the turn, under the first proposal's id. An end without a cancel
  // must leave it pending, or the person would have nothing to decide on.
  auto after = vp::read_v2_proposal_state_once(f.source, f.p, id);
  ASSERT_TRUE(after) << message_of(after);
  EXPECT_EQ(json::dump(*json::to_value(after->state)), R"({"kind":"pending"})");
}

}  // namespace
}  // namespace design_tools_test
