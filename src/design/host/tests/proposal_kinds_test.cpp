// Every kind of change the design tool offers an agent, proposed through `design.propose` in an
// agent's turn and reviewed through the host's calls after it: the proposal read back with both
// designs, kept with its reviewed digest, and the kept design the one previewed.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "design_fixture.hpp"
#include "host_fixture.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design/model/operation.hpp"
#include "vok_design_tools/source/adapters.hpp"
#include "vok_runtime/cancel/cancel_token.hpp"
#include "vok_tools/run_ctx.hpp"

namespace design_host {
namespace {

namespace op = vok_design::model::operations;
using model::Operation;

// A tool's run context needs a resolver, though no proposal here refers to a stored blob. A lookup
// would be answered with no path or with an error naming the id.
struct NoBlobs final : vok_tools::BlobResolver {
  std::optional<std::filesystem::path> path(std::string_view) const override {
    return std::nullopt;
  }
  vok_tools::Result<std::string> read(std::string_view id) const override {
    // The id is copied into a string because the error may outlive the text the view points at.
    return std::unexpected(vok_tools::AdapterError::ArtifactNotFound{std::string(id)});
  }
};

// Inserted nodes leave `children` empty, since each child arrives by an insert of its own that
// names its parent. The list is filled only for the detached copy, whose nodes are handed over
// together as a finished tree.
model::Node plain(model::NodeKind kind, std::optional<std::string> parent,
                  std::vector<std::string> children = {}) {
  model::Node n = design_test::plain_node(std::move(kind));
  n.parent_id = std::move(parent);
  n.child_ids = std::move(children);
  return n;
}

model::NodeKind instance(std::string component) {
  return design_test::instance_kind(std::move(component));
}

// The design every case starts from, published by the person at revision 1: the page "a" with
// the screen "s1" (the text "t1", the container "box", the instance "i1" of "outer"), the empty
// page "e", the component "inner" (root "ir" holding the text "it"), the component "outer"
// (root "or" holding the instance "in" of "inner"), the unused component "spare" (root "sr"),
// the style "st" and the image asset "pic".
std::vector<Operation> starting_design() {
  // Only the asset's record matters here: the cases change its attribution or remove it, and none
  // reads the picture's bytes.
  model::Asset pic;
  pic.path = "assets/pic.png";
  pic.media_type = "image/png";
  pic.byte_count = 10;
  pic.digest = std::string(64, 'a');
  pic.width = 10;
  pic.height = 10;
  // The list is built from the inside out, so an operation refers only to what an earlier one has
  // made: "ir" before the component "inner", "inner" before its instance "in", "outer" before
  // "i1", and the screen "s1" before the page that lists it. Keep that order when adding to it.
  return {
      Operation{op::InsertNode{"ir", plain(design_test::container_kind(), std::nullopt),
                               std::nullopt, 0}},
      Operation{op::InsertNode{"it", plain(design_test::text_kind("Inner"), "ir"), "ir", 0}},
      Operation{op::SetComponent{"inner", model::ComponentDef{"Inner", "ir", 1}}},
      Operation{op::InsertNode{"or", plain(design_test::container_kind(), std::nullopt),
                               std::nullopt, 0}},
      Operation{op::InsertNode{"in", plain(instance("inner"), "or"), "or", 0}},
      Operation{op::SetComponent{"outer", model::ComponentDef{"Outer", "or", 1}}},
      Operation{op::InsertNode{"sr", plain(design_test::container_kind(), std::nullopt),
                               std::nullopt, 0}},
      Operation{op::SetComponent{"spare", model::ComponentDef{"Spare", "sr", 1}}},
      Operation{op::InsertNode{
          "s1", plain(model::NodeKind{model::NodeKind::Screen{}}, std::nullopt), std::nullopt, 0}},
      Operation{op::InsertNode{"t1", plain(design_test::text_kind("Hello"), "s1"), "s1", 0}},
      Operation{op::InsertNode{"box", plain(design_test::container_kind(), "s1"), "s1", 1}},
      Operation{op::InsertNode{"i1", plain(instance("outer"), "s1"), "s1", 2}},
      Operation{op::SetPage{"a", model::Page{"Page a", {"s1"}}}},
      Operation{op::SetPage{"e", model::Page{"Empty", {}}}},
      Operation{op::SetStyle{"st", model::Style{model::Style::Radius{4}}}},
      Operation{op::SetAsset{"pic", pic}},
  };
}

// Declared ahead because `Kind` takes a Reviewer by reference, while the class itself is defined
// after it.
class Reviewer;

// The nested occurrence "in" of the screen instance "i1" detached onto the new nodes "c1" (its
// copy), "c2" (the inner component's root) and "c3" (its text).
Operation attach_in_copy() {
  // Links are written in both directions and have to agree: "c1" lists "c2" and "c2" names "c1" as
  // its parent, and likewise for "c2" and "c3". "c1" has no parent.
  model::NodeMap nodes{{"c1", plain(design_test::container_kind(), std::nullopt, {"c2"})},
                       {"c2", plain(design_test::container_kind(), "c1", {"c3"})},
                       {"c3", plain(design_test::text_kind("Inner"), "c2")}};
  // The chain between owner and occurrence is empty because "in" sits directly in "outer", the
  // component that "i1" is an instance of. The last list repeats the ids of the three nodes in the
  // map.
  return Operation{op::AttachDetachment{
      model::Detachment{"i1", {}, "in", "c1"}, std::move(nodes), {}, {"c1", "c2", "c3"}}};
}

// One kind of change: the operations an agent proposes, given the design it proposes them on
// (the detach is planned by the host for that design, as the page plans it), and what the
// kept design shows.
struct Kind {
  // A label for the trace and the proposal's summary. The kinds counted as covered are read from
  // the operations themselves, so a label need not be the name of an operation.
  std::string kind;
  // The Reviewer is passed as well because some cases first change the design or ask the host for
  // a plan. `design` refers to the Reviewer's own copy, so after an edit it shows the edited
  // design.
  std::function<std::vector<Operation>(const Json& design, Reviewer&)> operations;
  std::function<void(const Json& kept)> expect;
};

// A store whose "d1" holds the starting design, the host's calls over it, and an agent's turn
// proposing through the design tool.
class Reviewer {
 public:
  // The recorded revision has to be 0 before the first edit, since `edit` bases its command on it;
  // the setup then brings the design to 1.
  Reviewer() : design_{{"revision", 0}} { edit("setup", starting_design()); }

