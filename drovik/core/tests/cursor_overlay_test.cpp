// The agent cursor's settings, control messages, path and label placement.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "drovik_core/cursor_overlay/motion.hpp"
#include "drovik_core/cursor_overlay/overlay.hpp"
#include "drovik_core/perform/overlay_submit.hpp"
#include "fake_desktop.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_os/log.hpp"

namespace cursor_overlay_test {

using namespace drovik_core;
namespace json = vok_core::json;

template <class T>
Result<T> read_json(std::string_view text) {
  auto read = json::from_text<T>(text);
  if (!read) return std::unexpected(AdapterError(ErrorCode::invalid_args, read.error().message()));
  return std::move(*read);
}

std::string written(const auto& v) {
  return json::to_text(v).value();
}

std::string fault(const auto& result) {
  return result ? std::string("ok") : result.error().message();
}

TEST(CursorSettings, EmptyObjectIsTheDefaultAndUnknownKeysAreRefused) {
  const auto config = read_json<CursorOverlayConfig>("{}");
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, CursorOverlayConfig{});
  EXPECT_FALSE(config->enabled);
  EXPECT_EQ(config->max_words, 6u);
  EXPECT_EQ(config->style, CursorOverlayStyle{});
  EXPECT_TRUE(config->motion.is_default());
  for (const char* text : {R"({"enabled":true,"colour":1})", R"({"style":{"fil":"#fff"}})",
                           R"({"motion":{"speed":1}})", R"({"style":{"images":{"cursor":null}}})",
                           R"({"style":{"images":{"arrow":{"path":"/a.png","size":1}}}})"}) {
    const auto refused = read_json<CursorOverlayConfig>(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_NE(refused.error().message().find("unknown field"), std::string::npos)
        << refused.error().message();
  }
  EXPECT_FALSE(read_json<CursorOverlayConfig>(R"({"enabled":true,"enabled":false})"));
  // The array form holds the values in declaration order.
  const auto array = read_json<CursorMotionProfile>("[40,200]");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->travel_min_ms, 40u);
  EXPECT_EQ(array->travel_max_ms, 200u);
  EXPECT_EQ(array->bow, 1.0);
  EXPECT_FALSE(read_json<CursorMotionProfile>("[90,320,1,0.035,1.1,0,null,5]"));
  EXPECT_FALSE(read_json<CursorImage>("[]"));
  EXPECT_TRUE(read_json<CursorImage>(R"(["/a.png"])"));
}

TEST(CursorSettings, LabelsAreTrimmedAndCutToTheWordLimit) {
  struct Case {
    std::optional<std::string> label;
    std::uint64_t max_words;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"  open   the\tfile  ", 2, "open the\u2026"},
      {"  open   the\tfile  ", 3, "open the file"},
      {"   ", 6, std::nullopt},
      {std::nullopt, 6, std::nullopt},
      {"one", 1, "one"},
  };
  for (const auto& c : cases) {
    const auto config = CursorOverlayConfig::enabled_with(c.label, c.max_words);
    ASSERT_TRUE(config) << fault(config);
    EXPECT_EQ(config->label, c.expected);
    EXPECT_TRUE(config->enabled);
  }
  // The word limit is checked before the label, and a label needs the overlay on.
  struct Refusal {
    bool enabled;
    std::optional<std::string> label;
    std::uint64_t max_words;
    std::string message;
  };
  const Refusal refusals[] = {
      {true, "x", 0, "Agent cursor label word limit must be between 1 and 12"},
      {true, "x", 13, "Agent cursor label word limit must be between 1 and 12"},
      {false, "  ", 13, "Agent cursor label word limit must be between 1 and 12"},
      {false, "  ", 6, "Agent cursor label requires the agent cursor overlay to be enabled"},
      {true, std::string(513, 'a'), 6,
       "Agent cursor label must be at most 512 bytes once JSON-escaped"},
      {true, std::string(256, '"') + " b", 1,
       "Agent cursor label must be at most 512 bytes once JSON-escaped"},
  };
  for (const auto& r : refusals) {
    CursorOverlayConfig config;
    config.enabled = r.enabled;
    config.label = r.label;
    config.max_words = r.max_words;
    const auto refused = std::move(config).validated();
    ASSERT_FALSE(refused) << r.message;
    EXPECT_EQ(refused.error().message(), r.message);
    EXPECT_EQ(refused.error().code(), ErrorCode::invalid_args);
  }
  EXPECT_TRUE(CursorOverlayConfig::enabled_with(std::string(512, 'a'), 12));
  EXPECT_TRUE(CursorOverlayConfig::enabled_with("x", 12));
  // A fault of the style is the config's fault.
  CursorOverlayConfig bad_style;
  bad_style.style.accent = "blue";
  EXPECT_EQ(fault(std::move(bad_style).validated()),
            "Cursor overlay color 'blue' must be a hex value like #FFFFFF");
}

