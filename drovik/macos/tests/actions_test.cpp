// The element actions' rules that need no desktop: the answer of a mutation classified, the
// action a step performs, the direction of a stepped value, the name tests of a selection,
// a drag's plan and what its failure reports, a key whose process went away meanwhile, and
// handles that carry no element of this platform.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "actions/act.hpp"
#include "drovik_core/wait/deadline.hpp"
#include "drovik_macos/input/synthesis.hpp"
#include "drovik_macos/platform.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/temp_dir.hpp"

namespace actions_test {

namespace detail = drovik_macos::actions::detail;
using drovik_core::DeliveryDisposition;
using drovik_core::ErrorCode;
using drovik_macos::atspi::CallStatus;
using drovik_macos::atspi::Read;

drovik_core::Deadline deadline_ms(std::uint64_t ms) {
  auto d = drovik_core::Deadline::detached_after(ms);
  if (!d) throw std::runtime_error(d.error().message());
  return *d;
}

std::string dump(const drovik_core::AdapterError& e) {
  return e.details() ? e.details()->dump() : "";
}

TEST(Mutation, EveryAnswerOfACallIsASignalOrAnError) {
  struct Case {
    CallStatus status;
    bool value;
    bool exhausted;
    std::optional<detail::Signal> signal;
    ErrorCode code;
    std::string message;
    DeliveryDisposition delivery;
  };
  const auto d = deadline_ms(5000);
  const Case cases[] = {
      {CallStatus::ok, true, false, detail::Signal::applied, {}, "", {}},
      {CallStatus::ok, false, false, detail::Signal::uninformative, {}, "", {}},
      {CallStatus::no_value, false, false, detail::Signal::uninformative, {}, "", {}},
      {CallStatus::unsupported, false, false, detail::Signal::unsupported, {}, "", {}},
      {CallStatus::invalid_argument, false, false, std::nullopt, ErrorCode::invalid_args,
       "AXPress rejected an invalid accessibility argument", DeliveryDisposition::not_delivered},
      {CallStatus::invalid_element, false, false, std::nullopt, ErrorCode::stale_ref,
       "AXPress targeted an invalid accessibility element", DeliveryDisposition::not_delivered},
      {CallStatus::disabled, false, false, std::nullopt, ErrorCode::perm_denied,
       "Accessibility permission not granted", DeliveryDisposition::not_delivered},
      {CallStatus::failure, false, false, std::nullopt, ErrorCode::action_failed,
       "AXPress returned a failure; mutation outcome is uncertain",
       DeliveryDisposition::delivery_uncertain},
      {CallStatus::cannot_complete, false, false, std::nullopt, ErrorCode::app_unresponsive,
       "AXPress returned no answer in time; mutation outcome is uncertain",
       DeliveryDisposition::delivery_uncertain},
      // No time was left for the call: it was never made.
      {CallStatus::cannot_complete, false, true, std::nullopt, ErrorCode::timeout,
       "Accessibility deadline exhausted before IPC", DeliveryDisposition::not_delivered},
  };
  for (const Case& c : cases) {
    const Read<bool> answer{c.status, c.value, c.exhausted};
    auto s = detail::signal_or_error("AXPress", "DoAction", answer, d);
    if (c.signal) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(*s, *c.signal);
      continue;
    }
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().code(), c.code) << c.message;
    EXPECT_EQ(s.error().message(), c.message);
    EXPECT_EQ(s.error().delivery(), c.delivery) << c.message;
    EXPECT_EQ(s.error().retry(), drovik_core::RetryDisposition::unknown) << c.message;
  }
  auto refused = detail::signal_or_error("AXValue", "SetCurrentValue",
                                         Read<bool>{CallStatus::invalid_argument, false, false}, d);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().platform_detail().value_or(""),
            "SetCurrentValue(AXValue) returned invalid_argument");
  EXPECT_EQ(dump(refused.error()), R"({"atspi_status":"invalid_argument","operation":"AXValue"})");
}

