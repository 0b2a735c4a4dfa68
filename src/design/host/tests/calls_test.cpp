// The design host calls over a real point project: their registration, availability checks and
// refusals of params (tables, each call's order of tests), and the person's road through them:
// status, enabling, creating, editing, importing, undo and redo, and the review of an agent's
// proposal, with the events each success sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "calls/calls.hpp"
#include "design_fixture.hpp"
#include "host_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design_tools/source/source.hpp"

namespace design_host {

namespace {

namespace project = vok_design::project;
using project::GuardedProject;

// A page-adding command of "d1" as the page sends it.
Json page_command(const std::string& id, std::uint64_t revision, const std::string& page) {
  // Equal arguments give equal JSON, which the tests of a lost answer rely on when they send one
  // command twice.
  return *vok_core::json::to_value(add_pages(id, revision, {page}));
}

// Each id is followed by a semicolon, so one string comparison checks both which designs came and
// their order: d1 and d2 give "d1;d2;", and an empty list gives "".
std::string names_of(const Json& designs) {
  std::string out;
  for (const auto& d : designs) out += d["document_id"].get<std::string>() + ";";
  return out;
}

// A design's answered value is `to_value`'s whatever node values were kept from the designs
// answered before: the same design again, a node changed, added or removed, and another
// design under the same node ids.
TEST(DesignHostCalls, ADesignsValueIsItsOwnWhateverTheNodesKept) {
  using vok_design_host::calls::document_value;
  // Each emplace_back copies the document as it stands, so later changes to the builder leave the
  // earlier entries alone. The entries are answered in this order, and each therefore meets
  // whatever nodes were kept from those before it.
  design_test::Builder b = design_test::one_screen();
  b.child("s1", "t2", design_test::text_kind("Second"));
  design_test::Builder other = design_test::one_screen();
  // The node id stays t1 and only its content differs, so a kept value found by node id alone
  // would put the first design's text into this one.
  other.doc.nodes.at("t1").kind = design_test::text_kind("Other");
  std::vector<std::pair<const char*, model::Document>> designs;
  designs.emplace_back("the design", b.doc);
  designs.emplace_back("the same again", b.doc);
  b.doc.nodes.at("t2").kind = design_test::text_kind("Changed");
  designs.emplace_back("a text changed", b.doc);
  b.child("s1", "t3", design_test::text_kind("Third"));
  designs.emplace_back("a node added", b.doc);
  designs.emplace_back("another design", other.doc);
  b.doc.nodes.erase("t1");
  // The parent's list must lose the id too, or s1 would still name a node that is no longer in the
  // document.
  std::erase(b.doc.nodes.at("s1").child_ids, "t1");
  designs.emplace_back("a node removed", b.doc);
  for (const auto& [what, d] : designs) {
    const Json expected = *vok_core::json::to_value(d);
    const auto value = document_value(d);
    ASSERT_TRUE(value.has_value()) << what;
    EXPECT_EQ(*value, expected) << what;
    // Comparing the text is stricter than comparing the values: nlohmann's equality takes 1 and
    // 1.0 as the same number, but they are written differently.
    EXPECT_EQ(value->dump(), expected.dump()) << what;
  }
}

TEST(DesignHostCalls, RegistersEveryCallOnceInOrder) {
  const auto names = vok_design_host::names();
  ASSERT_EQ(names.size(), 32u);
  EXPECT_EQ(names.front(), "reduzuv.design_status");
  // The place in the middle is fixed as well as both ends, so a call that moves across it shows
  // even when the total stays 32.
  EXPECT_EQ(names[24], "reduzuv.design_command");
  EXPECT_EQ(names.back(), "reduzuv.design_discard");
  // A set drops repeats, so 32 entries here as in the list means that no name occurs twice.
  const std::set<std::string_view> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), 32u);
  auto handlers =
      vok_design_host::handlers(vok_design_host::state_of(vok_design_tools::DesignSource()));
  // The handlers are built on an unbound source, as registration needs no engine. With 32 of them
  // and each of the 32 distinct names found below, the table holds those names and no others.
  EXPECT_EQ(handlers.size(), 32u);
  for (const auto& name : names) {
    ASSERT_TRUE(handlers.contains(name)) << name;
    EXPECT_TRUE(std::holds_alternative<vok_host::ProjectHandler>(handlers.at(std::string(name))));
  }
  // Every declared answer belongs to a registered call and names its members.
  for (const auto& d : vok_design_host::declared()) {
    EXPECT_TRUE(std::ranges::find(names, d.name) != names.end()) << d.name;
    EXPECT_EQ(d.place, vok_host::HandlerDeclaration::Place::project) << d.name;
    ASSERT_NE(d.answer, nullptr) << d.name;
  }
}

