// System records: name matching, orders, summaries, validators, operation targets and
// reports, and the action vocabulary's JSON forms.
#include <gtest/gtest.h>

#include "drovik_core/actions/action_result.hpp"
#include "drovik_core/actions/operation_report.hpp"
#include "drovik_core/system/records.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"

namespace records_test {

using namespace drovik_core;
namespace json = vok_core::json;

TEST(NameMatching, FiltersMarksAndFoldsAsciiOnly) {
  EXPECT_TRUE(matches_after_filtering("Safari", "safari"));
  EXPECT_FALSE(matches_after_filtering("Caf\u00e9", "CAF\u00c9"));
  EXPECT_TRUE(matches_after_filtering("No\u200etes", "Notes"));
  EXPECT_FALSE(matches_after_filtering("Notes", "Note"));
  EXPECT_TRUE(app_name_matches("Foo.exe", "foo"));
  EXPECT_FALSE(app_name_matches("Foo", "foo.exe"));
  EXPECT_TRUE(app_name_matches("foo.exe", "FOO.EXE"));
  AppInfo a{"Editor", "org.Example.Editor", "i", 1, 0};
  EXPECT_TRUE(a.matches_identifier("org.example.editor"));
  EXPECT_FALSE(a.matches_identifier("org.example.editor "));
  AppInventoryQuery spaces{AppInventoryQuery::Contains{"   "}};
  EXPECT_TRUE(spaces.matches_display_name("Anything"));
  AppInventoryQuery word{AppInventoryQuery::Contains{"  TEXT  "}};
  EXPECT_TRUE(word.matches_display_name("gnome-text-editor"));
  EXPECT_FALSE(word.matches_display_name("Files"));
}

TEST(Orders, AppsByFoldedNameThenPidAndDisplaysMainFirst) {
  std::vector<AppInfo> apps = {
      {"beta", {}, {}, 9, 0}, {"Alpha", {}, {}, 7, 0}, {"alpha", {}, {}, 3, 0}};
  sort_apps(apps);
  EXPECT_EQ(apps[0].pid, 3u);
  EXPECT_EQ(apps[1].pid, 7u);
  EXPECT_EQ(apps[2].pid, 9u);
  std::vector<DisplayInfo> displays = {
      {"1", {}, 1, false}, {"5", {}, 1, true}, {"0", {}, 2, false}};
  sort_displays(displays);
  EXPECT_EQ(displays[0].id, "5");
  EXPECT_EQ(displays[1].id, "0");
  EXPECT_EQ(displays[2].id, "1");
}

TEST(Summaries, KeysAndNulls) {
  EXPECT_EQ(app_summary(AppInfo{"Files", {}, {}, 12, 0}).dump(),
            R"({"name":"Files","pid":12,"process_instance":null})");
  WindowInfo w;
  w.id = "w-3";
  w.title = "Doc";
  EXPECT_EQ(window_summary(w).dump(),
            R"({"id":"w-3","title":"Doc","is_focused":false,"visible":null})");
}

TEST(Validators, NotificationIdentityPngAndClickCounts) {
  const NotificationInfo listed{"Mail", "Hello", {}, std::nullopt, 1};
  EXPECT_TRUE(verify_notification_identity(1, std::nullopt, listed));
  EXPECT_TRUE(verify_notification_identity(1, NotificationIdentity{std::nullopt, "Hello"}, listed));
  EXPECT_TRUE(verify_notification_identity(1, NotificationIdentity{"", ""}, listed));
  const auto changed = verify_notification_identity(4, NotificationIdentity{"Mail", "Bye"}, listed);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "Notification at index 4 no longer matches its expected identity");

