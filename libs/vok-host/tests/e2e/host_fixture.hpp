// An in-process host on a real store with the scripted mock model, and subscribers that read
// its feed on threads of their own.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "../../../vok-sdk/tests/sdk_fixtures.hpp"
#include "../../src/conversations.hpp"
#include "../../src/notify/notices.hpp"
#include "../../src/resource/family.hpp"
#include "../../src/window_views.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/events.hpp"
#include "vok_host/host.hpp"
#include "vok_host/open.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_server/feed_subscription.hpp"
#include "vok_server/served_host.hpp"
#include "vok_turn/approval/channel.hpp"

namespace vok_host::testing {

using vok_sdk::testing::call;
using vok_sdk::testing::step;
using Json = nlohmann::ordered_json;

// The component's tests reach the host's registry of open conversations, for what no method
// shows yet (the building blocks of the methods still to come, the registry's own state).
struct HostAccess {
  static Conversations& of(Host& host) { return *host.conversations_; }
};
inline Conversations& registry(Host& host) {
  return HostAccess::of(host);
}
// What a handler reaches, over the host's registry.
inline Context context(Host& host) {
  return Context(registry(host));
}
// The resources the operation kinds work on.
inline ResourceFamily& resources(Host& host) {
  return context(host).resources();
}

// Reads the feed on its own thread and keeps what it sees.
class Subscriber {
 public:
  explicit Subscriber(vok_server::HostFeed& host) : sub_(host.subscribe()) {
    thread_ = std::jthread([this] {
      while (true) {
        auto next = sub_->next(stop_, vok_os::sync::Clock::now() + std::chrono::hours(1));
        std::lock_guard lock(mutex_);
        if (next.kind == vok_server::FeedNext::Kind::event) {
          events_.push_back(*next.event);
        } else if (next.kind == vok_server::FeedNext::Kind::lagged) {
          lagged_ += next.skipped;
        } else {
          return;
        }
        changed_.notify_all();
      }
    });
  }
  ~Subscriber() {
    stop_.cancel();
    thread_.join();
  }

  // Waits until `done` holds for what was seen (at most a minute); the events then.
  std::vector<Json> wait(const std::function<bool(const std::vector<Json>&)>& done) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return done(events_); });
    return events_;
  }
  std::vector<Json> wait_for_kind(std::string_view kind, std::size_t n = 1) {
    return wait([&](const std::vector<Json>& seen) { return count(seen, kind) >= n; });
  }
  std::uint64_t lagged() const {
    std::lock_guard lock(mutex_);
    return lagged_;
  }

  static std::size_t count(const std::vector<Json>& seen, std::string_view kind) {
    return static_cast<std::size_t>(
        std::ranges::count_if(seen, [&](const Json& e) { return e.value("kind", "") == kind; }));
  }

 private:
  std::unique_ptr<vok_server::FeedSubscription> sub_;
  vok_os::sync::CancelToken stop_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
  std::uint64_t lagged_ = 0;
  std::jthread thread_;
};

// The owner through the client server: who the tests call as unless they say otherwise. It
// sets no mark only the window's own page may set.
inline const vok_server::HostCaller kOwner{.via = vok_server::HostCaller::Via::server,
                                           .scope = vok_server::CallerScope::owner,
                                           .owner = "web:owner",
                                           .device = "local",
                                           .origin = {}};
// The window's own page.
inline const vok_server::HostCaller kWindow = vok_server::HostCaller::window_page("main");

// One method through Host::call, as `caller`, with no cancellation.
inline Result<Value> call_host(Host& host, std::string_view method, Json params = Json::object(),
                               const vok_server::HostCaller& caller = kOwner) {
  return host.call(caller, method, std::move(params), vok_os::sync::CancelToken::never());
}

// A method's answer as text, or its error chain.
inline std::string answer_of(Host& host, std::string_view method, Json params = Json::object(),
                             const vok_server::HostCaller& caller = kOwner) {
  auto r = call_host(host, method, std::move(params), caller);
  return r ? r->dump() : r.error().chain();
}

