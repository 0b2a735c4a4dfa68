// The desktop's account feature (account/account.hpp).
#include "vok_desktop/account/account.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "vok_cloud/cloud.hpp"
#include "vok_core/json/value.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/setup.hpp"
#include "vok_interact/capabilities/capabilities.hpp"
#include "vok_mobile/phone_code.hpp"
#include "vok_mobile/presence.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_desktop::account {

namespace {

using vok_account::AccountError;
using vok_core::json::Value;
using vok_os::sync::CancelToken;

// Runs the window's account handlers: browser sign-in, cancel, sign-out, the phone QR code and the
// account view. A sign-in handler opens the browser, puts a task in the shared slot and returns at
// once; a detached thread finishes the sign-in and reports through the "reduzuv:account" event.
// Getting the cloud key is a second background step with its own "reduzuv:cloud" event. The
// handlers and the sign-in threads hold one shared state, so it lives as long as the longest of
// them. The mobile presence is optional and follows the account's sign-in state.
constexpr std::string_view kNoBrowser = "VOK could not open your browser";

// The account view: signed in or out, the profile while signed in, whether a browser sign-in
// waits, whether the account is coming soon, and what mobile continuity could not do (null
// when nothing).
struct View {
  // Either "signed_in" or "signed_out", chosen in view() by whether the status holds a profile.
  std::string state;
  std::optional<vok_account::Profile> profile{};
  bool waiting = false;
  bool soon = false;
  std::optional<std::string> mobile_error{};
};
// These field names are what the page receives, so renaming one here changes the page's contract;
// the C++ member names are free to differ, as `mobile_error` does.
constexpr auto kView = vok_host::answers::record<View>(
    vok_core::json::field("state", &View::state),
    vok_core::json::field("profile", &View::profile).optional(),
    vok_core::json::field("waiting", &View::waiting), vok_core::json::field("soon", &View::soon),
    vok_core::json::field("mobileError", &View::mobile_error));
// Gives the "profile" member a named page type in the declared shape; the name must match the
// field name in the record above.
constexpr auto kViewPageTypes = std::to_array<vok_host::answers::PageType>({
    {.member = "profile", .type = "AccountProfile"},
});

// A background sign-in completion: cancelled to abort it; done once it has ended.
struct Task {
  // The slot cancels through this token while the sign-in thread reads it, so both hold the task
  // by shared pointer.
  CancelToken stop;
  std::atomic<bool> done{false};
};

// The pending sign-in slot shared by the handlers.
struct Pending {
  std::mutex lock;
  std::shared_ptr<Task> task;