  const auto header = [](std::uint32_t w, std::uint32_t h, unsigned depth, unsigned colour,
                         unsigned interlace) {
    std::string b = "\x89PNG\r\n\x1a\n";
    b += std::string("\0\0\0\x0d", 4) + "IHDR";
    for (const std::uint32_t v : {w, h})
      for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xff));
    b.push_back(static_cast<char>(depth));
    b.push_back(static_cast<char>(colour));
    b += std::string("\0\0", 2);
    b.push_back(static_cast<char>(interlace));
    b += std::string(4, '\0');  // CRC, not checked
    return b;
  };
  EXPECT_EQ(parse_png_dimensions(header(8192, 8192, 8, 6, 0)), (PngSize{8192, 8192}));
  EXPECT_FALSE(parse_png_dimensions(header(8193, 8192, 8, 6, 0)));
  EXPECT_FALSE(parse_png_dimensions(header(1, 1, 4, 2, 0)));
  EXPECT_FALSE(parse_png_dimensions(header(1, 1, 16, 3, 0)));
  EXPECT_FALSE(parse_png_dimensions(header(1, 1, 8, 2, 2)));
  EXPECT_FALSE(parse_png_dimensions(header(1, 1, 8, 2, 0).substr(0, 32)));
  EXPECT_TRUE(validate_mouse_click_count(1));
  EXPECT_TRUE(validate_mouse_click_count(100));
  EXPECT_EQ(validate_mouse_click_count(0).error().message(),
            "Mouse click count must be between 1 and 100");
  EXPECT_FALSE(validate_mouse_click_count(101));
}

TEST(OperationTarget, RequiresTokensAndWritesKindFirst) {
  WindowInfo w;
  w.id = "w-2";
  w.title = "Notes";
  w.pid = 7;
  w.process_instance = "";
  const auto refused = OperationTarget::for_window(w);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "The window has no process instance token to report as the target");
  EXPECT_EQ(refused.error().delivery(), DeliveryDisposition::not_delivered);
  w.process_instance = "linux-proc-v1:b:9";
  EXPECT_EQ(
      *json::to_text(*OperationTarget::for_window(w)),
      R"({"kind":"window","id":"w-2","title":"Notes","process":{"pid":7,"instance":"linux-proc-v1:b:9"}})");
  EXPECT_EQ(OperationTarget::for_app(AppInfo{"X", {}, {}, 1, 0}).error().message(),
            "The application has no process instance token to report as the target");
  EXPECT_EQ(*json::to_text(OperationTarget{OperationTarget::Clipboard{}}),
            R"({"kind":"clipboard"})");
  EXPECT_EQ(*json::to_text(OperationTarget{OperationTarget::Drag{{1, 2}, {3, 4}}}),
            R"({"kind":"drag","from":{"x":1.0,"y":2.0},"to":{"x":3.0,"y":4.0}})");
}

TEST(OperationReport, BuildersWordReportsAlike) {
  MouseEvent click;
  click.kind.type = MouseEventKind::Type::click;
  const auto pointer = OperationReport::pointer_dispatched(click, true);
  EXPECT_EQ(
      to_json(pointer.result).dump(),
      R"({"action":"mouse-click","steps":[{"label":"pointer_click","outcome":"succeeded","mechanism":"physical_synthetic","verified":true}],"details":{"verification_scope":"pointer_position"},"disposition":{"delivery":"delivered_verified","retry":"unsafe"}})");
  const auto clip = OperationReport::clipboard_written("clipboard-set", false);
  EXPECT_FALSE(clip.result.details);
  EXPECT_EQ(clip.result.disposition, DeliverySemantics::delivered_unverified);
  const auto gone =
      OperationReport::app_already_gone(OperationTarget{OperationTarget::Clipboard{}});
  EXPECT_EQ(gone.result.disposition, DeliverySemantics::not_delivered);
  EXPECT_TRUE(gone.result.steps.empty());
  EXPECT_EQ((WindowReadback{"window_size", 1.0, "points"}).details().dump(),
            R"({"verification_scope":"window_size","tolerance":1.0,"unit":"points"})");

  WindowInfo w;
  w.id = "w-1";
  w.title = "T";
  w.pid = 5;
  w.process_instance = "i";
  const WindowOp move{WindowOp::Move{1, 2}};
  const auto uncertain = OperationReport::from_window_dispatch(
      w, move, std::nullopt,
      std::unexpected(AdapterError(ErrorCode::action_failed, "x")
                          .with_delivery(DeliveryDisposition::delivered_unverified)));
  ASSERT_FALSE(uncertain);
  EXPECT_EQ(
      (*uncertain.error().details())["steps"].dump(),
      R"([{"label":"window_move","outcome":"succeeded","mechanism":"semantic_api","verified":false}])");
  const auto refused = OperationReport::from_window_dispatch(
      w, move, std::nullopt,
      std::unexpected(AdapterError(ErrorCode::action_failed, "x")
                          .with_delivery(DeliveryDisposition::not_delivered)));
  EXPECT_TRUE(refused.error().details()->contains("target"));
  EXPECT_FALSE(refused.error().details()->contains("steps"));
  // A target already recorded is kept.
  const AdapterError kept = with_failure_evidence(
      AdapterError(ErrorCode::action_failed, "x").with_details({{"target", "mine"}}),
      OperationTarget{OperationTarget::Clipboard{}}, ActionStep::succeeded("s"));
  EXPECT_EQ((*kept.details())["target"], "mine");
  // A window without a token still reports, with the identity note.
  w.process_instance.reset();
  const auto noted = OperationReport::from_window_dispatch(w, move, std::nullopt, {});
  ASSERT_TRUE(noted);
  EXPECT_EQ((*noted->result.details_value())["target_identity"], "process_instance_unavailable");
}