TEST(CursorSettings, ColoursSizesAndPictures) {
  const auto abc = cursor_overlay::style::rgb("#abc");
  ASSERT_TRUE(abc);
  EXPECT_EQ(*abc, (Rgb{0xAA / 255.0, 0xBB / 255.0, 0xCC / 255.0}));
  EXPECT_TRUE(cursor_overlay::style::rgb("ABC"));
  EXPECT_EQ(cursor_overlay::style::rgb("#4299ff"), (Rgb{0x42 / 255.0, 0x99 / 255.0, 1.0}));
  for (const char* text : {"#abcd", "", "#", "#GGGGGG", "#\xc3\xa9\xc3\xa9\xc3\xa9"}) {
    EXPECT_FALSE(cursor_overlay::style::rgb(text)) << text;
    CursorOverlayStyle style;
    style.rim = text;
    EXPECT_EQ(fault(std::move(style).validated()),
              std::string("Cursor overlay color '") + text + "' must be a hex value like #FFFFFF");
  }
  CursorOverlayStyle unparsed;
  unparsed.fill = "x";
  unparsed.rim = "y";
  unparsed.accent = "z";
  EXPECT_EQ(unparsed.fill_rgb(), (Rgb{1.0, 1.0, 1.0}));
  EXPECT_EQ(unparsed.rim_rgb(), (Rgb{0.07, 0.07, 0.09}));
  EXPECT_EQ(unparsed.accent_rgb(), (Rgb{0.26, 0.6, 1.0}));

  for (const double size : {0.5, 4.0}) {
    CursorOverlayStyle style;
    style.size = size;
    EXPECT_TRUE(std::move(style).validated()) << size;
  }
  for (const double size : {0.49, 4.01, std::numeric_limits<double>::quiet_NaN()}) {
    CursorOverlayStyle style;
    style.size = size;
    EXPECT_EQ(fault(std::move(style).validated()), "Cursor overlay size must be between 0.5 and 4");
  }

  struct Picture {
    std::string path;
    Point hotspot;
    std::string outcome;
  };
  const Picture pictures[] = {
      {"/icons/Arrow.PNG", {512, 0}, "ok"},
      {"/icons/.png", {}, "cursor images must be PNG"},
      {"icons/arrow.png", {}, "Cursor image path must be absolute"},
      {"/icons/arrow.jpg", {}, "cursor images must be PNG"},
      {"/icons/arrow", {}, "cursor images must be PNG"},
      {"/icons.d/arrow", {}, "cursor images must be PNG"},
      {"", {}, "Cursor image path must be a non-empty file path"},
      {std::string("/a\0.png", 7), {}, "Cursor image path must be a non-empty file path"},
      {"/" + std::string(1019, 'a') + ".png", {}, "ok"},
      {"/" + std::string(1020, 'a') + ".png",
       {},
       "Cursor image path must be at most 1024 bytes once JSON-escaped"},
      {"/icons/arrow.png",
       {-1, 0},
       "Cursor image --hotspot must be between 0 and 512 on both axes"},
      {"/icons/arrow.png",
       {0, 512.5},
       "Cursor image --hotspot must be between 0 and 512 on both axes"},
  };
  for (const auto& p : pictures) {
    CursorImage image{p.path, p.hotspot};
    EXPECT_EQ(fault(std::move(image).validated()), p.outcome) << p.path.size();
    CursorOverlayStyle style;
    style.images.pointer = CursorImage{p.path, p.hotspot};
    EXPECT_EQ(fault(std::move(style).validated()), p.outcome);
  }
}

