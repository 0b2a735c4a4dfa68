// The guards of one job over the engine's recording fake desktop: in a chain of two native
// changes, the first reaches the platform while the job's authority holds; once the person
// takes the computer back (the epoch moves on) the next one answers the refusal and the
// platform is never asked. One row per checked operation, so every interface whose guard
// checks something is covered.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/guarded.hpp"
#include "drovik_core/cursor_overlay/overlay.hpp"
#include "drovik_core/session/interaction_lease.hpp"
#include "fake_desktop.hpp"

namespace {

using namespace vok_computer;
namespace dc = drovik_core;

// A job's authority as the worker builds it: the handle's permit, the caller waiting.
struct Job {
  std::shared_ptr<std::atomic<std::uint64_t>> epoch =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
  desktop::Authority authority{OperationPermit{epoch, std::make_shared<std::atomic<bool>>(true), 0},
                               live, std::nullopt};

  void take_back() { epoch->fetch_add(1); }
  // The caller stopped waiting for the request.
  void stop_waiting() { live->store(false); }
};

// The desktop a chain acts on: one application with a window and a button.
struct Scene {
  drovik_fake::FakeDesktop desk;
  int app = desk.add_app("Editor", 42, "tok-42");
  int window = desk.add_window(app, "w-1", "Untitled", dc::Rect{0, 0, 800, 600});
  int button = desk.add(desk.window_root(window), [] {
    drovik_fake::FakeElement save;
    save.role = "button";
    save.name = "Save";
    return save;
  }());
  dc::Deadline deadline = *dc::Deadline::detached_after(5000);
  std::optional<dc::InteractionLease> lease;
};

template <class T>
std::optional<dc::AdapterError> failure(const dc::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

dc::CursorOverlayControl present() {
  dc::CursorOverlayControl control;
  dc::CursorOverlayControl::Present shown;
  shown.session_id = "s";
  control.kind = shown;
  return control;
}

using Operation = std::function<std::optional<dc::AdapterError>(const dc::Platform&, Scene&)>;

struct Row {
  const char* interface;
  const char* recorded;  // the name the fake records the platform's call under
  Operation run;
};

TEST(GuardedChain, ATakeBackBetweenTwoChangesStopsTheChainBeforeTheNextOne) {
  const dc::KeyCombo key{"a", {}};
  const dc::AppInfo editor{"Editor", std::nullopt, std::string("tok-42"), 42, 0};
  const Row rows[] = {
      {"input", "mouse_event",
       [](const dc::Platform& p, Scene& s) {
         dc::MouseEvent move;
         move.kind.type = dc::MouseEventKind::Type::move;
         move.point = {5, 5};
         return failure(p.input.mouse_event(move, s.deadline));
       }},
      {"input", "key_event",
       [&](const dc::Platform& p, Scene&) { return failure(p.input.key_event(key, true)); }},
      {"input", "drag",
       [](const dc::Platform& p, Scene& s) {
         return failure(p.input.drag(dc::DragRequest{{1, 1}, {9, 9}}, s.deadline));
       }},
      {"input", "clear_clipboard",
       [](const dc::Platform& p, Scene& s) {
         return failure(p.input.clear_clipboard(s.deadline));
       }},
      {"input", "get_clipboard_content",
       [](const dc::Platform& p, Scene& s) {
         return failure(p.input.get_clipboard_content(dc::ClipboardKind::text, s.deadline));
       }},
      {"input", "set_clipboard_content",
       [](const dc::Platform& p, Scene& s) {
         return failure(p.input.set_clipboard_content({dc::ClipboardText{"x"}}, s.deadline));
       }},
      {"access", "update_cursor_overlay",
       [](const dc::Platform& p, Scene&) {
         return failure(p.access.update_cursor_overlay(present()));
       }},
      {"access", "activate_renderer_accessibility",
       [](const dc::Platform& p, Scene& s) {
         if (!s.lease) s.lease.emplace(*p.access.acquire_interaction_lease(s.deadline));
         return failure(
             p.access.activate_renderer_accessibility(dc::ProcessIdentity{42, "tok-42"}, *s.lease));
       }},
      {"access", "request_permissions",
       [](const dc::Platform& p, Scene& s) {
         return failure(p.access.request_permissions(s.deadline));
       }},
      {"processes", "launch_app",
       [](const dc::Platform& p, Scene& s) {
         return failure(p.processes.launch_app("Editor", dc::LaunchOptions{}, s.deadline));
       }},
      {"processes", "close_app",
       [&](const dc::Platform& p, Scene& s) {
         return failure(p.processes.close_app(editor, false, s.deadline));
       }},
      {"keys", "press_key_for_app",
       [&](const dc::Platform& p, Scene& s) {
         return failure(p.keys.press_key_for_app(editor, key, {}, s.deadline));
       }},
      {"windows", "focus_window",
       [](const dc::Platform& p, Scene& s) {
         return failure(p.windows.focus_window(s.desk.window(s.window).info, s.deadline));
       }},
      {"windows", "window_op",
       [](const dc::Platform& p, Scene& s) {
         return failure(p.windows.window_op(s.desk.window(s.window).info,
                                            dc::WindowOp{dc::WindowOp::Minimize{}}, s.deadline));
       }},
      {"notifications", "dismiss_notification",
       [](const dc::Platform& p, Scene& s) {
         return failure(p.notifications.dismiss_notification({}, s.deadline));
       }},
      {"notifications", "dismiss_all_notifications",
       [](const dc::Platform& p, Scene& s) {
         return failure(p.notifications.dismiss_all_notifications({}, {}, s.deadline));
       }},
      {"notifications", "notification_action",
       [](const dc::Platform& p, Scene& s) {
         return failure(p.notifications.notification_action({}, "open", s.deadline));
       }},
      {"actions", "execute_action",
       [](const dc::Platform& p, Scene& s) {
         dc::ActionRequest request;
         request.action = dc::Action::of(dc::ActionKind::click);
         return failure(p.actions.execute_action(*s.desk.handle(s.button), request, s.deadline));
       }},
      {"actions", "scroll_into_view",
       [](const dc::Platform& p, Scene& s) {
         return failure(p.actions.scroll_into_view(*s.desk.handle(s.button), s.deadline));
       }},
      {"actions", "scroll_into_view",  // a ref's scroll is the element's own
       [](const dc::Platform& p, Scene& s) {
         if (!s.lease) s.lease.emplace(*p.access.acquire_interaction_lease(s.deadline));
         return failure(
             p.actions.scroll_ref_into_view(dc::RefEntry{}, *s.desk.handle(s.button), *s.lease));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.interface) + " " + row.recorded);
    Scene scene;
    Job job;
    desktop::guard::Guarded guarded(scene.desk, job.authority);

    const auto first = row.run(guarded.platform(), scene);
    EXPECT_EQ(scene.desk.count(row.recorded), 1u);
    if (first) {
      EXPECT_NE(first->message(), "Computer authorization expired before native dispatch");
    }

    job.take_back();
    const auto second = row.run(guarded.platform(), scene);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code(), dc::ErrorCode::policy_denied);
    EXPECT_EQ(second->message(), "Computer authorization expired before native dispatch");
    EXPECT_EQ(second->delivery(), dc::DeliveryDisposition::not_delivered);
    EXPECT_EQ(scene.desk.count(row.recorded), 1u);  // the platform was not asked again
  }
}

}  // namespace

