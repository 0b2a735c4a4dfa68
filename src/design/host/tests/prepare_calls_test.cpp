// The calls that prepare work for review from a point design, storing nothing: an import's
// command, the component resolutions, a detach's operations; each call's refusals in order.
#include <gtest/gtest.h>

#include <string>

#include "design_fixture.hpp"
#include "host_fixture.hpp"
#include "vok_core/json/to_value.hpp"

namespace design_host {

namespace {

// Small but valid markup, so a refusal in the cases below comes from the field that was changed.
constexpr const char* kSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="4" height="4"/></svg>)";

// One design runs through the whole test: revision 2 once the screen is added, 3 after the import
// is applied, 4 with the component and its instance. Each request names the revision of its
// moment, so a command added in between shifts the ones after it.
TEST(DesignPrepareCalls, PrepareWithoutStoringAndRefuseInOrder) {
  Store store;
  Host host(store);
  ASSERT_EQ(host.add_screen(), "");
  // Events from the setup are taken out here, so the count further down covers only what happens
  // after this point.
  host.events();
  // A complete and valid request, from which the refusal cases are made by changing a field or
  // two.
  const Json import{{"document_id", "d1"}, {"parent_id", "s1"}, {"command_id", "i1"},
                    {"id_prefix", "icon"}, {"format", "svg"},   {"markup", kSvg},
                    {"revision", 2}};
  Json prepared = host.call("reduzuv.design_prepare_import", import);
  ASSERT_FALSE(prepared.contains("error")) << prepared.dump();
  EXPECT_EQ(prepared["command"]["command_id"], "i1");
  EXPECT_EQ(prepared["command"]["base_revision"], 2);
  EXPECT_EQ(prepared["warnings"], Json::array());
  EXPECT_EQ(prepared["format"], "svg");
  // The prepared command is what the page then sends.
  Json applied = host.call("reduzuv.design_command", prepared["command"]);
  ASSERT_FALSE(applied.contains("error")) << applied.dump();
  EXPECT_EQ(applied["document"]["revision"], 3);

  Json projection =
      host.call("reduzuv.design_projection", Json{{"document_id", "d1"}, {"revision", 3}});
  ASSERT_FALSE(projection.contains("error")) << projection.dump();
  // No component id is given and this test has made no component yet; the answer still holds one
  // resolution.
  EXPECT_EQ(projection["resolutions"].size(), 1u);
  EXPECT_EQ(projection["revision"], 3);

  // The base is taken by value, so `import` itself stays as it was, and calls can be nested to
  // change two fields at once.
  const auto with = [](Json base, const std::string& key, Json value) {
    base[key] = std::move(value);
    return base;
  };
  // Applying the import moved the design to 3, so a request still at 2 stops at the revision
  // check. The cases meant to get further start from this one.
  Json at3 = with(import, "revision", 3);
  struct Case {
    const char* call;
    Json params;
    std::string failure;
  };
  // Some rows carry two faults to show which is answered first. The oversized markup still names
  // the old revision 2, and the size is what is refused. An unknown parent with the format "HTML"
  // is refused for the parent; with the parent right, the same format is refused for itself, as
  // the name is matched by case.
  const std::vector<Case> cases = {
      {"reduzuv.design_prepare_import", with(import, "format", 1), "Missing import identity"},
      {"reduzuv.design_prepare_import", with(import, "markup", std::string(1'048'577, ' ')),
       "Import exceeds its size limit"},
      {"reduzuv.design_prepare_import", with(import, "revision", -1),
       "Design revision is required"},
      {"reduzuv.design_prepare_import", import, "Design changed; review the import again"},
      {"reduzuv.design_prepare_import", with(with(at3, "parent_id", "nowhere"), "format", "HTML"),
       "Choose an import target"},
      {"reduzuv.design_prepare_import", with(at3, "format", "HTML"), "Choose HTML or SVG"},
      {"reduzuv.design_prepare_import", with(at3, "markup", ""), "SVG exceeds its size limit"},
      {"reduzuv.design_projection", Json::object(), "Design identity is required"},
      {"reduzuv.design_projection", Json{{"document_id", "d1"}}, "Design revision is required"},
      {"reduzuv.design_projection",
       Json{{"document_id", "d1"}, {"revision", 3}, {"component_id", 3}}, "Invalid component"},
      {"reduzuv.design_projection", Json{{"document_id", "d1"}, {"revision", 2}},
       "Design changed; reload the component"},
      {"reduzuv.design_projection",
       Json{{"document_id", "d1"}, {"revision", 3}, {"component_id", "none"}}, "Missing component"},
      {"reduzuv.design_prepare_detach", Json{{"document_id", "d1"}, {"screen_id", "s1"}},
       "Missing detach identity"},
      {"reduzuv.design_prepare_detach",
       Json{{"document_id", "d1"}, {"screen_id", "s1"}, {"instance_id", "x"}},
       "Design revision is required"},
      {"reduzuv.design_prepare_detach",
       Json{{"document_id", "d1"}, {"screen_id", "s1"}, {"instance_id", "x"}, {"revision", 1}},
       "Design changed; inspect the component again"},
  };
  // The parameters are cut to 200 characters because one row holds over a million spaces.
  for (const Case& c : cases)
    EXPECT_EQ(host.failure(c.call, c.params), c.failure)
        << c.call << " " << c.params.dump().substr(0, 200);
  // A detach of what is no instance is the model's refusal.
  EXPECT_NE(
      host.failure(
          "reduzuv.design_prepare_detach",
          Json{{"document_id", "d1"}, {"screen_id", "s1"}, {"instance_id", "x"}, {"revision", 3}}),
      "");
  // Nothing was stored by any of them.
  EXPECT_EQ(host.call("reduzuv.design_list")["designs"][0]["revision"], 3);
  // The single event belongs to the import command applied above; neither the preparations nor the
  // refusals added one.
  EXPECT_EQ(host.events().size(), 1u);

  // A component and an instance of it on the screen.
  namespace op = model::operations;
  model::Node instance = design_test::plain_node(design_test::instance_kind("comp"));
  instance.parent_id = "s1";
  // The three operations go in one command, so the revision rises once, from 3 to 4. Their order
  // matters to what they name: the root "card" comes first, then the component built on it, then
  // the instance of that component.
  const model::Command component{
      "c4",
      "d1",
      3,
      {model::Operation{op::InsertNode{"card", design_test::plain_node(), std::nullopt, 0}},
       model::Operation{op::SetComponent{"comp", model::ComponentDef{"Card", "card", 1}}},
       model::Operation{op::InsertNode{"inst", instance, "s1", 1}}}};
  Json made = host.call("reduzuv.design_command", *vok_core::json::to_value(component));
  ASSERT_FALSE(made.contains("error")) << made.dump();
  Json one = host.call("reduzuv.design_projection",
                       Json{{"document_id", "d1"}, {"revision", 4}, {"component_id", "comp"}});
  ASSERT_FALSE(one.contains("error")) << one.dump();
  EXPECT_EQ(one["resolutions"].size(), 1u);
  // The same request is sent twice at revision 4, which works because preparing a detach leaves
  // the design unchanged.
  const Json detach{
      {"document_id", "d1"}, {"screen_id", "s1"}, {"instance_id", "inst"}, {"revision", 4}};
  Json first = host.call("reduzuv.design_prepare_detach", detach);
  ASSERT_FALSE(first.contains("error")) << first.dump();
  EXPECT_EQ(first["instance_id"], "inst");
  EXPECT_FALSE(first["operations"].empty());
  Json second = host.call("reduzuv.design_prepare_detach", detach);
  EXPECT_NE(first["operations"], second["operations"]);  // fresh identities each time
  // The two plans have equally many operations and differ in content, so a plan has to be sent as
  // received and cannot be matched against one prepared again.
  EXPECT_EQ(first["operations"].size(), second["operations"].size());
  // The page sends the plan as a person's command.
  Json detached = host.call("reduzuv.design_command", Json{{"command_id", "c5"},
                                                           {"document_id", "d1"},
                                                           {"base_revision", 4},
                                                           {"operations", first["operations"]}});
  ASSERT_FALSE(detached.contains("error")) << detached.dump();
  // The node keeps its id "inst" and changes kind from instance to container.
  EXPECT_EQ(detached["document"]["nodes"]["inst"]["kind"]["kind"], "container");
}

}  // namespace

}  // namespace design_host