TEST(DesignHostCalls, ReadTheDesignToolSourcesState) {
  Store store;
  vok_design_tools::DesignSource tool;
  // The state takes its own copy of the source before anything is bound. The changes made to
  // `tool` below reach the handlers only because copies of a DesignSource share one set of cells.
  auto handlers = vok_design_host::handlers(vok_design_host::state_of(tool));
  auto feed = vok_host::Feed::create();
  vok_host::ProjectHandlerCtx ctx{store.engine(), vok_host::Emitter(feed), nullptr,
                                  **store.store()->projects().get(store.project())};
  // Gives the refusal's message, or an empty string when the call succeeds, so one comparison
  // serves for both outcomes.
  const auto failure = [&](const char* name) {
    auto answer = std::get<vok_host::ProjectHandler>(handlers.at(name))(
        ctx, Json::object(), vok_os::sync::CancelToken::never());
    return answer ? std::string() : answer.error().message();
  };
  EXPECT_EQ(failure("reduzuv.design_status"), "Design Studio is unavailable");
  ASSERT_TRUE(tool.bind(store.engine()));
  EXPECT_EQ(failure("reduzuv.design_status"), "");
  // The source's own decision for this project keeps no failure for a sound project.
  (void)tool.adapters_for(store.project());
  EXPECT_EQ(failure("reduzuv.design_status"), "");
  // The source stays bound, so the two calls below part ways: status asks for the reason too,
  // while the list needs only a living engine.
  ASSERT_TRUE(tool.mark_unavailable("another source claims design"));
  EXPECT_EQ(failure("reduzuv.design_status"),
            "Design Studio is unavailable: another source claims design");
  EXPECT_EQ(failure("reduzuv.design_list"), "");
}

TEST(DesignHostCalls, CheckAvailabilityBeforeAnything) {
  Store store;
  Host unbound(store, false);
  // Before the source is bound every call but the HTML inspection is unavailable.
  for (const auto& name : vok_design_host::names()) {
    if (name == "reduzuv.design_inspect_html") continue;
    // Enabling reads its params before it checks.
    const Json params = name == "reduzuv.design_set_enabled"
                            ? Json{{"enabled", false}, {"action_id", "off"}}
                            : Json::array();
    // An array is no valid params object for these calls. Getting the availability message all the
    // same shows that the check comes before the params are read.
    const std::string failure = unbound.failure(name, params);
    EXPECT_EQ(failure, "Design Studio is unavailable") << name;
  }
  // The refusal is about its own params, which shows that this call does not ask for a bound
  // source at all.
  EXPECT_EQ(unbound.failure("reduzuv.design_inspect_html", Json::object()),
            "HTML content is required");

  // With a reason recorded, the full check's calls give it, the engine check's still work.
  Host host(store);
  ASSERT_TRUE(host.state().mark_unavailable("the name design is taken"));
  // The second reason is refused, and the calls below still answer with the first one.
  EXPECT_FALSE(host.state().mark_unavailable("again"));
  const std::string reason = "Design Studio is unavailable: the name design is taken";
  // These calls get no params here, though some of them require members. The recorded reason is
  // reported before any missing member is.
  for (const char* name :
       {"reduzuv.design_status", "reduzuv.design_create", "reduzuv.design_command",
        "reduzuv.design_import_svg", "reduzuv.design_import_html", "reduzuv.design_history",
        "reduzuv.design_keep"})
    EXPECT_EQ(host.failure(name), reason) << name;
  EXPECT_EQ(
      host.failure("reduzuv.design_set_enabled", Json{{"enabled", true}, {"action_id", "on-1"}}),
      reason);
  EXPECT_EQ(names_of(host.call("reduzuv.design_list")["designs"]), "d1;");
  // The editor still opens the design, read only.
  Json opened = host.call("reduzuv.design_open", Json{{"document_id", "d1"}});
  // The recorded reason makes the design not editable, yet it is not passed on as
  // read_only_reason, which stays null. A page cannot take a null reason to mean that editing is
  // allowed.
  EXPECT_EQ(opened["editable"], false) << opened.dump();
  EXPECT_EQ(opened["document"]["document_id"], "d1");
  EXPECT_TRUE(opened["read_only_reason"].is_null());
  // The message is the engine's own, so the call got past the availability check and looked for
  // the proposal.
  EXPECT_EQ(host.failure("reduzuv.design_proposal", Json{{"proposal_id", "p-none"}}),
            "Record write rejected: Proposal is missing");
  // The HTML inspection only parses: the same digest every time, whatever the tool's state.
  Json inspected = host.call("reduzuv.design_inspect_html", Json{{"html", "<p>Hi</p>"}});
  ASSERT_FALSE(inspected.contains("error")) << inspected.dump();
  // The digest is the SHA-256, in hex, of the markup as it was sent. The import must hand the same
  // digest back.
  EXPECT_EQ(inspected["source_digest"], vok_core::hash::sha256_hex("<p>Hi</p>"));
  EXPECT_EQ(host.call("reduzuv.design_inspect_html", Json{{"html", "<p>Hi</p>"}}), inspected);
  // Disabling works with the reason recorded.
  Json off =
      host.call("reduzuv.design_set_enabled", Json{{"enabled", false}, {"action_id", "off-1"}});
  ASSERT_FALSE(off.contains("error")) << off.dump();
  EXPECT_EQ(off["enabled"], false);  // a disabled tool is offered to no agent
  EXPECT_TRUE(off["unavailable"].is_null());

  // A catalog failure recorded for this project fails the status; for another it does not.
  Host other(store);
  // A failure carries the id of the project it belongs to, and status compares that with the
  // project it is asked about.
  other.record_failure(vok_design_tools::SourceFailure{"elsewhere", "Invalid record"});
  EXPECT_EQ(other.failure("reduzuv.design_status"), "");
  // Now the id matches, and the message comes out as recorded, without the "Design Studio is
  // unavailable" prefix that a reason gets.
  other.record_failure(vok_design_tools::SourceFailure{store.project(), "Invalid record"});
  EXPECT_EQ(other.failure("reduzuv.design_status"), "Invalid record");
}