// The capability of `id` as "capabilities" lists it, or null.
inline Json capability(Host& host, std::string_view id) {
  for (const auto& c : Json::parse(answer_of(host, "capabilities")))
    if (c.value("id", "") == id) return c;
  return nullptr;
}

// The session of the window's conversation, as "summary" gives it.
inline std::string shown_session(Host& host) {
  auto summary = call_host(host, "summary");
  if (!summary) return "(summary failed: " + summary.error().chain() + ")";
  return (*summary)["session"].value("id", "(no session id)");
}

// The last event of `kind` in `events`, or null.
inline Json last_of(const std::vector<Json>& events, std::string_view kind) {
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (it->value("kind", "") == kind) return *it;
  return Json();
}

// The members of an event in order.
inline std::vector<std::string> keys_of(const Json& event) {
  std::vector<std::string> out;
  for (const auto& [key, _] : event.items()) out.push_back(key);
  return out;
}

// The members the feed event of `kind` is declared with: "kind", its own, then "seq".
inline std::vector<std::string> declared_members(std::string_view kind) {
  std::vector<std::string> out{"kind"};
  for (const auto& k : events::kinds())
    if (k.kind == kind) out.insert(out.end(), k.members.begin(), k.members.end());
  out.push_back("seq");
  return out;
}

// The kinds of `events`, leaving out "working".
inline std::vector<std::string> kinds(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.value("kind", "") != "working") out.push_back(e.value("kind", ""));
  return out;
}

// Keeps every thread that reaches `hold` there until `release`, counting them; held by the
// threads it keeps (a shared pointer), so it outlives whatever they still hold.
class ThreadGate {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    ++reached_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  // Waits until `n` threads have reached the gate.
  void wait_reached(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return reached_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int reached_ = 0;
  bool released_ = false;
};

// A store root, the scripted model and the host over the window's conversation.
class HostFixture {
 public:
  explicit HostFixture(
      std::initializer_list<std::string> steps, HostSetup setup = {},
      std::function<void(vok_interact::interaction::App&, const std::filesystem::path&)> adjust =
          {},
      bool manual = true,
      std::function<void(vok_interact::interaction::Interaction&)> before_open = {}) {
    const auto script_file = root.path() / "script.json";
    std::ofstream(script_file) << vok_sdk::testing::script(steps);
    clean.mock_script(script_file);
    vok_interact::interaction::App app("VOK");
    app.builder = vok_sdk::Vok::builder().store_root(root.path()).critic(false);
    if (adjust) adjust(app, root.path());
    auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
    auto opened = vok_interact::interaction::App::open(std::move(app), {}, approver);
    if (!opened) throw std::runtime_error(opened.error().chain());
    auto& ix = opened->interaction;
    // The person chose the mode: auto for a test of changes made unasked, else auto and then
    // manual again (a conversation whose mode was never chosen is manual already).
    (void)ix.conversation().set_execution_mode(ix.session().record.execution_mode_revision,
                                               vok_core::ExecutionMode::Auto);
    if (manual)
      (void)ix.conversation().set_execution_mode(ix.session().record.execution_mode_revision,
                                                 vok_core::ExecutionMode::Manual);
    if (before_open) before_open(ix);
    host = open_host(std::move(opened->interaction), std::move(rx), std::move(setup));
    served = host->served();
  }

  vok_sdk::testing::CleanEnv clean;
  vok_test::TempDir root;
  std::shared_ptr<Host> host;
  vok_server::ServedHost served;  // the host's ports, as the client server holds them

  Conversations& conv() { return registry(*host); }
  // What a handler reaches.
  Context x() { return context(*host); }
  ResourceFamily& resources() { return testing::resources(*host); }
  Notices& notices() { return context(*host).notices(); }
  Views& views() { return context(*host).views(); }
  // The person chooses `folder` for the window's project.
  void choose_folder(const std::filesystem::path& folder) {
    const auto project = context(*host).picture().project();
    ASSERT_TRUE(project);
    ASSERT_TRUE(vok_runtime::workspace::set_workspace(*context(*host).engine->store(),
                                                      project->id.str(), folder));
  }
};

}  // namespace vok_host::testing