// An element whose action list cannot be read is still pressed, by its default action.
TEST(Mutation, AnUnreadableActionListStillPressesTheDefaultAction) {
  EXPECT_EQ(detail::action_index("AXPress", std::nullopt), std::optional<std::int32_t>(0));
  EXPECT_EQ(detail::action_index("AXOpen", std::nullopt), std::nullopt);
  const std::optional<std::vector<std::string>> none = std::vector<std::string>{};
  EXPECT_EQ(detail::action_index("AXPress", none), std::nullopt);
  const std::optional<std::vector<std::string>> listed =
      std::vector<std::string>{"menu", "activate"};
  EXPECT_EQ(detail::action_index("AXPress", listed), std::optional<std::int32_t>(1));
  EXPECT_EQ(detail::action_index("AXShowMenu", listed), std::optional<std::int32_t>(0));
}

TEST(ReadFailure, TheCodeFollowsTheCallsOutcome) {
  const auto gone = detail::read_failure("AXRole", CallStatus::invalid_element);
  EXPECT_EQ(gone.code(), ErrorCode::stale_ref);
  EXPECT_EQ(gone.message(), "Accessibility read failed for AXRole");
  EXPECT_EQ(gone.retry(), drovik_core::RetryDisposition::unsafe);
  EXPECT_EQ(gone.delivery(), DeliveryDisposition::not_delivered);
  const auto slow = detail::read_failure("AXRole", CallStatus::cannot_complete);
  EXPECT_EQ(slow.code(), ErrorCode::app_unresponsive);
  EXPECT_EQ(slow.retry(), drovik_core::RetryDisposition::safe);
  EXPECT_EQ(detail::read_failure("AXRole", CallStatus::disabled).code(), ErrorCode::perm_denied);
  EXPECT_EQ(detail::read_failure("AXRole", CallStatus::failure).code(), ErrorCode::action_failed);
}

TEST(Increment, TheDirectionComparesTheTextsExactly) {
  struct Case {
    std::string current, target;
    std::optional<std::string_view> direction;
  };
  const Case cases[] = {
      {"3", "5", "AXIncrement"},
      {"5", "3", "AXDecrement"},
      {"7", "7", std::nullopt},
      {"+7", "7", std::nullopt},
      {"2.5", "2.75", "AXIncrement"},
      // 30 digits, apart in the last one only: exact as integers.
      {"123456789012345678901234567890", "123456789012345678901234567891", "AXIncrement"},
      // Beyond 2^53 a fraction cannot be told apart.
      {"9007199254740994", "1.5", std::nullopt},
      {"abc", "1", std::nullopt},
      {"-", "1", std::nullopt},
      {"", "1", std::nullopt},
      {"inf", "1", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::increment_action(c.current, c.target), c.direction)
        << c.current << " -> " << c.target;
}

TEST(Increment, TheTwoErrorsSayWhetherTheValueMoved) {
  const auto timed_out = detail::increment_deadline_error(1, 1, 5);
  EXPECT_EQ(timed_out.code(), ErrorCode::timeout);
  EXPECT_EQ(timed_out.message(),
            "Chain deadline expired while stepping the value toward the target");
  EXPECT_EQ(timed_out.suggestion().value_or(""),
            "Re-read the element value before retrying; increase --timeout-ms for slow controls.");
  EXPECT_EQ(
      dump(timed_out),
      R"({"kind":"chain_deadline","value_before":1.0,"value_at_timeout":1.0,"target":5.0,"mutated":false})");
  EXPECT_EQ(timed_out.delivery(), DeliveryDisposition::not_delivered);
  const auto limited = detail::increment_step_limit_error(1, 3, 5);
  EXPECT_EQ(limited.code(), ErrorCode::action_failed);
  EXPECT_EQ(limited.suggestion().value_or(""),
            "Re-read the element value before retrying; the control may expose a step size too "
            "small for the requested target.");
  EXPECT_EQ(limited.delivery(), DeliveryDisposition::delivered_unverified);
  EXPECT_EQ(limited.retry(), drovik_core::RetryDisposition::unknown);
}

TEST(SelectName, ANameMatchesWholeAndIgnoringAsciiCaseOnAClickableElement) {
  const std::vector<std::string> click{"Click"};
  using Name = std::optional<std::optional<std::string>>;
  const Name save = std::optional<std::string>("Save");
  const Name nothing = std::optional<std::string>();
  struct Case {
    detail::Candidate candidate;
    std::string value;
    bool matches;
  };
  const Case cases[] = {
      {{click, save, nothing}, "save", true},
      {{click, save, nothing}, "Save ", false},
      {{click, save, nothing}, "Sav", false},
      {{click, nothing, save}, "SAVE", true},  // the description
      {{std::vector<std::string>{"Toggle"}, save, nothing}, "Save", false},
      {{click, std::optional<std::string>("\u00c9t\u00e9"), nothing}, "\u00e9t\u00e9", false},
  };
  for (const Case& c : cases) {
    auto m = detail::evidence_matches(c.candidate, c.value);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, c.matches) << c.value;
  }
  struct Incomplete {
    detail::Candidate candidate;
    std::string phase;
  };
  const Incomplete incomplete[] = {
      {{std::nullopt, save, nothing}, "actions_unknown"},
      {{click, std::nullopt, nothing}, "name_unknown"},
      // Both texts are known before either is compared.
      {{click, save, std::nullopt}, "description_unknown"},
  };
  for (const Incomplete& c : incomplete) {
    auto m = detail::evidence_matches(c.candidate, "Save");
    ASSERT_FALSE(m) << c.phase;
    EXPECT_EQ(m.error().code(), ErrorCode::app_unresponsive);
    EXPECT_EQ(m.error().message(), "Selection candidate evidence was incomplete");
    EXPECT_EQ(dump(m.error()),
              R"({"kind":"selection_evidence","phase":")" + c.phase + R"(","complete":false})");
    EXPECT_EQ(m.error().delivery(), DeliveryDisposition::not_delivered);
  }
}

