// The automation editor through the method "resource": a new "Morning digest" saved as
// revision 1 and again from the revision read, retried, refused and withdrawn; the canvas
// saved once per version; the preview of its weekday starts; the validation's issues and
// whether it can be saved; the inputs a webhook body would give; and what a paired device may
// do.
#include <gtest/gtest.h>

#include "../../../vok-orchestrate/tests/automation_fixture.hpp"
#include "resource_team.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_orchestrate/automation/draft.hpp"

namespace vok_host::testing {
namespace {

namespace automation = vok_orchestrate::automation;

using vok_orchestrate::testing::morning_digest;

Json json_of(const automation::Draft& d) {
  return VOK_MUST(vok_core::json::to_value(d));
}

struct EditingTeam : ResourceTeam {
  EditingTeam() { t.spawn(project(), "writer", "Writer"); }
  Json save(std::string request, Json draft, Json more = Json::object()) {
    more["request"] = std::move(request);
    more["draft"] = std::move(draft);
    return more;
  }
};

TEST(AutomationEditKinds, SavesTheMorningDigestOncePerRequestAndWithdrawsASave) {
  EditingTeam r;
  const Json digest = json_of(morning_digest());
  const Json first = r.ok("automation_save", r.save("save-1", digest));
  EXPECT_EQ(keys_of(first), (std::vector<std::string>{"automation", "revision", "digest"}));
  EXPECT_EQ(first["revision"], 1);
  const std::string id = first["automation"];
  EXPECT_TRUE(id.starts_with("a-") && id.size() == 66U) << id;
  // The page retries after a lost answer: the same receipt; the same key for another draft is
  // refused.
  EXPECT_EQ(r.ok("automation_save", r.save("save-1", digest)), first);
  Json renamed = digest;
  renamed["name"] = "Morning news";
  EXPECT_EQ(r.error("automation_save", r.save("save-1", renamed)),
            "this save request already names another edit");
  const Json entry = r.ok("automation_get", Json{{"automation", id}})["entry"];
  EXPECT_EQ(entry["definition"]["revision"], 1);
  EXPECT_EQ(entry["revision"]["draft"]["name"], "Morning digest");
  EXPECT_EQ(entry["revision"]["digest"], first["digest"]);

  // The next revision, from the one the editor read; a second editor from the same one must
  // reload.
  const Json from_one = Json{{"automation", id}, {"expected", 1}};
  const Json second = r.ok("automation_save", r.save("save-2", renamed, from_one));
  EXPECT_EQ(second["revision"], 2);
  EXPECT_EQ(r.error("automation_save", r.save("save-3", digest, from_one)),
            "the automation changed; reload before saving");

  // Withdrawing: a save already made is answered; a key withdrawn first never saves.
  Json withdraw = r.save("save-2", renamed, from_one);
  withdraw["cancel"] = true;
  EXPECT_EQ(r.ok("automation_save", withdraw), (Json{{"saved", second}}));
  Json early = r.save("save-4", renamed, Json{{"automation", id}, {"expected", 2}});
  early["cancel"] = true;
  EXPECT_EQ(r.ok("automation_save", early), (Json{{"saved", nullptr}}));
  early.erase("cancel");
  EXPECT_EQ(r.error("automation_save", early), "this save request was cancelled");
  // Only JSON true withdraws: the text "true" saves.
  Json text_true = r.save("save-5", digest, Json{{"automation", id}, {"expected", 2}});
  text_true["cancel"] = "true";
  EXPECT_EQ(r.ok("automation_save", text_true)["revision"], 3);

  // The adoption of an older schedule: null is none; a value must read as one.
  EXPECT_EQ(
      r.ok("automation_save", r.save("save-6", digest, Json{{"legacy", nullptr}}))["revision"], 1);
  EXPECT_EQ(r.error("automation_save", r.save("save-7", digest, Json{{"legacy", 5}})),
            "invalid type: integer `5`, expected struct LegacyAdoption");
  EXPECT_EQ(r.error("automation_save",
                    r.save("save-7", digest, Json{{"legacy", Json{{"schedule", "s-1"}}}})),
            "missing field `expected`");
  EXPECT_EQ(r.error("automation_save",
                    r.save("save-7", digest,
                           Json{{"legacy", Json{{"schedule", "s-1"}, {"expected", 1}}}})),
            "the schedule is unavailable");
  EXPECT_EQ(r.error("automation_save", Json{{"request", "save-7"}}),
            "invalid type: null, expected struct Draft");
  EXPECT_EQ(r.error("automation_save", r.save(std::string(257, 'k'), digest)),
            "saving needs a bounded request key");
  EXPECT_EQ(r.error("automation_save",
                    r.save("save-7", digest, Json{{"automation", "a-missing"}, {"expected", 1}})),
            "the automation is unavailable");
}

TEST(AutomationEditKinds, TheCanvasSavesOncePerVersion) {
  EditingTeam r;
  const std::string id =
      r.ok("automation_save", r.save("save-1", json_of(morning_digest())))["automation"];
  const Json positions = Json{{"draft", Json{{"x", 40.5}, {"y", -12}}}};
  const Json layout = Json{{"version", 0}, {"positions", positions}};
  const Json saved = r.ok("automation_layout", Json{{"automation", id}, {"layout", layout}});
  EXPECT_EQ(saved, (Json{{"version", 1},
                         {"positions", Json{{"draft", Json{{"x", 40.5}, {"y", -12.0}}}}}}));
  EXPECT_EQ(r.ok("automation_get", Json{{"automation", id}})["layout"], saved);
  // Without "expected" the editor names a canvas never saved: stale now.
  EXPECT_EQ(r.error("automation_layout", Json{{"automation", id}, {"layout", layout}}),
            "the canvas changed; reload before moving its steps");
  EXPECT_EQ(r.ok("automation_layout",
                 Json{{"automation", id}, {"expected", 1}, {"layout", layout}})["version"],
            2);
  EXPECT_EQ(
      r.error("automation_layout",
              Json{{"automation", id},
                   {"expected", 2},
                   {"layout", Json{{"version", 2},
                                   {"positions", Json{{"gone", Json{{"x", 0}, {"y", 0}}}}}}}}),
      "canvas positions must name existing steps and stay within the canvas");
  EXPECT_EQ(r.error("automation_layout", Json{{"automation", id}, {"expected", 2}}),
            "invalid type: null, expected struct Layout");
}

TEST(AutomationEditKinds, PreviewsTheWeekdayStartsAndValidatesWhatCanBeSaved) {
  EditingTeam r;
  const Json preview = r.ok("automation_preview", Json{{"draft", json_of(morning_digest())}});
  EXPECT_EQ(keys_of(preview), (std::vector<std::string>{"digest", "trigger", "next"}));
  EXPECT_EQ(preview["trigger"],
            (Json{{"kind", "schedule"},
                  {"when", Json{{"at", "09:00"}, {"days", {"mon", "tue", "wed", "thu", "fri"}}}}}))
      << preview.dump();
  ASSERT_EQ(preview["next"].size(), 3U) << preview.dump();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(keys_of(preview["next"][i]), (std::vector<std::string>{"at_ms", "label"}));
    EXPECT_FALSE(preview["next"][i]["label"].get<std::string>().empty());
    if (i > 0) {
      EXPECT_GT(preview["next"][i]["at_ms"], preview["next"][i - 1]["at_ms"]);
    }
  }
  automation::Draft once = morning_digest();
  std::get<automation::trigger::Schedule>(once.trigger).when.once = true;
  EXPECT_EQ(r.ok("automation_preview", Json{{"draft", json_of(once)}})["next"].size(), 1U);
  EXPECT_EQ(r.error("automation_preview", Json::object()),
            "invalid type: null, expected struct Draft");