TEST(CursorSettings, MotionProfileBounds) {
  struct Case {
    CursorMotionProfile profile;
    std::string outcome;
  };
  const auto with = [](auto change) {
    CursorMotionProfile p;
    change(p);
    return p;
  };
  const Case cases[] = {
      {with([](auto& p) { p.travel_min_ms = p.travel_max_ms = 30; }), "ok"},
      {with([](auto& p) { p.travel_min_ms = 29; }), "Cursor --travel-ms needs 30 <= MIN <= MAX"},
      {with([](auto& p) { p.travel_min_ms = 100, p.travel_max_ms = 90; }),
       "Cursor --travel-ms needs 30 <= MIN <= MAX"},
      {with([](auto& p) { p.travel_max_ms = 700; }), "ok"},
      {with([](auto& p) { p.travel_max_ms = 500, p.dwell_ms = 201; }),
       "Cursor travel max plus dwell must not exceed 700 ms"},
      {with([](auto& p) { p.travel_max_ms = 320, p.dwell_ms = 301; }),
       "Cursor --dwell-ms must be between 0 and 300"},
      {with([](auto& p) { p.travel_max_ms = UINT64_MAX; }),
       "Cursor travel max plus dwell must not exceed 700 ms"},
      {with([](auto& p) { p.bow = 3.01; }), "Cursor --bow must be between 0 and 3"},
      {with([](auto& p) { p.overshoot = 0.16; }), "Cursor --overshoot must be between 0 and 0.15"},
      {with([](auto& p) { p.tremor = -0.1; }), "Cursor --tremor must be between 0 and 4"},
      {with([](auto& p) { p.bow = std::numeric_limits<double>::infinity(); }),
       "Cursor --bow must be between 0 and 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(c.profile.validate()), c.outcome) << c.outcome;
}

TEST(CursorSettings, WritersLeaveDefaultsOut) {
  EXPECT_EQ(written(CursorMotionProfile{}), "{}");
  CursorMotionProfile seeded;
  seeded.seed = 7;
  EXPECT_EQ(written(seeded), R"({"seed":7})");
  EXPECT_FALSE(seeded.is_default());
  EXPECT_EQ(written(CursorOverlayStyle{}),
            R"({"fill":"#FFFFFF","rim":"#111318","accent":"#4299FF","size":1.0,"ripple":true,)"
            R"("highlight":true})");
  CursorOverlayStyle pictured;
  pictured.images.pointer = CursorImage{"/p.png", {3, 4}};
  pictured.images.arrow = CursorImage{"/a.png", {}};
  const std::string text = written(pictured);
  EXPECT_NE(text.find(R"("images":{"arrow":{"path":"/a.png"},)"
                      R"("pointer":{"path":"/p.png","hotspot":{"x":3.0,"y":4.0}}})"),
            std::string::npos)
      << text;
  EXPECT_EQ(read_json<CursorOverlayStyle>(text).value(), pictured);
}

CursorOverlayControl control_of(std::string_view text) {
  auto read = cursor_overlay::decode(text);
  EXPECT_TRUE(read) << text << ": " << read.error().message();
  return read ? std::move(*read) : CursorOverlayControl{};
}

std::string decode_fault(std::string_view text) {
  auto read = cursor_overlay::decode(text);
  return read ? std::string("ok") : read.error().message();
}

TEST(CursorControls, ReadingRefusesWhatAKindDoesNotDeclare) {
  const auto disable = control_of(R"({"session_id":"s","action":"disable"})");
  EXPECT_EQ(disable.action(), "disable");
  EXPECT_TRUE(disable.validate());
  EXPECT_NE(decode_fault(R"({"action":"disable","session_id":"s","agent_id":"a"})")
                .find("unknown field `agent_id`"),
            std::string::npos);
  const auto hide = control_of(R"({"action":"hide","session_id":"s","agent_id":null})");
  ASSERT_TRUE(std::holds_alternative<CursorOverlayControl::Hide>(hide.kind));
  EXPECT_FALSE(hide.agent_id());

  EXPECT_NE(decode_fault(R"({"action":"enable","session_id":"s"})").find("missing field `label`"),
            std::string::npos);
  EXPECT_NE(decode_fault(R"({"action":"enable","session_id":"s","label":null})"), "ok");
  const auto enable = control_of(R"({"action":"enable","session_id":"s","label":"hi"})");
  const auto& e = std::get<CursorOverlayControl::Enable>(enable.kind);
  EXPECT_EQ(e.style, CursorOverlayStyle{});
  EXPECT_TRUE(e.motion.is_default());

  EXPECT_NE(decode_fault(R"({"action":"present","session_id":"s"})"), "ok");
  EXPECT_NE(
      decode_fault(
          R"({"action":"present","session_id":"s","instruction":{"destination":{"x":1,"y":2}}})")
          .find("missing field `click`"),
      std::string::npos);
  const auto present = control_of(
      R"({"action":"present","session_id":"s","instruction":{"destination":{"x":1,"y":2},"click":true}})");
  const auto& p = std::get<CursorOverlayControl::Present>(present.kind);
  EXPECT_EQ(p.instruction.phase, CursorPhase::travel);
  EXPECT_FALSE(p.instruction.pointer);
  EXPECT_TRUE(p.instruction.click);
  EXPECT_EQ(p.instruction.destination, (Point{1, 2}));

  for (
      const char* text :
      {"", "   ", R"({"session_id":"s"})", R"({"action":"wave","session_id":"s"})",
       R"({"action":"disable","session_id":"s"} x)",
       R"({"action":"present","session_id":"s","instruction":{"destination":{"x":1,"y":2},"click":true,"phase":"hover"}})",
       R"({"action":"present","session_id":"s","instruction":{"destination":{"x":1,"y":2},"click":true,"speed":1}})"})
    EXPECT_NE(decode_fault(text), "ok") << text;
  EXPECT_NE(decode_fault(R"({"action":"wave","session_id":"s"})").find("disable"),
            std::string::npos);
  EXPECT_EQ(decode_fault(" \n{\"action\":\"show\",\"session_id\":\"s\"}\n "), "ok");
  // A control is one JSON object: the positional form of a record is not a control.
  for (const char* text : {R"(["disable","s"])", R"(["show","s",null])", R"(["hide","s"])"})
    EXPECT_NE(decode_fault(text).find("expected internally tagged enum CursorOverlayControl"),
              std::string::npos)
        << text << ": " << decode_fault(text);
}

TEST(CursorControls, WritingKeepsTheWireOrderAndLeavesDefaultsOut) {
  CursorOverlayControl::Present present;
  present.session_id = "s1";
  present.instruction.destination = {10, 20};
  present.agent_id = "agent-a";
  const CursorOverlayControl control{present};
  const auto text = cursor_overlay::encode(control);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"action":"present","session_id":"s1","instruction":{"destination":{"x":10.0,)"
            R"("y":20.0},"click":false,"phase":"travel"},"agent_id":"agent-a","style":)" +
                written(CursorOverlayStyle{}) + "}");
  EXPECT_EQ(control_of(*text), control);
  present.motion.seed = 7;
  present.instruction.pointer = true;
  present.instruction.label = "Saving";
  const auto seeded = cursor_overlay::encode(CursorOverlayControl{present});
  ASSERT_TRUE(seeded);
  EXPECT_NE(seeded->find(R"("label":"Saving","click":false,"phase":"travel","pointer":true})"),
            std::string::npos)
      << *seeded;
  EXPECT_NE(seeded->find(R"(,"motion":{"seed":7}})"), std::string::npos) << *seeded;
}

TEST(CursorControls, TheTransportLimitHoldsAtExactly4096Bytes) {
  CursorOverlayControl::Enable enable;
  enable.session_id = "s";
  const std::size_t bare = cursor_overlay::encode(CursorOverlayControl{enable})->size();
  enable.label = std::string(cursor_overlay::kTransportLimit - bare, 'x');
  const auto at_limit = cursor_overlay::encode(CursorOverlayControl{enable});
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 4096u);
  EXPECT_TRUE(cursor_overlay::decode(*at_limit));
  enable.label.push_back('x');
  const auto over = cursor_overlay::encode(CursorOverlayControl{enable});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Cursor overlay instruction exceeds the transport limit");
  EXPECT_EQ(over.error().code(), ErrorCode::invalid_args);
  EXPECT_EQ(decode_fault(*at_limit + " "),
            "Cursor overlay instruction exceeds the transport limit");
}

TEST(CursorControls, ValidationOfIdsPointsAndLooks) {
  const auto check = [](CursorOverlayControl::Kind kind) {
    return fault(CursorOverlayControl{std::move(kind)}.validate());
  };
  EXPECT_EQ(check(CursorOverlayControl::Disable{std::string(64, 'a')}), "ok");
  for (const std::string& bad : {std::string(65, 'a'), std::string("a b"), std::string()})
    EXPECT_EQ(check(CursorOverlayControl::Disable{bad}), "Invalid cursor overlay session id");
  EXPECT_EQ(check(CursorOverlayControl::Hide{"s", "agent-a"}), "ok");
  EXPECT_EQ(check(CursorOverlayControl::Show{"s", "run_1"}), "ok");
  EXPECT_EQ(check(CursorOverlayControl::Hide{"s", std::string(64, 'a')}), "ok");
  for (const std::string& bad : {std::string(65, 'a'), std::string("run 1"), std::string("a.b")})
    EXPECT_EQ(check(CursorOverlayControl::Show{"s", bad}), "Invalid cursor overlay agent id");

  const auto present_at = [&](double x, double y) {
    CursorOverlayControl::Present p;
    p.session_id = "s";
    p.instruction.destination = {x, y};
    return check(p);
  };
  EXPECT_EQ(present_at(1e7, -1e7), "ok");
  const std::string bad_point =
      "Point coordinates must be finite and within platform geometry bounds";
  EXPECT_EQ(present_at(10000000.5, 0), bad_point);
  EXPECT_EQ(present_at(std::nan(""), 0), bad_point);
  EXPECT_EQ(present_at(0, INFINITY), bad_point);
  CursorOverlayControl::Present dragged;
  dragged.session_id = "s";
  dragged.instruction.drag_from = Point{0, 2e7};
  EXPECT_EQ(check(dragged), bad_point);
  CursorOverlayControl::Enable enable;
  enable.session_id = "s";
  enable.motion.dwell_ms = 301;
  EXPECT_EQ(check(enable), "Cursor --dwell-ms must be between 0 and 300");
  enable.motion.dwell_ms = 0;
  enable.style.size = 9;
  EXPECT_EQ(check(enable), "Cursor overlay size must be between 0.5 and 4");
}

TEST(CursorInstructions, MakeChecksThePointFirstAndTargetsNeedArea) {
  const auto on = CursorOverlayConfig::enabled_with("Saving the file", 6).value();
  const auto made = CursorOverlayInstruction::make(on, true, 5, 6);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->label, "Saving the file");
  EXPECT_EQ(made->phase, CursorPhase::travel);
  EXPECT_TRUE(made->click);
  EXPECT_FALSE(made->pointer);
  EXPECT_EQ(fault(CursorOverlayInstruction::make(CursorOverlayConfig{}, false, INFINITY, 0)),
            "Point coordinates must be finite and within platform geometry bounds");
  EXPECT_EQ(fault(CursorOverlayInstruction::make(CursorOverlayConfig{}, false, 0, 0)),
            "Agent cursor instruction requires enabled presentation");

  struct Case {
    std::optional<Rect> rect;
    bool kept;
  };
  const Case cases[] = {
      {std::nullopt, false},         {Rect{0, 0, 0, 10}, false},  {Rect{0, 0, 1e7, 1}, true},
      {Rect{2e7, 0, 10, 10}, false}, {Rect{0, 0, 10, -1}, false}, {Rect{0, 0, NAN, 10}, false},
  };
  for (const auto& c : cases) {
    auto with = CursorOverlayInstruction(*made).with_target(c.rect);
    EXPECT_EQ(with.target.has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(with.target, c.rect);
    }
  }
}