TEST(Drag, TheTimingIsCheckedBeforeAnythingIsPosted) {
  using drovik_macos::input::plan_drag;
  const drovik_core::Point a{10, 10}, b{200, 120};
  auto longest = plan_drag({a, b, 60'000, 30'000}, deadline_ms(90'400));
  ASSERT_TRUE(longest) << longest.error().message();
  EXPECT_EQ(longest->steps, 3750u);
  EXPECT_EQ(longest->required_ms, 90'200u);
  struct Refused {
    drovik_core::DragRequest drag;
    std::string message;
  };
  const Refused refused[] = {
      {{a, b, 60'001, std::nullopt}, "Drag duration must not exceed 60000ms"},
      {{a, b, std::nullopt, 30'001}, "Drag drop delay must not exceed 30000ms"},
      {{{1e7, 0}, b}, "Mouse coordinates must be finite and within -1000000..=1000000"},
  };
  for (const Refused& r : refused) {
    auto p = plan_drag(r.drag, deadline_ms(100'000));
    ASSERT_FALSE(p) << r.message;
    EXPECT_EQ(p.error().code(), ErrorCode::invalid_args);
    EXPECT_EQ(p.error().message(), r.message);
  }
  // The defaults need a second: 300 + 200 + 500.
  auto short_deadline = plan_drag({a, b}, deadline_ms(700));
  ASSERT_FALSE(short_deadline);
  EXPECT_EQ(short_deadline.error().code(), ErrorCode::timeout);
  EXPECT_EQ(short_deadline.error().message(), "Drag cannot complete within the remaining deadline");
  EXPECT_EQ(short_deadline.error().suggestion().value_or(""),
            "The target application may be busy or unresponsive");
  EXPECT_EQ(short_deadline.error().delivery(), DeliveryDisposition::not_delivered);
  const auto& details = *short_deadline.error().details();
  EXPECT_EQ(details["physical_delivery_started"], false);
  EXPECT_EQ(details["required_ms"], 1000);
  EXPECT_LE(details["remaining_ms"].get<std::uint64_t>(), 700u);
}

TEST(Drag, ThePathAndTheHoverAreCutIntoSixteenMillisecondSteps) {
  using drovik_macos::input::plan_drag;
  const drovik_core::Point a{10, 10}, b{200, 120};
  auto defaults = plan_drag({a, b}, deadline_ms(5000));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->steps, 19u);  // ceil(300 / 16)
  EXPECT_DOUBLE_EQ(defaults->step_pause_ms, 300.0 / 19);
  EXPECT_EQ(defaults->hover_ms.size(), 32u);  // ceil(500 / 16)
  auto instant = plan_drag({a, b, 0, 40}, deadline_ms(5000));
  ASSERT_TRUE(instant);
  EXPECT_EQ(instant->steps, 1u);
  EXPECT_EQ(instant->step_pause_ms, 0);
  EXPECT_EQ(instant->hover_ms, (std::vector<std::uint64_t>{16, 16, 8}));
  auto no_hover = plan_drag({a, b, 16, 0}, deadline_ms(5000));
  ASSERT_TRUE(no_hover);
  EXPECT_EQ(no_hover->steps, 1u);
  EXPECT_TRUE(no_hover->hover_ms.empty());
}

TEST(Drag, AFailureAfterThePressTellsWhatWasDeliveredAndHowTheButtonWasReleased) {
  using drovik_macos::input::DragDeliveryState;
  const auto deadline = deadline_ms(0).timeout_error();
  const auto nothing = DragDeliveryState{0, false}.enrich_error(deadline);
  EXPECT_EQ(nothing.delivery(), DeliveryDisposition::not_delivered);
  EXPECT_EQ(dump(nothing), dump(deadline));
  const auto held = DragDeliveryState{7, true}.enrich_error(deadline);
  EXPECT_EQ(held.delivery(), DeliveryDisposition::delivered_unverified);
  const auto& d = *held.details();
  EXPECT_EQ(d["kind"], "deadline");  // the error's own details stay
  EXPECT_EQ(d["delivered_events"], 7);
  EXPECT_EQ(d["emergency_release_posted"], true);
  EXPECT_EQ(d["emergency_release_acknowledged"], false);
  EXPECT_EQ(held.suggestion().value_or(""),
            "Inspect the source and destination before retrying; the emergency release was "
            "posted without an OS acknowledgement");
  const auto released = DragDeliveryState{9, false}.enrich_error(deadline);
  EXPECT_FALSE(released.details()->contains("emergency_release_posted"));
  EXPECT_EQ(released.suggestion().value_or(""),
            "Inspect the source and destination before retrying; the normal release was posted "
            "without an OS acknowledgement");
  const auto uncertain = DragDeliveryState{2, true}.enrich_error(
      drovik_core::AdapterError(ErrorCode::internal, "x")
          .with_delivery(DeliveryDisposition::delivery_uncertain));
  EXPECT_EQ(uncertain.delivery(), DeliveryDisposition::delivery_uncertain);
}

// A key that went out while its process ended is never a success.
TEST(KeyDelivery, AProcessGoneAfterTheKeyIsNeverASuccess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto identity = drovik_macos::process::capture(child);
  ASSERT_TRUE(identity && *identity);
  const drovik_core::ProcessIdentity target{static_cast<drovik_core::ProcessId>(child),
                                            drovik_macos::process::token(**identity)};
  const auto step = drovik_core::ActionStep::succeeded("XTestKey")
                        .by(drovik_core::StepMechanism::physical_synthetic);
  auto alive = drovik_macos::actions::post_delivery_result(target, step);
  ASSERT_TRUE(alive) << alive.error().message();
  EXPECT_EQ(alive->action, "press_key");
  EXPECT_EQ(alive->disposition, drovik_core::DeliverySemantics::delivered_unverified);
  ASSERT_EQ(alive->steps.size(), 1u);
  EXPECT_EQ(alive->steps.front().verified, std::optional<bool>(false));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto gone = drovik_macos::actions::post_delivery_result(target, step);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Target process instance is no longer running");
  EXPECT_EQ(gone.error().delivery(), DeliveryDisposition::delivered_unverified);
}

TEST(Text, TooLittleTimeForTheChunksRefusesTheWholeText) {
  const std::string text(70, 'a');  // three chunks of 32 units at most
  auto refused = drovik_macos::input::preflight_text(text, deadline_ms(1100));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::timeout);
  EXPECT_EQ(refused.error().suggestion().value_or(""),
            "The target application may be busy or unresponsive");
  EXPECT_EQ(refused.error().delivery(), DeliveryDisposition::not_delivered);
  const auto& d = *refused.error().details();
  EXPECT_EQ(d["delivered_chunks"], 0);
  EXPECT_EQ(d["total_chunks"], 3);
  EXPECT_EQ(d["required_ms"], 1200);
  EXPECT_LE(d["remaining_ms"].get<std::uint64_t>(), 1100u);
  auto enough = drovik_macos::input::preflight_text(text, deadline_ms(1300));
  ASSERT_TRUE(enough);
  EXPECT_EQ(*enough, 3u);
  const auto standalone = drovik_macos::input::reject_standalone_key_state();
  EXPECT_EQ(standalone.suggestion().value_or(""),
            "Use the atomic 'press' command; spanning key holds require a daemon-owned session "
            "that can release keys after disconnect");
}

class ForeignElement final : public drovik_core::NativeElement {};

// Handles that carry no element of this platform are refused before the desktop is asked.
TEST(Handles, AForeignOrEmptyHandleIsNotAnElementOfThisPlatform) {
  drovik_macos::LinuxPlatform linux_platform(
      drovik_core::LeaseLocation{std::filesystem::temp_directory_path()});
  drovik_core::PlatformObject& platform = linux_platform;
  const ForeignElement foreign;
  const drovik_core::NativeElement empty;
  for (const auto* handle : {static_cast<const drovik_core::NativeElement*>(&foreign), &empty}) {
    auto state = platform.get_live_state(*handle, deadline_ms(1000));
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().code(), ErrorCode::invalid_args);
    EXPECT_EQ(state.error().message(),
              "Native handle does not contain a macOS accessibility element");
    EXPECT_EQ(dump(state.error()),
              std::string(R"({"kind":"invalid_native_handle","platform":"macos","empty":)") +
                  (handle == &empty ? "true" : "false") + "}");
  }
  drovik_core::ActionRequest click;
  click.action = drovik_core::Action::of(drovik_core::ActionKind::click);
  auto foreign_click = platform.execute_action(foreign, click, deadline_ms(1000));
  ASSERT_FALSE(foreign_click);
  EXPECT_EQ(foreign_click.error().code(), ErrorCode::invalid_args);
  // An empty handle is a global action, and only "press" is one.
  auto global = platform.execute_action(empty, click, deadline_ms(1000));
  ASSERT_FALSE(global);
  EXPECT_EQ(global.error().code(), ErrorCode::platform_not_supported);
  EXPECT_EQ(global.error().message(), "global element action is not supported on this platform");
}

// The operations Linux does not offer answer the not-supported error of the operation's own
// name, which the engine's fallbacks look for; what Linux lacks is the platform's detail.
TEST(Handles, TheOperationsThisPlatformDoesNotOfferNameThemselves) {
  vok_test::TempDir dir;
  drovik_macos::LinuxPlatform linux_platform(drovik_core::LeaseLocation{dir.path()});
  drovik_core::PlatformObject& platform = linux_platform;
  auto shell =
      platform.resolve_shell_surface(drovik_core::SnapshotSurface::taskbar, deadline_ms(1000));
  ASSERT_FALSE(shell);
  EXPECT_TRUE(drovik_core::errors::is_not_supported(shell.error(), "resolve_shell_surface"))
      << shell.error().message();
  auto lease = platform.acquire_interaction_lease(deadline_ms(1000));
  ASSERT_TRUE(lease) << lease.error().message();
  auto activated = platform.activate_renderer_accessibility(
      drovik_core::ProcessIdentity{static_cast<drovik_core::ProcessId>(::getpid()), "x"}, *lease);
  ASSERT_FALSE(activated);
  EXPECT_TRUE(
      drovik_core::errors::is_not_supported(activated.error(), "activate_renderer_accessibility"))
      << activated.error().message();
}

// Observing notifications with physical interaction needs the interaction lease: refused
// before the desktop is asked.
TEST(Handles, AHeadedNotificationListingWithoutALeaseIsRefused) {
  drovik_macos::LinuxPlatform linux_platform(
      drovik_core::LeaseLocation{std::filesystem::temp_directory_path()});
  drovik_core::PlatformObject& platform = linux_platform;
  auto r = platform.list_notifications({}, {true, true}, nullptr, 10, deadline_ms(1000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::internal);
  EXPECT_EQ(r.error().message(), "Headed notification observation requires an interaction lease");
}

}  // namespace actions_test