TEST(DesignHostCalls, RefuseParamsInTheirOrder) {
  Store store;
  Host host(store);
  // One byte more than 1 MiB (1,048,576 bytes), the smallest size that the markup bound refuses.
  const std::string big(1'048'577, 'a');
  // One refusal: the call, the params it gets and the whole message expected. Where the params
  // break several rules at once, the message tells which test runs first, so reordering the tests
  // in a handler fails here.
  struct Case {
    const char* call;
    Json params;
    std::string failure;
  };
  // Complete import params, from which the cases below change or remove one member at a time, so
  // that each refusal has a single cause.
  const Json import{{"svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>)"},
                    {"document_id", "d1"},
                    {"command_id", "i1"},
                    {"parent_id", "s1"},
                    {"id_prefix", "im"},
                    {"base_revision", 0},
                    {"index", 0}};
  // Takes the base by value and returns the changed copy, so `import` stays whole for the next
  // case and calls can be nested.
  const auto with = [](Json base, const std::string& key, Json value) {
    if (value.is_discarded())
      base.erase(key);
    else
      base[key] = std::move(value);
    return base;
  };
  // Stands for "remove this member". Null cannot serve for that, because a member that is present
  // but null is a case of its own.
  const Json gone = Json(Json::value_t::discarded);
  // Swaps the markup member and adds a digest. Sent unchanged it is itself a case: no member is
  // missing, so it gets as far as comparing the digest with the markup and is refused there.
  Json html_import = with(with(import, "svg", gone), "html", "<p>x</p>");
  html_import["source_digest"] = std::string(64, '0');
  // Several cases fix an order. With action_id "a/b" and a generation of 1.5 the generation is
  // reported, so the identity's form is tested later; with after 3 and limit 0 the cursor comes
  // first. An absent expected_generation is accepted, but null is refused. Whole numbers must also
  // be JSON integers: a base_revision of 3.0 is refused like the string "3".
  const std::vector<Case> cases = {
      // set_enabled
      {"reduzuv.design_set_enabled", Json::array(), "Choose whether to enable Design Studio"},
      {"reduzuv.design_set_enabled", Json{{"enabled", "true"}, {"action_id", "a"}},
       "Choose whether to enable Design Studio"},
      {"reduzuv.design_set_enabled", Json{{"enabled", true}}, "Action identity is required"},
      {"reduzuv.design_set_enabled",
       Json{{"enabled", true}, {"action_id", "a"}, {"expected_generation", -1}},
       "Invalid availability generation"},
      {"reduzuv.design_set_enabled",
       Json{{"enabled", true}, {"action_id", "a/b"}, {"expected_generation", 1.5}},
       "Invalid availability generation"},
      {"reduzuv.design_set_enabled",
       Json{{"enabled", true}, {"action_id", "a/b"}, {"expected_generation", nullptr}},
       "Invalid availability generation"},
      {"reduzuv.design_set_enabled",
       Json{{"enabled", true}, {"action_id", "a/b"}, {"expected_owner", 3}},
       "Invalid design owner"},
      {"reduzuv.design_set_enabled", Json{{"enabled", true}, {"action_id", "a/b"}},
       "Invalid action identity"},
      {"reduzuv.design_set_enabled", Json{{"enabled", true}, {"action_id", std::string(129, 'a')}},
       "Invalid action identity"},
      {"reduzuv.design_set_enabled",
       Json{{"enabled", true}, {"action_id", "a"}, {"expected_owner", "someone-else"}},
       "Design project ownership changed; review it before retrying"},
      // list
      {"reduzuv.design_list", Json{{"limit", 0}}, "Invalid page size"},
      {"reduzuv.design_list", Json{{"limit", 101}}, "Invalid page size"},
      {"reduzuv.design_list", Json{{"limit", 1.5}}, "Invalid page size"},
      {"reduzuv.design_list", Json{{"limit", nullptr}}, "Invalid page size"},
      {"reduzuv.design_list", Json{{"after", 3}, {"limit", 0}}, "Invalid page cursor"},
      // create
      {"reduzuv.design_create", Json::object(), "Design identity is required"},
      {"reduzuv.design_create", Json{{"document_id", ""}}, "Invalid design identity"},
      {"reduzuv.design_create", Json{{"document_id", "a/b"}, {"name", 3}},
       "Invalid design identity"},
      {"reduzuv.design_create", Json{{"document_id", "d2"}, {"name", nullptr}},
       "Invalid design name"},
      {"reduzuv.design_create", Json{{"document_id", "d1"}},
       "Cannot read publication: Design identity was already used"},
      // command and history: the records' own readers
      {"reduzuv.design_command", with(page_command("c1", 0, "a"), "extra", 1),
       "unknown field `extra`, expected one of `command_id`, `document_id`, `base_revision`, "
       "`operations`"},
      {"reduzuv.design_command", with(page_command("c1", 0, "a"), "base_revision", -1),
       "invalid value: integer `-1`, expected u64"},
      {"reduzuv.design_history",
       Json{
           {"command_id", "u"}, {"document_id", "d1"}, {"base_revision", 0}, {"direction", "undo"}},
       "missing field `target_id`"},
      // imports
      {"reduzuv.design_import_svg", with(import, "svg", gone), "SVG content is required"},
      {"reduzuv.design_import_svg", with(import, "svg", big), "SVG exceeds its size limit"},
      {"reduzuv.design_import_svg", with(import, "svg", ""), "SVG exceeds its size limit"},
      {"reduzuv.design_import_svg", with(import, "parent_id", 3), "Missing import identity"},
      {"reduzuv.design_import_svg", with(import, "command_id", "a b"), "Invalid import identity"},
      {"reduzuv.design_import_svg", with(import, "base_revision", 3.0),
       "Design revision is required"},
      {"reduzuv.design_import_svg", with(import, "base_revision", "3"),
       "Design revision is required"},
      {"reduzuv.design_import_svg", with(import, "index", -1), "Object position is required"},
      {"reduzuv.design_import_svg", with(import, "id_prefix", std::string(59, 'p')),
       "Invalid SVG import identity"},
      {"reduzuv.design_inspect_html", Json{{"html", 1}}, "HTML content is required"},
      {"reduzuv.design_inspect_html", Json{{"html", big}}, "HTML exceeds its size limit"},
      {"reduzuv.design_inspect_html", Json{{"html", ""}}, "HTML exceeds its size limit"},
      {"reduzuv.design_import_html", with(html_import, "source_digest", gone),
       "Review the HTML import first"},
      {"reduzuv.design_import_html", with(html_import, "document_id", gone),
       "Missing import identity"},
      {"reduzuv.design_import_html", html_import, "HTML changed after review"},
      // review
      {"reduzuv.design_open", Json{{"document_id", 1}}, "Design identity is required"},
      {"reduzuv.design_open", Json{{"document_id", "nope"}},
       "Record write rejected: Design is missing"},
      {"reduzuv.design_proposal", Json{{"proposal_id", 1}}, "Proposal identity is required"},
      {"reduzuv.design_keep", Json{{"proposal_id", "p"}}, "Proposal digest is required"},
      {"reduzuv.design_keep", Json{{"patch_digest", "x"}}, "Proposal identity is required"},
      {"reduzuv.design_discard", Json{{"proposal_id", "p"}}, "Action identity is required"},
      {"reduzuv.design_discard", Json{{"proposal_id", "p"}, {"action_id", "a b"}},
       "Invalid action identity"},
      {"reduzuv.design_discard", Json{{"proposal_id", "p"}, {"action_id", std::string(129, 'a')}},
       "Invalid action identity"},
  };
  // The params are cut to 200 characters in the failure text, since some cases carry more than a
  // megabyte of markup.
  for (const Case& c : cases)
    EXPECT_EQ(host.failure(c.call, c.params), c.failure)
        << c.call << " " << c.params.dump().substr(0, 200);
  // Markup of exactly 1 MiB passes both size bounds and is refused by what it holds.
  const std::string most(1'048'576, ' ');
  // Only the size message is ruled out. What the parser says about blank markup is left open, so
  // its wording can change without breaking this test.
  EXPECT_NE(host.failure("reduzuv.design_import_svg", with(import, "svg", most)),
            "SVG exceeds its size limit");
  EXPECT_NE(host.failure("reduzuv.design_inspect_html", Json{{"html", most}}),
            "HTML exceeds its size limit");
  // No refusal changed the design or sent an event.
  EXPECT_EQ(host.call("reduzuv.design_list")["designs"][0]["revision"], 0);
  EXPECT_TRUE(host.events().empty());
}