TEST(CursorMotionPath, DurationsFollowTheDistance) {
  EXPECT_EQ(CursorMotion::make(0, 0, 1, 1).duration_ms, 0u);
  const auto close = CursorMotion::make(3, 4, 4, 4.5);
  for (const double t : {0.0, 10.0, 500.0}) EXPECT_EQ(close.sample(t), (Point{4, 4.5}));
  EXPECT_EQ(CursorMotion::make(0, 0, 40, 0).duration_ms, 110u);
  EXPECT_EQ(CursorMotion::make(0, 0, 4000, 0).duration_ms, 320u);
  EXPECT_EQ(CursorMotion::make(0, 0, 20, 0).duration_ms, 90u);
  CursorMotionProfile narrow;
  narrow.travel_min_ms = 100;
  narrow.travel_max_ms = 200;
  EXPECT_EQ(CursorMotion::shaped(narrow, 0, 0, 0, 40, 0).duration_ms, 108u);
  // An invalid profile shapes as the default one.
  CursorMotionProfile broken;
  broken.bow = 99;
  const auto fallback = CursorMotion::shaped(broken, 0, 0, 0, 4000, 0);
  EXPECT_EQ(fallback.duration_ms, 320u);
  EXPECT_EQ(fallback.bow, 38.0);
  EXPECT_EQ(CursorMotion::make(0, 0, 691 * 2, 0).bow, 38.0);
}