  using Issues = std::vector<Json>;
  const auto validated = [&](const automation::Draft& d) {
    return r.ok("automation_validate", Json{{"draft", json_of(d)}});
  };
  const auto issue = [](Json step, std::string field, std::string message) {
    return Json{
        {"step", std::move(step)}, {"field", std::move(field)}, {"message", std::move(message)}};
  };
  EXPECT_EQ(
      validated(morning_digest()),
      (Json{{"can_save", true}, {"issues", Json::array()}, {"activation_issues", Json::array()}}));
  EXPECT_EQ(validated(morning_digest("nobody"))["issues"],
            Json(Issues{issue("draft", "Responsible", "Choose an available agent")}));
  // An incomplete draft can be saved as written: its first issue names its section.
  automation::Draft unnamed = morning_digest();
  unnamed.name = "";
  const Json incomplete = validated(unnamed);
  EXPECT_EQ(incomplete["can_save"], true);
  EXPECT_EQ(
      incomplete["issues"],
      Json(Issues{issue(nullptr, "Name", "an automation needs a name of at most 240 bytes")}));
  // A schedule cannot supply a required input.
  automation::Draft required = morning_digest();
  required.inputs[0].required = true;
  EXPECT_EQ(validated(required)["activation_issues"],
            Json(Issues{issue(nullptr, "Execution inputs",
                              "Schedules cannot supply required inputs. Use explicit step values "
                              "or make these inputs optional.")}));
  // Too large as written though not once normalised: it cannot be stored, and that is its one
  // issue, on the definition as a whole.
  automation::Draft padded = vok_orchestrate::testing::largest_draft();
  std::get<automation::trigger::Schedule>(padded.trigger).when.at = "   09:00";
  const Json too_large = validated(padded);
  EXPECT_EQ(too_large["can_save"], false);
  EXPECT_EQ(too_large["issues"],
            Json(Issues{issue(nullptr, "Definition", "the automation definition is too large")}));
}

TEST(AutomationEditKinds, PreviewsTheInputsAWebhookBodyWouldGive) {
  EditingTeam r;
  automation::Draft hooked = morning_digest();
  hooked.trigger = automation::trigger::Webhook{};
  const std::string id = r.ok("automation_save", r.save("save-1", json_of(hooked)))["automation"];
  const std::string scheduled =
      r.ok("automation_save", r.save("save-2", json_of(morning_digest())))["automation"];
  const auto text = [](std::string value) {
    return Json{{"topic", Json{{"kind", "text"}, {"value", std::move(value)}}}};
  };
  const auto asked = [&](Json inputs, Json expected = 1, std::string automation = "") {
    Json in{{"inputs", std::move(inputs)}, {"expected", std::move(expected)}};
    in["automation"] = automation.empty() ? id : automation;
    return in;
  };
  EXPECT_EQ(r.ok("automation_preview_inputs", asked(text("rain"))),
            (Json{{"revision", 1},
                  {"inputs", text("rain")},
                  {"bindings",
                   Json::array({Json{{"step", "draft"}, {"input", "topic"}, {"port", "text"}}})}}));
  EXPECT_EQ(r.error("automation_preview_inputs", asked(text("rain"), 2)),
            "the automation changed; review its current revision");
  EXPECT_EQ(r.error("automation_preview_inputs", asked(text("rain"), 1, scheduled)),
            "input preview needs a webhook automation");
  EXPECT_EQ(r.error("automation_preview_inputs", asked(text("rain"), 1, "a-missing")),
            "the automation is unavailable");
  EXPECT_EQ(r.error("automation_preview_inputs",
                    asked(Json{{"topic", Json{{"kind", "files"}, {"ids", {"art-missing"}}}}})),
            "input topic has another type");
  EXPECT_EQ(r.error("automation_preview_inputs", asked(nullptr)),
            "invalid type: null, expected a map");
  for (const Json& expected : {Json(nullptr), Json("1"), Json(-1)})
    EXPECT_EQ(r.error("automation_preview_inputs", asked(text("rain"), expected)),
              "which revision?")
        << expected;
  // The wrapped body may be 65,536 bytes; one more is refused before the revision is read.
  const std::size_t frame = Json{{"inputs", text("")}}.dump().size();
  EXPECT_EQ(r.error("automation_preview_inputs", asked(text(std::string(65'536 - frame, 'x')))),
            "a text input is too long");
  EXPECT_EQ(
      r.error("automation_preview_inputs", asked(text(std::string(65'537 - frame, 'x')), nullptr)),
      "the webhook body exceeds 64 KiB");
}

// A saved revision runs only once the owner activates it, so a paired device edits as the page
// does.
TEST(AutomationEditKinds, APairedDevicePreviewsValidatesAndSaves) {
  EditingTeam r;
  const Json draft = json_of(morning_digest());
  for (const std::string kind : {"automation_preview", "automation_validate"}) {
    auto seen = r.op(kind, Json{{"draft", draft}}, r.ref(), kTeamPhone);
    EXPECT_TRUE(seen) << kind << ": " << (seen ? "" : seen.error().message());
  }
  auto saved = r.op("automation_save", r.save("save-1", draft), r.ref(), kTeamPhone);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ((*saved)["revision"], 1);
  const Json id = (*saved)["automation"];
  const Json layout{{"version", 0}, {"positions", Json::object()}};
  auto moved =
      r.op("automation_layout", Json{{"automation", id}, {"layout", layout}}, r.ref(), kTeamPhone);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ((*moved)["version"], 1);
  // Saved, not in force.
  const Json entries = r.ok("automations")["entries"];
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0]["definition"]["enabled"], false);
  EXPECT_EQ(entries[0]["definition"]["active_revision"], nullptr);
}

}  // namespace
}  // namespace vok_host::testing