  Host& host() { return host_; }
  // The person's change of "d1" with these operations, published; the design after it.
  void edit(const std::string& id, std::vector<Operation> operations) {
    // The base is the revision of the last design recorded, so edits can follow one another
    // without the caller keeping count.
    const model::Command command{id, "d1", design_["revision"].get<std::uint64_t>(),
                                 std::move(operations)};
    const Json done = host_.call("reduzuv.design_command", *vok_core::json::to_value(command));
    // A fatal assertion leaves only this function, so after a refused edit the recorded design
    // stays what it was and the caller goes on.
    ASSERT_FALSE(done.contains("error")) << id << ": " << done.dump();
    // The host's answer replaces the recorded design. The next edit and proposal take their base
    // revision from it, and the test compares the preview's original with it.
    design_ = done["document"];
    host_.events();
  }
  const Json& design() const { return design_; }

  // `design.propose` with these operations in a turn of its own, which then ends; the tool's
  // answer.
  Json propose(const std::vector<Operation>& operations, const std::string& summary) {
    // The tool's input is put together as JSON, with each operation encoded by its own codec. The
    // base revision is that of the recorded design, so a case that edits first proposes on the
    // result.
    Json draft = Json::object();
    draft["document_id"] = "d1";
    draft["base_revision"] = design_["revision"];
    draft["operations"] = Json::array();
    for (const auto& o : operations) draft["operations"].push_back(*vok_core::json::to_value(o));
    draft["summary"] = summary;
    // The turn's token is shared with the context as its commit fence and kept here, so that the
    // turn can be ended once the tool has run.
    auto turn = std::make_shared<vok_runtime::cancel::CancelToken>();
    vok_tools::RunCtx c(blobs_);
    c.project = store_.project();
    c.commit_fence = turn;
    c.atomic_publication = std::make_shared<vok_tools::AtomicPublicationIntent>();
    // The invocation is stored, already marked as running, before its id goes into the context.
    // The tool therefore runs under an id that the store knows.
    auto made =
        vok_core::Invocation::create("design.propose", vok_core::RiskTier::Mutate, Json::object());
    made.status = vok_core::InvocationStatus::Running;
    EXPECT_TRUE(store_.store()->invocations().create(store_.project(), made));
    c.invocation = made.id.str();
    vok_design_tools::PointDesignAdapter adapter(host_.state().state());
    auto answer =
        adapter.run("design.propose", std::move(draft), c, vok_os::sync::CancelToken::never());
    // The turn is ended before the answer is looked at, so whatever the caller does with the
    // proposal happens after the turn, whether the tool succeeded or not.
    EXPECT_TRUE(turn->end());
    // A refusal takes the same shape as a failed host call, so the test checks both by looking for
    // "error".
    if (!answer) return Json{{"error", answer.error().message()}};
    return std::move(*answer->output);
  }