TEST(CursorMotionPath, ArcsOvershootAndSettleOnTheTarget) {
  const auto m = CursorMotion::make(100, 100, 700, 100);
  EXPECT_EQ(m.duration_ms, 320u);
  EXPECT_EQ(m.sample(0), (Point{100, 100}));
  EXPECT_EQ(m.sample(320), (Point{700, 100}));
  EXPECT_EQ(m.sample(1000), (Point{700, 100}));
  double peak = 0;
  double peak_at = 0;
  double passed_at = -1;
  for (int i = 0; i <= 320; ++i) {
    const double along = (m.sample(i).x - 100) / 600;
    if (along > peak) peak = along, peak_at = i / 320.0;
    if (passed_at < 0 && along > 1) passed_at = i / 320.0;
  }
  EXPECT_NEAR(peak, 1.031, 0.003);
  EXPECT_NEAR(peak_at, 0.70, 0.03);
  EXPECT_NEAR(passed_at, 0.62, 0.03);
  // The arc bends to one side in the middle of the path.
  EXPECT_GT(std::abs(m.sample(160).y - 100), 10);

  // Without a seed the salt changes nothing; with one it may change side, size and time.
  const auto unseeded = CursorMotion::shaped({}, 99, 100, 100, 700, 100);
  EXPECT_EQ(unseeded.sample(100), m.sample(100));
  CursorMotionProfile seeded;
  seeded.seed = 42;
  const auto a = CursorMotion::shaped(seeded, 1, 0, 0, 300, 0);
  const auto b = CursorMotion::shaped(seeded, 1, 0, 0, 300, 0);
  EXPECT_EQ(a.sample(77), b.sample(77));
  EXPECT_EQ(a.duration_ms, b.duration_ms);
  bool differs = false;
  for (std::uint64_t salt = 2; salt < 12; ++salt) {
    const auto other = CursorMotion::shaped(seeded, salt, 0, 0, 300, 0);
    differs = differs || other.bow != a.bow;
    const double base = CursorMotion::make(0, 0, 300, 0).duration_ms;
    EXPECT_GE(other.duration_ms, std::floor(base * 0.9));
    EXPECT_LE(other.duration_ms, std::ceil(base * 1.1));
  }
  EXPECT_TRUE(differs);
}