namespace {

// A desktop that offers the overlay child, system surfaces and sessions, recording each ask.
class OfferingDesktop : public drovik_fake::FakeDesktop {
 public:
  std::vector<std::string> asked;

  dc::Result<void> run_cursor_overlay_child() override {
    asked.emplace_back("run_cursor_overlay_child");
    return {};
  }
  dc::Result<dc::NativeHandle> open_system_surface(const dc::SystemSurfaceRequest&,
                                                   const dc::Deadline&) override {
    asked.emplace_back("open_system_surface");
    return std::unexpected(dc::AdapterError(dc::ErrorCode::action_failed, "opened"));
  }
  dc::Result<dc::PlatformSession> open_session(const dc::SessionRequest&) override {
    asked.emplace_back("open_session");
    return dc::PlatformSession{"session"};
  }
};

// The operations a platform may leave out: the guards answer five of them themselves, with the
// computer tool's answers, whatever the platform says and whether or not the authority holds.
// The overlay child's loop reaches the platform unchecked; a system surface and a session are
// never asked of it, whatever it offers: "not supported", a system surface only while the
// authority holds (the refusal once it is lost), a session even after.
TEST(GuardedChain, TheOperationsAPlatformMayLeaveOutHaveTheGuardsAnswers) {
  OfferingDesktop desk;
  Job job;
  desktop::guard::Guarded guarded(desk, job.authority);
  const dc::Platform& p = guarded.platform();
  const dc::Deadline deadline = *dc::Deadline::detached_after(5000);
  enum class Answer { platform, not_supported, refusal };
  struct Case {
    std::string_view name;
    std::function<std::optional<dc::AdapterError>()> run;
    Answer held;
    Answer lost;
  };
  const Case cases[] = {
      {"run_cursor_overlay_child", [&] { return failure(p.access.run_cursor_overlay_child()); },
       Answer::platform, Answer::platform},
      {"open_system_surface", [&] { return failure(p.windows.open_system_surface({}, deadline)); },
       Answer::not_supported, Answer::refusal},
      {"open_session", [&] { return failure(p.windows.open_session({})); }, Answer::not_supported,
       Answer::not_supported},
  };
  // Held, then lost as the request's caller stops waiting, then also taken back.
  for (const char* state : {"held", "caller gone", "taken back"}) {
    SCOPED_TRACE(state);
    const bool lost = std::string_view(state) != "held";
    if (std::string_view(state) == "caller gone") job.stop_waiting();
    if (std::string_view(state) == "taken back") job.take_back();
    EXPECT_TRUE(p.live.confirm_pointer_receiver({}));
    EXPECT_FALSE(p.input.physical_pointer_refusal({}));
    EXPECT_FALSE(p.access.unknown_accessibility_means_unsupported());
    EXPECT_FALSE(p.windows.subscribe_wait({}));
    EXPECT_TRUE(p.notifications.check_notification_support({}));
    for (const Case& c : cases) {
      desk.asked.clear();
      const auto e = c.run();
      switch (lost ? c.lost : c.held) {
        case Answer::platform:
          EXPECT_FALSE(e) << c.name << ": " << e->message();
          EXPECT_EQ(desk.asked, std::vector<std::string>{std::string(c.name)});
          break;
        case Answer::not_supported:
          ASSERT_TRUE(e) << c.name;
          EXPECT_EQ(e->code(), dc::ErrorCode::platform_not_supported) << c.name;
          EXPECT_EQ(e->message(), std::string(c.name) + " is not supported on this platform");
          EXPECT_EQ(desk.asked, std::vector<std::string>{}) << c.name;
          break;
        case Answer::refusal:
          ASSERT_TRUE(e) << c.name;
          EXPECT_EQ(e->code(), dc::ErrorCode::policy_denied) << c.name;
          EXPECT_EQ(e->message(), "Computer authorization expired before native dispatch");
          EXPECT_EQ(e->delivery(), dc::DeliveryDisposition::not_delivered) << c.name;
          EXPECT_EQ(desk.asked, std::vector<std::string>{}) << c.name;
          break;
      }
    }
  }
}

// A ref's scroll is one step of the action that holds the lease: it has the time left to the
// lease, not a fresh budget of its own.
TEST(GuardedChain, ARefsScrollRunsUnderTheLeasesDeadline) {
  Scene scene;
  Job job;
  desktop::guard::Guarded guarded(scene.desk, job.authority);
  const dc::Platform& p = guarded.platform();
  const dc::Deadline short_deadline = *dc::Deadline::detached_after(1500);
  auto lease = p.access.acquire_interaction_lease(short_deadline);
  ASSERT_TRUE(lease) << lease.error().message();
  ASSERT_TRUE(
      p.actions.scroll_ref_into_view(dc::RefEntry{}, *scene.desk.handle(scene.button), *lease));
  const auto& calls = scene.desk.calls();
  const auto scrolled =
      std::ranges::find_if(calls, [](const auto& c) { return c.op == "scroll_into_view"; });
  ASSERT_NE(scrolled, calls.end());
  EXPECT_EQ(scrolled->expires, lease->deadline().expires());
}

}  // namespace