 private:
  // Order of declaration counts: the host is built over the store, and the constructor's edit
  // needs both. Members are made from top to bottom and destroyed the other way round, so the
  // store outlives the host.
  Store store_;
  Host host_{store_};
  NoBlobs blobs_;
  Json design_;
};

// The table is built once and can be shared because its functions capture nothing; what a case
// works on comes in through its arguments. A new kind of operation needs a row here, or the
// comparison at the end of the test fails.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"insert_node",
       [](const Json&, Reviewer&) {
         return std::vector{Operation{
             op::InsertNode{"n1", plain(design_test::text_kind("New"), "box"), "box", 0}}};
       },
       [](const Json& d) { EXPECT_EQ(d["nodes"]["box"]["child_ids"], Json::array({"n1"})); }},
      {"replace_node",
       [](const Json&, Reviewer&) {
         // The replacement is a whole node, so it states its parent "s1" again along with the new
         // text.
         return std::vector{
             Operation{op::ReplaceNode{"t1", plain(design_test::text_kind("Bye"), "s1")}}};
       },
       [](const Json& d) { EXPECT_EQ(d["nodes"]["t1"]["kind"]["text"], "Bye"); }},
      {"set_text",
       [](const Json&, Reviewer&) {
         return std::vector{Operation{op::SetText{"t1", "Hi"}}};
       },
       [](const Json& d) { EXPECT_EQ(d["nodes"]["t1"]["kind"]["text"], "Hi"); }},
      {"remove_node",
       [](const Json&, Reviewer&) { return std::vector{Operation{op::RemoveNode{"box"}}}; },
       [](const Json& d) { EXPECT_FALSE(d["nodes"].contains("box")); }},
      {"move_node",
       [](const Json&, Reviewer&) {
         return std::vector{Operation{op::MoveNode{"t1", "box", 0}}};
       },
       [](const Json& d) { EXPECT_EQ(d["nodes"]["t1"]["parent_id"], "box"); }},
      {"set_locked",
       [](const Json&, Reviewer&) {
         return std::vector{Operation{op::SetLocked{"t1", true}}};
       },
       [](const Json& d) { EXPECT_EQ(d["nodes"]["t1"]["locked"], true); }},
      {"set_page",
       [](const Json&, Reviewer&) {
         return std::vector{Operation{op::SetPage{"b", model::Page{"Page b", {}}}}};
       },
       [](const Json& d) {
         // A page under a new id goes to the end, after the two that the design starts with.
         EXPECT_EQ(d["page_ids"], Json::array({"a", "e", "b"}));
       }},
      {"remove_page",
       [](const Json&, Reviewer&) { return std::vector{Operation{op::RemovePage{"e"}}}; },
       [](const Json& d) { EXPECT_EQ(d["page_ids"], Json::array({"a"})); }},
      {"reorder_pages",
       [](const Json&, Reviewer&) {
         // The complete list of pages is given in its new order, not just the page that moves.
         return std::vector{Operation{op::ReorderPages{{"e", "a"}}}};
       },
       [](const Json& d) {
         EXPECT_EQ(d["page_ids"], Json::array({"e", "a"}));
       }},
      {"set_component",
       [](const Json&, Reviewer&) {
         // The id "spare" exists already, so this replaces its definition and adds no second
         // component.
         return std::vector{
             Operation{op::SetComponent{"spare", model::ComponentDef{"Kept", "sr", 2}}}};
       },
       [](const Json& d) { EXPECT_EQ(d["component_defs"]["spare"]["name"], "Kept"); }},
      {"remove_component",
       [](const Json&, Reviewer&) {
         // Both leave in one proposal, the definition first, so that at no step does a component
         // name a root that is gone. Nothing in the starting design is an instance of "spare".
         return std::vector{Operation{op::RemoveComponent{"spare"}},
                            Operation{op::RemoveNode{"sr"}}};
       },
       [](const Json& d) { EXPECT_FALSE(d["component_defs"].contains("spare")); }},
      {"set_style",
       [](const Json&, Reviewer&) {
         return std::vector{Operation{op::SetStyle{"st2", model::Style{model::Style::Radius{8}}}}};
       },
       [](const Json& d) { EXPECT_TRUE(d["styles"].contains("st2")); }},
      {"remove_style",
       [](const Json&, Reviewer&) { return std::vector{Operation{op::RemoveStyle{"st"}}}; },
       [](const Json& d) { EXPECT_FALSE(d["styles"].contains("st")); }},
      {"set_asset",
       [](const Json& design, Reviewer&) {
         // Starting from the asset in the design keeps its path, size and digest, so the
         // attribution is the one thing that changes.
         model::Asset pic = *vok_core::json::from_value<model::Asset>(design["assets"]["pic"]);
         pic.attribution = "By the agent";
         return std::vector{Operation{op::SetAsset{"pic", pic}}};
       },
       [](const Json& d) { EXPECT_EQ(d["assets"]["pic"]["attribution"], "By the agent"); }},
      {"remove_asset",
       [](const Json&, Reviewer&) { return std::vector{Operation{op::RemoveAsset{"pic"}}}; },
       [](const Json& d) { EXPECT_FALSE(d["assets"].contains("pic")); }},
      {"set_links",
       [](const Json&, Reviewer&) {
         return std::vector{Operation{op::SetLinks{{model::InteractionLink{"t1", "s1"}}}}};
       },
       [](const Json& d) { EXPECT_EQ(d["interaction_links"].size(), 1u); }},
      {"attach_detachment", [](const Json&, Reviewer&) { return std::vector{attach_in_copy()}; },
       [](const Json& d) {
         EXPECT_EQ(d["detachments"], Json::array({Json{{"owner_instance_id", "i1"},
                                                       {"instance_chain", Json::array()},
                                                       {"definition_node_id", "in"},
                                                       {"root_id", "c1"}}}));
       }},
      {"recover_detachment",
       [](const Json&, Reviewer& r) {
         // The occurrence detached, then taken out of its component: its copy is orphaned.
         r.edit("attach", {attach_in_copy()});
         // The two edits take the design from revision 1 to 3, so the recovery is proposed on 3.
         // They must come in this order: the copy is attached while "in" still exists, and
         // removing "in" then leaves it without its place.
         r.edit("orphan", {Operation{op::RemoveNode{"in"}}});
         return std::vector{Operation{op::RecoverDetachment{"i1", {}, "in", "s1", 0}}};
       },
       [](const Json& d) {
         // The detachment's record is gone, and its copy is now the first child of the screen, at
         // the index 0 that was asked for.
         EXPECT_EQ(d["detachments"], Json::array());
         EXPECT_EQ(d["nodes"]["s1"]["child_ids"][0], "c1");
       }},
      {"detach_instance (the host's plan)",
       [](const Json& design, Reviewer& r) {
         // The plan is asked for at the design's current revision, because the host refuses to
         // prepare a detach for an older one.
         const Json planned =
             r.host().call("reduzuv.design_prepare_detach", Json{{"document_id", "d1"},
                                                                 {"screen_id", "s1"},
                                                                 {"instance_id", "i1"},
                                                                 {"revision", design["revision"]}});
         EXPECT_FALSE(planned.contains("error")) << planned.dump();
         std::vector<Operation> out;
         // The planned operations are decoded to the typed form that `propose` takes, which
         // encodes them again. A plan that did not survive this round trip would show up in the
         // kept design.
         for (const auto& o : planned["operations"])
           out.push_back(*vok_core::json::from_value<Operation>(o));
         return out;
       },
       [](const Json& d) { EXPECT_EQ(d["nodes"]["i1"]["kind"]["kind"], "container"); }},
      {"rename",
       [](const Json&, Reviewer&) { return std::vector{Operation{op::Rename{"Renamed design"}}}; },
       [](const Json& d) { EXPECT_EQ(d["name"], "Renamed design"); }},
  };
  return all;
}