TEST(CursorMotionPath, RippleProgressAfterArrivalAndDwell) {
  CursorMotionProfile dwelling;
  dwelling.dwell_ms = 100;
  auto m = CursorMotion::shaped(dwelling, 0, 0, 0, 4000, 0);
  const double rest = 320 + 100;
  EXPECT_EQ(m.pose(rest + 150).ripple_progress, 0);  // no click
  m.click = true;
  m.ripple = false;
  EXPECT_EQ(m.pose(rest + 150).ripple_progress, 0);
  m.ripple = true;
  EXPECT_EQ(m.pose(rest).ripple_progress, 0);
  EXPECT_DOUBLE_EQ(m.pose(rest + 150).ripple_progress, 0.5);
  EXPECT_EQ(m.pose(rest + 300).ripple_progress, 1);
  EXPECT_EQ(m.pose(rest + 900).ripple_progress, 1);
  EXPECT_EQ(m.pose(rest + 900).x, 4000);
}

TEST(CursorLabel, PlacementFlipsAtTheEdgesAndStaysOnScreen) {
  const Rect screen{0, 0, 1280, 800};
  using cursor_overlay::layout::place_label;
  EXPECT_EQ(place_label({100, 100}, screen, 232, 38), (Rect{118, 118, 232, 38}));
  EXPECT_EQ(place_label({1200, 100}, screen, 232, 38), (Rect{950, 118, 232, 38}));
  EXPECT_EQ(place_label({100, 780}, screen, 232, 38), (Rect{118, 724, 232, 38}));
  EXPECT_EQ(place_label({50, 50}, Rect{10, 20, 200, 300}, 232, 38), (Rect{10, 68, 200, 38}));
  // A screen that is not at the origin.
  EXPECT_EQ(place_label({1300, 10}, Rect{1280, 0, 1024, 768}, 232, 38), (Rect{1318, 28, 232, 38}));
}