TEST(ActionVocabulary, StepsAndDeliverySemantics) {
  EXPECT_EQ(*json::to_text(ActionStep::succeeded("press")),
            R"({"label":"press","outcome":"succeeded"})");
  EXPECT_EQ(
      *json::to_text(
          ActionStep::attempted("type").by(StepMechanism::physical_synthetic).verified_as(false)),
      R"({"label":"type","outcome":"attempted","mechanism":"physical_synthetic","verified":false})");
  for (int i = 0; i < 5; ++i) {
    const auto s = static_cast<DeliverySemantics>(i);
    EXPECT_EQ(*json::from_text<DeliverySemantics>(*json::to_text(s)), s);
  }
  EXPECT_EQ(*json::to_text(DeliverySemantics::delivered_verified),
            R"({"delivery":"delivered_verified","retry":"unsafe"})");
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"delivery":"not_delivered","retry":"unsafe"})",
       "delivery and retry dispositions are inconsistent"},
      {R"({"delivery":"unknown","retry":"safe"})",
       "delivery and retry dispositions are inconsistent"},
      {R"({"retry":"safe"})", "missing field `delivery`"},
      {R"({"delivery":"delivered_verified"})", "missing field `retry`"},
      {R"("delivered_verified")", "missing field `delivery`"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(json::from_text<DeliverySemantics>(b.text).error().message(), b.error) << b.text;
  EXPECT_TRUE(contains_any({"AXShowMenu", "AXPress"}, {"AXPress"}));
  EXPECT_FALSE(contains_any({"AXPress"}, {"axpress"}));
  EXPECT_FALSE(contains_any({}, {"x"}));
}

TEST(ActionResult, DispositionFromSteps) {
  const auto verified = ActionStep::succeeded("a").verified_as(true);
  const auto unverdicted = ActionStep::succeeded("b");
  const auto unverified = ActionStep::succeeded("c").verified_as(false);
  EXPECT_EQ(
      ActionResult::from_execution("click", {ActionStep::attempted("a"), ActionStep::skipped("b")})
          .disposition,
      DeliverySemantics::not_delivered);
  EXPECT_EQ(to_json(ActionResult::from_execution("click", {})).dump(),
            R"({"action":"click","disposition":{"delivery":"not_delivered","retry":"safe"}})");
  EXPECT_EQ(ActionResult::from_execution("click", {verified, unverdicted}).disposition,
            DeliverySemantics::delivered_verified);
  EXPECT_EQ(ActionResult::from_execution("click", {verified, unverified}).disposition,
            DeliverySemantics::delivered_unverified);
  EXPECT_EQ(ActionResult::from_execution("click", {unverdicted}).disposition,
            DeliverySemantics::delivered_unverified);
  const auto typed = ActionResult::from_execution("type", {verified});
  EXPECT_EQ(json::Value(*typed.details_value()).dump(),
            R"({"verification_scope":"element_value","application_commit":"not_verified"})");
  EXPECT_FALSE(ActionResult::from_execution("click", {verified}).details);
}

}  // namespace records_test