TEST(DesignHostCalls, APersonsRoadThroughADesign) {
  Store store;
  Host host(store);
  Json status = host.call("reduzuv.design_status");
  // The generation is taken from the answer itself, so its value is left open while the set of
  // members and the other two values are fixed.
  EXPECT_EQ(
      status,
      (Json{{"enabled", true}, {"generation", status["generation"]}, {"owner", store.project()}}));

  // No name is sent, which is allowed and gives "Untitled"; in the refusals above a null name is
  // an error.
  Json made = host.call("reduzuv.design_create", Json{{"document_id", "d2"}});
  ASSERT_FALSE(made.contains("error")) << made.dump();
  EXPECT_EQ(made["document"]["name"], "Untitled");
  EXPECT_EQ(made["document"]["revision"], 0);
  // events() hands over what was sent since it was last read. Every count further down therefore
  // covers only the calls made after the previous read, and adding a read in between would change
  // it.
  EXPECT_EQ(
      host.events(),
      (std::vector<Json>{Json{
          {"name", "reduzuv:design_changed"},
          {"payload", {{"project", store.project()}, {"document_id", "d2"}, {"revision", 0}}}}}));
  EXPECT_EQ(names_of(host.call("reduzuv.design_list")["designs"]), "d1;d2;");
  EXPECT_EQ(names_of(host.call("reduzuv.design_list", Json{{"limit", 1}})["designs"]), "d1;");
  // The cursor is exclusive: after d1 the list starts at d2, and after the last id it is empty
  // rather than an error.
  EXPECT_EQ(names_of(host.call("reduzuv.design_list", Json{{"after", "d1"}})["designs"]), "d2;");
  EXPECT_EQ(names_of(host.call("reduzuv.design_list", Json{{"after", "d2"}})["designs"]), "");
  // Each entry is the design's summary and nothing more.
  const Json listed = host.call("reduzuv.design_list");
  for (const Json& d : listed["designs"]) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : d.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"document_id", "name", "revision"})) << d.dump();
  }

  // An edit, then the same edit again after a lost answer: one revision.
  Json edited = host.call("reduzuv.design_command", page_command("c1", 0, "a"));
  ASSERT_FALSE(edited.contains("error")) << edited.dump();
  EXPECT_EQ(edited["receipt"]["revision"], 1);
  EXPECT_EQ(edited["document"]["revision"], 1);
  EXPECT_EQ(edited["undo"], "c1");
  EXPECT_TRUE(edited["redo"].is_null());
  Json repeated = host.call("reduzuv.design_command", page_command("c1", 0, "a"));
  // The whole answer is equal, not only the receipt. Had the command been applied again, the
  // revision would be 2.
  EXPECT_EQ(repeated, edited);
  // One event for the edit and one for its repeat: a repeated command is a success and announces
  // the design again, although the revision stays 1.
  EXPECT_EQ(host.events().size(), 2u);
  // A stale edit is the engine's refusal and sends nothing.
  EXPECT_EQ(host.failure("reduzuv.design_command", page_command("c2", 0, "b")).substr(0, 23),
            "Record write rejected: ");
  EXPECT_TRUE(host.events().empty());

  // Undo and redo.
  Json undone = host.call("reduzuv.design_history", Json{{"command_id", "u1"},
                                                         {"document_id", "d1"},
                                                         {"target_id", "c1"},
                                                         {"base_revision", 1},
                                                         {"direction", "undo"}});
  ASSERT_FALSE(undone.contains("error")) << undone.dump();
  EXPECT_EQ(undone["document"]["revision"], 2);
  EXPECT_EQ(undone["document"]["page_ids"], Json::array());
  // Redo names the edit that was undone, c1, and not the undo command u1. This is the value the
  // page sends back as target_id.
  EXPECT_EQ(undone["redo"], "c1");
  // Opening the design gives the same undo and redo as the undo's own answer did, so a page that
  // reloads loses neither. Undo is null because c1 was the only edit.
  EXPECT_EQ(host.call("reduzuv.design_open", Json{{"document_id", "d1"}}),
            (Json{{"document", undone["document"]},
                  {"editable", true},
                  {"undo", nullptr},
                  {"redo", "c1"},
                  {"read_only_reason", nullptr}}));
  // The target is still c1, but the base is the revision the undo made: 2 becomes 3.
  Json redone = host.call("reduzuv.design_history", Json{{"command_id", "r1"},
                                                         {"document_id", "d1"},
                                                         {"target_id", "c1"},
                                                         {"base_revision", 2},
                                                         {"direction", "redo"}});
  ASSERT_FALSE(redone.contains("error")) << redone.dump();
  EXPECT_EQ(redone["document"]["page_ids"], Json::array({"a"}));
  // The undo and the redo sent one event each; opening the design in between sent none.
  const auto events = host.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["payload"]["revision"], 3);

  // A screen, then an SVG and a reviewed HTML fragment imported into it.
  ASSERT_FALSE(
      host.call("reduzuv.design_command", *vok_core::json::to_value(add_screen("c3", 3, "s1")))
          .contains("error"));
  Json svg = host.call(
      "reduzuv.design_import_svg",
      Json{
          {"svg",
           R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="4" height="4"/></svg>)"},
          {"document_id", "d1"},
          {"command_id", "i1"},
          {"parent_id", "s1"},
          {"id_prefix", "icon"},
          {"base_revision", 4},
          {"index", 0}});
  ASSERT_FALSE(svg.contains("error")) << svg.dump();
  // However many objects an import adds, it is one command and one revision: 4 becomes 5, and the
  // HTML import below makes it 6.
  EXPECT_EQ(svg["document"]["revision"], 5);
  const std::string html = "<p>Hello</p>";
  Json inspected = host.call("reduzuv.design_inspect_html", Json{{"html", html}});
  ASSERT_FALSE(inspected.contains("error")) << inspected.dump();
  EXPECT_EQ(inspected["source_digest"], vok_core::hash::sha256_hex(html));
  // The digest from the inspection ties the import to the markup that was reviewed. Index 1 puts
  // the fragment after the SVG, which went in at index 0 of the same screen.
  Json imported =
      host.call("reduzuv.design_import_html", Json{{"html", html},
                                                   {"source_digest", inspected["source_digest"]},
                                                   {"document_id", "d1"},
                                                   {"command_id", "i2"},
                                                   {"parent_id", "s1"},
                                                   {"id_prefix", "copy"},
                                                   {"base_revision", 5},
                                                   {"index", 1}});
  ASSERT_FALSE(imported.contains("error")) << imported.dump();
  EXPECT_EQ(imported["document"]["revision"], 6);
  // The import parses the markup again and must warn of the same things that the person saw in the
  // review.
  EXPECT_EQ(imported["warnings"], inspected["warnings"]);
  // The screen and the two imports sent one event each. The inspection changes nothing and sends
  // none.
  EXPECT_EQ(host.events().size(), 3u);
}