// Each row goes through the same path: propose, read the proposal back, keep it by its digest,
// then check the kept design. The kinds met on the way are gathered and at the end compared with
// those that the tool's schema offers.
TEST(DesignProposalKinds, EveryKindOfChangeIsProposedReviewedAndKept) {
  std::set<std::string> covered;
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.kind);
    // A new store and design for each row, so a removal or an edit in one cannot affect the next.
    Reviewer r;
    // Called before anything is proposed, since a row may edit the design here. `r.design()` is
    // read again further down for that reason.
    const auto operations = k.operations(r.design(), r);
    ASSERT_FALSE(operations.empty());
    // The kind is read from the encoded operation, the same name that the schema uses. The host's
    // detach plan adds whichever kinds it is made of.
    for (const auto& o : operations)
      covered.insert((*vok_core::json::to_value(o))["kind"].get<std::string>());
    const Json proposed = r.propose(operations, "Proposes " + k.kind);
    ASSERT_FALSE(proposed.contains("error")) << proposed.dump();
    ASSERT_TRUE(proposed["proposal_id"].is_string()) << proposed.dump();
    const Json id = proposed["proposal_id"];
    const Json read = r.host().call("reduzuv.design_proposal", Json{{"proposal_id", id}});
    ASSERT_FALSE(read.contains("error")) << read.dump();
    ASSERT_TRUE(read["preview"].contains("proposed")) << read.dump();
    // The original shown to the reviewer is the person's current design in full, so proposing has
    // not altered it.
    EXPECT_EQ(read["preview"]["original"], r.design());
    // Keeping takes the digest that came with the proposal, which binds the decision to the change
    // that was reviewed.
    const Json kept =
        r.host().call("reduzuv.design_keep",
                      Json{{"proposal_id", id}, {"patch_digest", proposed["patch_digest"]}});
    ASSERT_FALSE(kept.contains("error")) << kept.dump();
    EXPECT_EQ(kept["document"], read["preview"]["proposed"]);
    // Keeping goes straight to the host and not through `edit`, so `r.design()` is still the
    // design before it. A row that starts at revision 1 ends at 2, and the recovery, proposed on
    // 3, ends at 4.
    EXPECT_EQ(kept["document"]["revision"], r.design()["revision"].get<std::uint64_t>() + 1);
    k.expect(kept["document"]);
  }
  // Every kind the tool's propose schema offers an agent.
  std::set<std::string> offered;
  // The rows' stores ended with the loop, so the adapter gets one of its own; it is used here only
  // to list its actions.
  Store store;
  Host host(store);
  vok_design_tools::PointDesignAdapter adapter(host.state().state());
  for (const auto& action : adapter.actions()) {
    if (action.name != "design.propose") continue;
    // Each variant in the schema fixes its `kind` to one constant, and that constant is the name
    // gathered here.
    for (const auto& variant : (*action.input_schema)["$defs"]["Operation"]["oneOf"])
      offered.insert(variant["properties"]["kind"]["const"].get<std::string>());
  }
  // The fixed count guards the comparison below: a schema read wrongly or grown by a kind is
  // noticed here by number. The table has 20 rows for 19 kinds, because the host's detach plan is
  // a row without a kind of its own.
  EXPECT_EQ(offered.size(), 19u);
  // Equality works in both directions: an offered kind without a row fails, and so does a proposed
  // kind that the schema does not offer.
  EXPECT_EQ(covered, offered);
}

}  // namespace
}  // namespace design_host