namespace {

// The operations the engine composes from its own rule and a platform primitive: with the
// authority lost they answer the refusal before the rule is looked at, even for a request the
// rule refuses, and ask the platform nothing (not even the focus a window's key reads first).
TEST(GuardedChain, ComposedOperationsAnswerTheRefusalBeforeTheirRule) {
  const dc::AppInfo dock{"Dock", std::nullopt, std::string("tok-7"), 7, 0};
  const dc::KeyCombo quit{"q", {dc::Modifier::cmd}};
  using Composed =
      std::function<std::optional<dc::AdapterError>(const desktop::guard::Guarded&, Scene&)>;
  struct Case {
    const char* name;
    Composed run;
    bool rule_refuses;  // while the authority holds, the engine's rule answers
  };
  const Case cases[] = {
      {"close a protected app",
       [&](const desktop::guard::Guarded& g, Scene& s) {
         return failure(g.close_app(dock, false, s.deadline));
       },
       true},
      {"launch an invalid identifier",
       [](const desktop::guard::Guarded& g, Scene& s) {
         return failure(g.launch_app("a..b", dc::LaunchOptions{}, s.deadline));
       },
       true},
      {"move a window out of range",
       [](const desktop::guard::Guarded& g, Scene& s) {
         return failure(g.window_op(s.desk.window(s.window).info,
                                    dc::WindowOp{dc::WindowOp::Move{1e9, 0}}, s.deadline));
       },
       true},
      {"press a blocked key for an app",
       [&](const desktop::guard::Guarded& g, Scene& s) {
         return failure(g.press_key_for_app(dock, quit, {}, s.deadline));
       },
       true},
      {"press a key for a window",
       [](const desktop::guard::Guarded& g, Scene& s) {
         return failure(
             g.press_key_for_window(s.desk.window(s.window).info, {"a", {}}, {}, s.deadline));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    Job job;
    desktop::guard::Guarded guarded(scene.desk, job.authority);
    if (c.rule_refuses) {
      const auto ruled = c.run(guarded, scene);
      ASSERT_TRUE(ruled);
      EXPECT_NE(ruled->message(), "Computer authorization expired before native dispatch");
    }

    job.take_back();
    const std::size_t asked = scene.desk.calls().size();
    const auto refused = c.run(guarded, scene);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), dc::ErrorCode::policy_denied);
    EXPECT_EQ(refused->message(), "Computer authorization expired before native dispatch");
    EXPECT_EQ(refused->delivery(), dc::DeliveryDisposition::not_delivered);
    EXPECT_EQ(scene.desk.calls().size(), asked);  // the platform was asked nothing
  }
}

}  // namespace