// An agent's turn that proposes an edit of "d1".
struct AgentTurn {
  // A fence for a turn that stays active: it accepts a lifecycle without keeping it and lets every
  // commit through.
  class Fence final : public vok_tools::CommitFence {
   public:
    explicit Fence(std::string turn) : turn_(std::move(turn)) {}
    std::string turn_id() override { return turn_; }
    vok_tools::Result<bool> register_lifecycle(std::shared_ptr<vok_tools::TurnLifecycle>) override {
      return true;
    }
    // The callback runs before this returns, and true reports that it did run. Returning true
    // without calling it would claim a commit that was not made.
    bool if_active(std::move_only_function<void()> callback) override {
      callback();
      return true;
    }

   private:
    std::string turn_;
  };

  // Takes a turn through its whole order: lease, registration, permit, proposal, finish. The
  // registration needs the lease, the permit needs the session, and the proposal needs the permit.
  // The turn, its "n-" and "inv-" identities all derive from the id, so p-1 and p-2 do not collide
  // in one store.
  static model::Proposal propose(const Store& store, const std::string& id, const std::string& page,
                                 std::uint64_t revision) {
    const auto& source = store.source();
    const std::string& p = store.project();
    const std::string turn = "turn " + id;
    // Shared so that the registration can hold the lock as well; this function keeps its own share
    // until it returns.
    auto lease = std::make_shared<vok_design::atomic::ProjectLock>(*source.turns().lease(turn));
    auto session = vok_design::project::register_v2_turn(source, p, turn, "n-" + id, lease);
    EXPECT_TRUE(session) << session.error().message();
    auto permit = vok_design::project::begin_v2_invocation(source, p, turn, "inv-" + id, *session);
    EXPECT_TRUE(permit) << permit.error().message();
    Fence fence(turn);
    // Only the operations of the command built here go into the draft, so its identity "x" is used
    // nowhere else and may repeat between proposals.
    auto proposed = vok_design::project::propose_v2_gated(
        source, p, turn, id, *permit,
        model::ProposalDraft{"d1", revision, add_pages("x", revision, {page}).operations,
                             "Adds a page"},
        fence);
    EXPECT_TRUE(proposed) << proposed.error().message();
    // The turn ends before anyone reviews the proposal, so the reads, keeps and discards in the
    // test work on what was stored and not on a running turn.
    EXPECT_TRUE(vok_design::project::finish_v2_turn(source, p, turn));
    return *proposed;
  }
};

