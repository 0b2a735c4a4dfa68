// The preview of a webhook body's inputs through the method "resource": what the revision the
// page shows would be started with, the body's size held to a delivery's, and the readers'
// refusals.
#include <gtest/gtest.h>

#include "../../../vok-orchestrate/tests/automation_fixture.hpp"
#include "resource_team.hpp"
#include "vok_orchestrate/orchestrator.hpp"

namespace vok_host::testing {
namespace {

namespace orch = vok_orchestrate;

// Thursday 8 January 2026, 09:00 UTC.
constexpr std::uint64_t kHookSaved = 1'767'862'800'000;

// A host whose project has "a-hook" (revision 1, started by webhook deliveries) and "a-tap"
// (started by hand).
struct HookedTeam : ResourceTeam {
  HookedTeam() {
    (void)orchestrator();
    auto hook = orch::testing::result_draft();
    hook.trigger = orch::automation::trigger::Webhook{};
    orch::testing::save_automation(t.store(), project(), "a-hook", 1, hook, false, kHookSaved);
    orch::testing::save_automation(t.store(), project(), "a-tap", 1, orch::testing::result_draft(),
                                   false, kHookSaved);
  }
};

Json text_inputs(std::string text) {
  return Json{{"topic", Json{{"kind", "text"}, {"value", std::move(text)}}}};
}

TEST(AutomationInputKinds, APreviewAnswersTheInputsAndTheirBindings) {
  HookedTeam r;
  const Json preview =
      r.ok("automation_preview_inputs",
           Json{{"inputs", text_inputs("rain")}, {"automation", "a-hook"}, {"expected", 1}});
  EXPECT_EQ(keys_of(preview), (std::vector<std::string>{"revision", "inputs", "bindings"}));
  EXPECT_EQ(preview["revision"], 1);
  EXPECT_EQ(preview["inputs"], text_inputs("rain"));
  EXPECT_EQ(preview["bindings"],
            (Json::array({Json{{"step", "out"}, {"input", "topic"}, {"port", "text"}}})));
  // A paired device may look too: the preview changes nothing.
  auto seen = r.op("automation_preview_inputs",
                   Json{{"inputs", text_inputs("rain")}, {"automation", "a-hook"}, {"expected", 1}},
                   r.ref(), kTeamPhone);
  EXPECT_TRUE(seen) << (seen ? "" : seen.error().message());
}

TEST(AutomationInputKinds, TheBodyIsMeasuredFirstThenTheRevisionAndTheInputs) {
  HookedTeam r;
  // A body of exactly 65,536 bytes goes on (to the missing revision); one byte more does not.
  const std::size_t bare = Json{{"inputs", text_inputs("")}}.dump().size();
  const Json fits = text_inputs(std::string(65536 - bare, 'x'));
  ASSERT_EQ(Json({{"inputs", fits}}).dump().size(), 65536U);
  EXPECT_EQ(r.error("automation_preview_inputs", Json{{"inputs", fits}}), "which revision?");
  const Json over = text_inputs(std::string(65537 - bare, 'x'));
  EXPECT_EQ(r.error("automation_preview_inputs", Json{{"inputs", over}, {"expected", 1}}),
            "the webhook body exceeds 64 KiB");
  for (const Json& expected : {Json(nullptr), Json("1"), Json(-1), Json(1.5)})
    EXPECT_EQ(r.error("automation_preview_inputs",
                      Json{{"inputs", text_inputs("rain")}, {"expected", expected}}),
              "which revision?")
        << expected;
  // Inputs that are not an object of input values fail with the reader's words.
  for (const Json& inputs : {Json(nullptr), Json("rain"), Json{{"topic", Json{{"kind", "x"}}}}}) {
    const std::string refused =
        r.error("automation_preview_inputs",
                Json{{"inputs", inputs}, {"automation", "a-hook"}, {"expected", 1}});
    EXPECT_FALSE(refused.empty());
    EXPECT_EQ(refused.find("answered"), std::string::npos) << refused;
  }
  EXPECT_EQ(
      r.error("automation_preview_inputs",
              Json{{"inputs", text_inputs("rain")}, {"automation", "a-tap"}, {"expected", 1}}),
      "input preview needs a webhook automation");
  EXPECT_EQ(
      r.error("automation_preview_inputs",
              Json{{"inputs", text_inputs("rain")}, {"automation", "a-hook"}, {"expected", 2}}),
      "the automation changed; review its current revision");
}

}  // namespace
}  // namespace vok_host::testing