TEST(CursorSubmission, PresentationNeverDecidesTheAction) {
  drovik_fake::FakeDesktop desktop;
  CommandContext context;
  context.session_id = "s1";
  context.agent_id = "agent-a";
  context.cursor_overlay = CursorOverlayConfig::enabled_with("Saving", 6).value();
  const auto presented = [&](std::size_t i) {
    return std::get<CursorOverlayControl::Present>(desktop.overlay.at(i).kind);
  };
  // An effect carries the target only with area, and no agent unless the overlay is per agent.
  EXPECT_TRUE(
      cursor_overlay::submit(desktop, context, Rect{0, 0, 0, 10}, true, CursorPhase::effect, 5, 6));
  ASSERT_EQ(desktop.overlay.size(), 1u);
  EXPECT_FALSE(presented(0).instruction.target);
  EXPECT_FALSE(presented(0).agent_id);
  EXPECT_EQ(presented(0).instruction.label, "Saving");
  EXPECT_EQ(presented(0).instruction.phase, CursorPhase::effect);
  context.cursor_overlay.multi_agent = true;
  EXPECT_TRUE(
      cursor_overlay::submit(desktop, context, Rect{1, 2, 3, 4}, false, CursorPhase::effect, 5, 6));
  EXPECT_EQ(presented(1).agent_id, "agent-a");
  EXPECT_EQ(presented(1).instruction.target, (Rect{1, 2, 3, 4}));

  // Travel needs more than a second left, and runs under at most 900 ms of its own.
  desktop.overlay.clear();
  cursor_overlay::submit_travel(desktop, context, *Deadline::detached_after(1000), false, 5, 6);
  EXPECT_TRUE(desktop.overlay.empty());
  cursor_overlay::submit_travel(desktop, context, *Deadline::detached_after(30'000), true, 5, 6);
  ASSERT_EQ(desktop.overlay.size(), 1u);
  EXPECT_FALSE(presented(0).instruction.pointer);  // no pointer picture in the style

  // A point out of bounds is logged once and sends nothing; so is a refused control.
  vok_os::log::Capture capture;
  desktop.overlay.clear();
  EXPECT_FALSE(cursor_overlay::submit(desktop, context, std::nullopt, false, CursorPhase::effect,
                                      INFINITY, 0));
  EXPECT_TRUE(desktop.overlay.empty());
  desktop.fail("update_cursor_overlay", AdapterError(ErrorCode::internal, "overlay down"));
  EXPECT_FALSE(
      cursor_overlay::submit(desktop, context, std::nullopt, false, CursorPhase::effect, 1, 1));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "drovik_core::cursor_overlay::submit");
  EXPECT_EQ(events[0].message, "agent cursor instruction was skipped");
  EXPECT_EQ(events[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"code", "INVALID_ARGS"}}));
  EXPECT_EQ(events[1].message, "agent cursor presentation was skipped");
  EXPECT_EQ(events[1].fields,
            (std::vector<std::pair<std::string, std::string>>{{"code", "INTERNAL"}}));

  // Off, or without a session: nothing sent and nothing logged.
  vok_os::log::Capture quiet;
  context.session_id.reset();
  EXPECT_FALSE(cursor_overlay::submit(desktop, context, std::nullopt, false, CursorPhase::effect,
                                      INFINITY, 0));
  context.session_id = "s1";
  context.cursor_overlay.enabled = false;
  EXPECT_FALSE(
      cursor_overlay::submit(desktop, context, std::nullopt, false, CursorPhase::effect, 1, 1));
  EXPECT_TRUE(quiet.events().empty());
  EXPECT_TRUE(desktop.overlay.empty());
}

}  // namespace cursor_overlay_test