TEST(DesignHostCalls, AProposalReviewedKeptOnceAndAnotherDiscarded) {
  Store store;
  Host host(store);
  // Proposed on the store directly and not through a host call, against revision 0 of d1. The
  // design itself stays unchanged until the proposal is kept.
  const model::Proposal proposal = AgentTurn::propose(store, "p-1", "agent", 0);
  Json read = host.call("reduzuv.design_proposal", Json{{"proposal_id", "p-1"}});
  ASSERT_FALSE(read.contains("error")) << read.dump();
  EXPECT_EQ(read["proposal"]["patch_digest"], proposal.patch_digest);
  // The preview holds both sides, the design without the agent's page and with it, though nothing
  // has been published yet.
  EXPECT_EQ(read["preview"]["original"]["page_ids"], Json::array());
  EXPECT_EQ(read["preview"]["proposed"]["page_ids"], Json::array({"agent"}));

  // A digest other than the reviewed one is refused and keeps nothing.
  EXPECT_EQ(host.failure("reduzuv.design_keep",
                         Json{{"proposal_id", "p-1"}, {"patch_digest", std::string(64, 'f')}})
                .substr(0, 23),
            "Record write rejected: ");
  Json kept = host.call("reduzuv.design_keep",
                        Json{{"proposal_id", "p-1"}, {"patch_digest", proposal.patch_digest}});
  ASSERT_FALSE(kept.contains("error")) << kept.dump();
  EXPECT_EQ(kept["document"]["page_ids"], Json::array({"agent"}));
  EXPECT_EQ(kept["document"]["revision"], 1);
  const auto events = host.events();
  // Only the successful keep sent an event. Reading the proposal and the keep refused for its
  // digest sent none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"]["revision"], kept["document"]["revision"]);
  // Kept again after a lost answer: the same receipt, the design changed once.
  Json again = host.call("reduzuv.design_keep",
                         Json{{"proposal_id", "p-1"}, {"patch_digest", proposal.patch_digest}});
  ASSERT_FALSE(again.contains("error")) << again.dump();
  // The receipt is what identifies the change, so it must be the same one; a second change would
  // also have raised the revision to 2.
  EXPECT_EQ(again["receipt"], kept["receipt"]);
  EXPECT_EQ(again["document"]["revision"], 1);
  // The kept proposal's preview is no longer available, and the call still answers.
  Json after = host.call("reduzuv.design_proposal", Json{{"proposal_id", "p-1"}});
  ASSERT_FALSE(after.contains("error")) << after.dump();
  // The preview then has the single member "unavailable", a text, in place of the original and
  // proposed designs, so a reader must test for it first.
  EXPECT_EQ(after["preview"].size(), 1u);
  EXPECT_TRUE(after["preview"]["unavailable"].is_string());
  // Empties the events, so that the check after the discard sees that call's event alone.
  host.events();

  // Based on revision 1, which keeping p-1 made.
  const model::Proposal other = AgentTurn::propose(store, "p-2", "other", 1);
  EXPECT_EQ(host.call("reduzuv.design_discard", Json{{"proposal_id", "p-2"}, {"action_id", "x-2"}}),
            Json::object());
  // A discard leaves the design as it was, so its event has another name and carries the
  // proposal's id instead of a document and revision.
  EXPECT_EQ(host.events(),
            (std::vector<Json>{
                Json{{"name", "reduzuv:design"},
                     {"payload", {{"project", store.project()}, {"proposal_id", "p-2"}}}}}));
  // The same action identity again, as after a lost answer, is answered as before and not refused.
  EXPECT_EQ(host.call("reduzuv.design_discard", Json{{"proposal_id", "p-2"}, {"action_id", "x-2"}}),
            Json::object());
  // The digest is the right one here, so the refusal comes from the discard and not from a
  // mismatch.
  EXPECT_EQ(host.failure("reduzuv.design_keep",
                         Json{{"proposal_id", "p-2"}, {"patch_digest", other.patch_digest}})
                .substr(0, 23),
            "Record write rejected: ");
}