  // The slot keeps its task after the sign-in has ended, so a task being present is not enough: it
  // must also not be done. An empty slot counts as not waiting.
  bool waiting() {
    std::lock_guard hold(lock);
    return task && !task->done.load();
  }
  // Puts `next` in (none: empties the slot) and aborts what was there.
  void replace(std::shared_ptr<Task> next) {
    // The old task leaves the lock's scope before it is cancelled, so the lock covers only the
    // swap and nothing that the cancel sets off runs while it is held.
    std::shared_ptr<Task> previous;
    {
      std::lock_guard hold(lock);
      previous = std::exchange(task, std::move(next));
    }
    if (previous) previous->stop.cancel();
  }
};

// True only for a real JSON `true` under `key`. Parameters that are no object, a missing key and
// other types, such as the text "true", all read as false instead of failing the call.
bool flag(const Value& params, std::string_view key) {
  if (!params.is_object()) return false;
  const auto it = params.find(key);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

vok_host::HostError failure(std::string text) {
  return vok_host::HostError(std::move(text));
}

// Runs `f` on a detached thread of its own named `name`.
template <class F>
void detached(std::string name, F&& f) {
  // Nobody can join this thread, so `f` must own all it uses. The callers capture shared pointers,
  // weak pointers or copies for that reason, never references to their own locals.
  vok_os::sync::spawn_named(std::move(name), std::forward<F>(f)).detach();
}

// What the handlers and background threads share. `cloud` must be set, since it is used without a
// check, while `presence` may be null and is tested before each use.
struct Shared {
  explicit Shared(vok_account::Account a) : account(std::move(a)) {}
  vok_account::Account account;
  std::shared_ptr<CloudKeys> cloud;
  std::shared_ptr<vok_mobile::Presence> presence;
  Browser browser;
  std::chrono::nanoseconds limit{};
  Pending pending{};

  // The caller passes `waiting` because it often knows better than the slot: a finished sign-in
  // reports false and one just started reports true.
  Value current(bool waiting) const { return view(account.status(), waiting, presence.get()); }
  // Brings the presence in line with the given sign-in state; does nothing without a presence.
  void keep_presence(bool signed_in) const {
    if (!presence) return;
    if (signed_in) {
      presence->maintain();
    } else {
      presence->disconnect();
    }
  }
};

// The completion of one browser sign-in, then its report (none when it was aborted). The
// cloud key is asked for only once the page has heard of the sign-in, so that the cloud's
// report ("reduzuv:cloud", from a thread of its own) always follows the account's.
void complete(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Task>& task,
              vok_account::SigningIn signing_in, vok_host::Emitter emitter) {
  // Blocks this thread until the sign-in ends, which is why it runs away from the handler. It is
  // given both the time limit and the task's stop token.
  auto profile = std::move(signing_in).finish(shared->limit, task->stop);
  // Set before the cancel check, so that the slot stops counting this task as waiting on both
  // paths.
  task->done = true;
  if (task->stop.cancelled()) return;  // aborted: a newer sign-in or a cancel speaks
  if (profile && shared->presence) shared->presence->maintain();
  // A failed sign-in sends the same view with its message under "error"; a successful one sends
  // null there, so the page can tell the two apart by that member.
  Value event = shared->current(false);
  event["error"] = profile ? Value(nullptr) : Value(profile.error().message());
  emitter.emit("reduzuv:account", std::move(event));
  if (profile) connect(shared->cloud, std::move(emitter));
}

// Adapts the cloud's key calls to the CloudKeys interface and turns its errors into account
// errors. The "not signed in" kind must survive this step, because the free connect() below
// forgets the key on that kind and reports every other one.
class CloudService final : public CloudKeys {
 public:
  explicit CloudService(std::shared_ptr<vok_cloud::Cloud> cloud) : cloud_(std::move(cloud)) {}
  vok_core::Expected<void, AccountError> connect(const CancelToken& cancel) override {
    auto connected = cloud_->keys().connect(cancel);
    if (connected) return {};
    // Nobody signed in, or the service ended the sign-in while the key was asked for: told by
    // the account's answer to the token request, not by its status, which still shows a
    // profile whose saved record has gone from the keychain.
    if (connected.error().is_not_signed_in()) return std::unexpected(AccountError::not_signed_in());
    return std::unexpected(AccountError::service(connected.error().message()));
  }
  void disconnect(const CancelToken& cancel) override { cloud_->keys().disconnect(cancel); }
  void forget() override { cloud_->keys().forget(); }

 private:
  std::shared_ptr<vok_cloud::Cloud> cloud_;
};

}  // namespace

std::shared_ptr<CloudKeys> cloud_keys(std::shared_ptr<vok_cloud::Cloud> cloud) {
  return std::make_shared<CloudService>(std::move(cloud));
}

std::span<const vok_host::HandlerDeclaration> declared() {
  constexpr auto kViewShape = vok_host::answers::typed_shape<kView, kViewPageTypes>;
  using H = vok_host::HandlerDeclaration;
  using Place = H::Place;
  // Each name here has a handler of the same name registered in handlers(), and the two lists must
  // be changed together. The table is static because the returned span points into it.
  static constexpr auto kDeclared = std::to_array<H>({
      H::record("reduzuv.account", Place::window, kViewShape),
      H::record("reduzuv.account_sign_in", Place::window, kViewShape),
      H::record("reduzuv.account_cancel", Place::window, kViewShape),
      H::page("reduzuv.phone_qr", Place::window, "PhoneQr | null"),
      H::record("reduzuv.manage_account", Place::window,
                vok_host::answers::shape<vok_host::answers::kDone>),
      H::record("reduzuv.account_sign_out", Place::window, kViewShape),
  });
  return kDeclared;
}

// Defines the "PhoneQr" type that the declaration of "reduzuv.phone_qr" refers to by name.
std::span<const vok_host::rows::PageRecord> page_records() {
  static constexpr auto kRecords = std::to_array<vok_host::rows::PageRecord>({
      {"PhoneQr", vok_host::answers::record_shape<vok_mobile::records::kPhoneCode>},
  });
  return kRecords;
}

vok_account::Account account(std::shared_ptr<vok_connect::secrets::Secrets> secrets,
                             std::optional<std::string> computer_name,
                             const vok_os::env::Vars& env) {
  auto made =
      vok_account::Account::make(vok_account::Service::vok("vok-desktop", env), std::move(secrets));
  // Without a given name the account keeps whatever name it was made with.
  if (computer_name) made.set_computer_name(std::move(computer_name));
  return made;
}

// Builds the page's answer from a status alone. A null `presence` gives no mobile error, the same
// as a presence that has none.
Value view(const vok_account::Status& status, bool waiting, const vok_mobile::Presence* presence) {
  return vok_host::answers::of(kView,
                               View{.state = status.profile ? "signed_in" : "signed_out",
                                    .profile = status.profile,
                                    .waiting = waiting,
                                    .soon = false,
                                    .mobile_error = presence ? presence->error() : std::nullopt});
}

// Returns at once; the outcome arrives later as a "reduzuv:cloud" event. The thread owns the key
// object and the emitter, so the handler that started it may have ended by then.
void connect(std::shared_ptr<CloudKeys> cloud, vok_host::Emitter emitter) {
  detached("vok-cloud-key", [cloud = std::move(cloud), emitter = std::move(emitter)] {
    auto connected = cloud->connect(CancelToken::never());
    Value error = nullptr;
    // Being signed out is not shown as an error: the key is forgotten and the event carries null,
    // as it does after success. Any other failure is printed and its text sent to the page.
    if (!connected && connected.error().kind() == AccountError::Kind::not_signed_in) {
      cloud->forget();
    } else if (!connected) {
      const std::string text = connected.error().message();
      fmt::print(stderr, "vok-desktop: VOK models: {}\n", text);
      error = text;
    }
    emitter.emit("reduzuv:cloud", Value{{"error", error}});
  });
}

// Moves the parts into the shared state and registers the handlers. When no browser opener is
// given, the system's own is used; `cloud` has no such default.
void handlers(FeatureSink& sink, Parts parts) {
  if (!parts.browser) parts.browser = &vok_interact::capabilities::open_in_browser;
  auto shared = std::make_shared<Shared>(std::move(parts.account));
  shared->cloud = std::move(parts.cloud);
  shared->presence = std::move(parts.presence);
  shared->browser = std::move(parts.browser);
  shared->limit = parts.sign_in_limit;
  if (shared->presence) {
    // The presence follows the account, whichever way it changed. Held weakly: the callback
    // list lives in the account, which the shared state holds.
    std::weak_ptr<Shared> weak = shared;
    shared->account.on_change([weak](const vok_account::Status& status) {
      // Read out now, because the status is only a reference and the thread below may run after
      // this callback has returned.
      const bool signed_in = status.signed_in();
      // The presence is changed on another thread, so the account's change callback does not wait
      // for it. If the shared state has gone by then, the weak pointer yields nothing and the
      // thread just ends.
      detached("vok-account-chg", [weak, signed_in] {
        if (auto s = weak.lock()) s->keep_presence(signed_in);
      });
    });
  }

  using Ctx = vok_host::WindowHandlerCtx;
  using R = vok_host::Result<Value>;
  sink.window_handler(
          "reduzuv.account",
          [shared](const Ctx& ctx, Value params, const CancelToken& cancel) -> R {
            // With "check" the account is refreshed first; without it the answer comes from the
            // status already held.
            if (flag(params, "check")) {
              auto refreshed = shared->account.refresh(cancel);
              if (!refreshed) {
                const auto kind = refreshed.error().kind();
                // Only these kinds are printed. No refresh error fails the call: the status after
                // the refresh decides what happens next, so an account still signed in after a
                // failed refresh asks for its key all the same.
                if (kind == AccountError::Kind::cancelled || kind == AccountError::Kind::service ||
                    kind == AccountError::Kind::secrets)
                  fmt::print(stderr, "vok-desktop: account: {}\n", refreshed.error().message());
              }
              if (shared->account.status().signed_in()) {
                connect(shared->cloud, ctx.feed);
                if (shared->presence) shared->presence->maintain();
              } else {
                // Signed out: the key and the phone link must not outlive the account, so both are
                // dropped here.
                shared->cloud->forget();
                if (shared->presence) shared->presence->disconnect();
              }
            }
            if (flag(params, "mobile") && shared->presence) {
              // Its failure stays with the presence, which the view shows.
              (void)shared->presence->connect();
            }
            return shared->current(shared->pending.waiting());
          })
      .window_handler(
          "reduzuv.account_sign_in",
          [shared](const Ctx& ctx, Value, const CancelToken& cancel) -> R {
            // Nothing is put in the slot until the browser has opened. If either step before that
            // fails, an earlier sign-in that still waits is left running.
            auto signing_in = shared->account.sign_in(cancel);
            if (!signing_in) return std::unexpected(failure(signing_in.error().message()));
            if (!shared->browser(signing_in->url()))
              return std::unexpected(failure(std::string(kNoBrowser)));  // its listener closes
            auto task = std::make_shared<Task>();
            // The lambda's captures are const, so the sign-in is held through a pointer, which
            // lets the thread move it out.
            auto owned = std::make_shared<vok_account::SigningIn>(std::move(*signing_in));
            // Replacing the slot aborts an earlier sign-in, so at most one is waited for. This
            // comes before the thread starts, so that a cancel from then on finds this task.
            shared->pending.replace(task);
            detached("vok-sign-in", [shared, task, owned, emitter = ctx.feed] {
              complete(shared, task, std::move(*owned), emitter);
            });
            // Answers true without asking the slot, since this sign-in has just begun; its end is
            // told by the "reduzuv:account" event.
            return shared->current(true);
          })
      .window_handler("reduzuv.account_cancel",
                      [shared](const Ctx&, Value, const CancelToken&) -> R {
                        // Emptying the slot cancels the task. Its thread then ends without an
                        // event, so this answer is what tells the page that nothing waits.
                        shared->pending.replace(nullptr);
                        return shared->current(false);
                      })
      .window_handler("reduzuv.phone_qr",
                      [shared](const Ctx&, Value, const CancelToken&) -> R {
                        // Null, not an error, when there is no presence, which is why the declared
                        // type is "PhoneQr | null".
                        if (!shared->presence) return Value(nullptr);
                        auto qr = shared->presence->phone_qr();
                        if (!qr) return std::unexpected(failure(qr.error().message()));
                        return std::move(*qr);
                      })
      .window_handler("reduzuv.manage_account",
                      [shared](const Ctx&, Value, const CancelToken&) -> R {
                        if (!shared->browser(shared->account.service().account_url + "/account"))
                          return std::unexpected(failure(std::string(kNoBrowser)));
                        return vok_host::answers::done();
                      })
      .window_handler("reduzuv.account_sign_out",
                      [shared](const Ctx& ctx, Value, const CancelToken& cancel) -> R {
                        // The presence and the cloud key are let go before the account itself
                        // signs out. If the sign-out then fails, the call returns its error and no
                        // cloud event is sent.
                        if (shared->presence) shared->presence->disconnect();
                        shared->cloud->disconnect(cancel);
                        if (auto out = shared->account.sign_out(cancel); !out)
                          return std::unexpected(failure(out.error().message()));
                        // Clears a cloud error the page may still show from an earlier connect.
                        ctx.feed.emit("reduzuv:cloud", Value{{"error", nullptr}});
                        return shared->current(false);
                      });
}

}  // namespace vok_desktop::account