TEST(DesignHostCalls, AChangeWhoseAnswerWasLostIsSettled) {
  Store store;
  Host host(store);
  // Published although the page never saw the answer: committed, with its receipt.
  ASSERT_FALSE(host.call("reduzuv.design_command", page_command("c1", 0, "a")).contains("error"));
  host.events();
  // Takes the full command and not just its identity. The answer says how the command ended:
  // already published with its receipt, or abandoned from now on.
  Json committed = host.call("reduzuv.design_abandon_manual", page_command("c1", 0, "a"));
  EXPECT_EQ(committed["status"], "committed") << committed.dump();
  EXPECT_EQ(committed["receipt"]["command_id"], "c1");
  EXPECT_EQ(committed["receipt"]["document_id"], "d1");
  EXPECT_EQ(committed["receipt"]["revision"], 1);
  // Never published: abandoned for good, so the same command is not published later.
  EXPECT_EQ(host.call("reduzuv.design_abandon_manual", page_command("c2", 1, "b")),
            (Json{{"status", "abandoned"}, {"command_id", "c2"}, {"document_id", "d1"}}));
  EXPECT_NE(host.failure("reduzuv.design_command", page_command("c2", 1, "b")), "");
  EXPECT_EQ(host.call("reduzuv.design_list")["designs"][0]["revision"], 1);
  // An undo that could be carried out as well: c1 is published and the design is at revision 1. It
  // is settled through its own call, which reads history params.
  const Json undo{{"command_id", "u1"},
                  {"document_id", "d1"},
                  {"target_id", "c1"},
                  {"base_revision", 1},
                  {"direction", "undo"}};
  EXPECT_EQ(host.call("reduzuv.design_abandon_history", undo),
            (Json{{"status", "abandoned"}, {"command_id", "u1"}, {"document_id", "d1"}}));
  // Refusals: the readers' messages, the engine's for an empty history identity.
  Json no_id = page_command("c3", 1, "c");
  no_id.erase("command_id");
  EXPECT_EQ(host.failure("reduzuv.design_abandon_manual", no_id), "missing field `command_id`");
  Json empty_target = undo;
  // The member is present, so the reader accepts it, and the empty value is refused later by the
  // engine. That is why this message has the engine's prefix and the one above does not.
  empty_target["target_id"] = "";
  EXPECT_EQ(host.failure("reduzuv.design_abandon_history", empty_target),
            "Record write rejected: Invalid history identity");
  // Settling sends no event, whether the answer is committed or abandoned, and neither does a
  // refusal.
  EXPECT_TRUE(host.events().empty());
}

TEST(DesignHostCalls, EnablingAnEmptyScopeMakesAPointScopeFirst) {
  vok_test::TempDir tmp;
  std::string p;
  {
    // The inner block closes this store before the same folder is opened again below. Only the
    // project's id leaves the block.
    auto s = vok_test::open_store(tmp / "store");
    // A project record and nothing more: no design and no enabled design tool, unlike the sound
    // project the other tests start from.
    auto made = vok_core::Project::create("p", "t");
    ASSERT_TRUE(s.projects().put(made));
    p = made.id.str();
  }
  design_point_publication::Opened o(tmp / "store", p);
  const vok_design_tools::DesignSource source;
  ASSERT_TRUE(source.bind(o.engine));
  auto handlers = vok_design_host::handlers(vok_design_host::state_of(source));
  auto feed = vok_host::Feed::create();
  auto project = **o.store->projects().get(p);
  vok_host::ProjectHandlerCtx ctx{o.engine, vok_host::Emitter(feed), nullptr, project};
  // A refusal becomes an object with the single member "error", so both outcomes can be compared
  // as JSON.
  const auto call = [&](const char* name, Json params) {
    auto answer = std::get<vok_host::ProjectHandler>(handlers.at(name))(
        ctx, std::move(params), vok_os::sync::CancelToken::never());
    return answer ? *answer : Json{{"error", answer.error().message()}};
  };
  // Before anything is enabled, status answers instead of failing, with generation 0 and the
  // project already named as owner.
  EXPECT_EQ(call("reduzuv.design_status", Json::object()),
            (Json{{"enabled", false}, {"generation", 0}, {"owner", p}}));
  // Neither expected_generation nor expected_owner is sent. Both are optional, and without them
  // the present state is accepted as it is.
  Json on = call("reduzuv.design_set_enabled", Json{{"enabled", true}, {"action_id", "on-1"}});
  ASSERT_FALSE(on.contains("error")) << on.dump();
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["receipt"]["action_id"], "on-1");
  Json status = call("reduzuv.design_status", Json::object());
  EXPECT_EQ(status["enabled"], true);
  // A stale generation is the engine's refusal.
  EXPECT_EQ(call("reduzuv.design_set_enabled",
                 Json{{"enabled", false}, {"action_id", "off-1"}, {"expected_generation", 999}})
                .value("error", ""),
            "Record write rejected: Design Studio availability changed; review it before retrying");
  // Creating a design succeeds straight after enabling, with no further setup, so enabling made
  // all that a first design needs.
  Json made = call("reduzuv.design_create", Json{{"document_id", "home"}, {"name", "Home"}});
  ASSERT_FALSE(made.contains("error")) << made.dump();
  EXPECT_EQ(made["document"]["name"], "Home");
}

}  // namespace

}  // namespace design_host
