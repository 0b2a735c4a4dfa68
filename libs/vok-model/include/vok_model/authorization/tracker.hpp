// The subscription sign-in tracker: the one record of the attempts to sign the person's claude
// or codex program in with its vendor's own login command. An attempt belongs to the client
// that started it (route, external client and listener ids, compared as opaque texts) and
// runs one login driver on a thread of its own (login_driver.cpp); the tracker reaches the
// driver only through the attempt's one-shot code and cancel channels, the driver reaches
// the attempt only by its id under the state lock.
//
//   auto tracker = global_claude_authorization();
//   auto view = tracker.begin_for("route", "phone", "listener-1", Cli::Claude, "req-1");
//   // view->authorization_url: the link the person opens; the code the page shows is pasted:
//   tracker.submit("route", "phone", "listener-1", view->id, "code-from-the-page");
//
// Invariants: at most one attempt is active (runs a program); only its release clears the
// slot, and an attempt whose program may still run (cleanup failed) keeps it for good, so no
// second sign-in starts beside it. A terminal state is never replaced. At most 32 attempts
// are kept; a finished one stays answerable until the later of its expiry and 60 seconds
// after it ended. The state lock is held only for table work and channel sends, never across
// a wait or a child process; the begin and probe locks are taken before it, never inside.
// Waiters register on an attempt's notifier before they look at it, so no change between
// the look and the wait is lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "vok_core/result.hpp"
#include "vok_model/authorization/sign_in_outputs.hpp"
#include "vok_model/cli/cli.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_os/sync/oneshot.hpp"
#include "vok_os/sync/watch.hpp"

namespace vok_model::authorization {

// What the person sees of an attempt, in this order.
enum class AttemptPhase : std::uint8_t {
  WaitingForCode,
  WaitingForBrowser,
  Verifying,
  Ready,
  Failed,
  Cancelled,
  Expired,
};

struct AttemptView {
  std::string id;
  std::string connection;  // "claude" or "codex"
  std::string display;
  std::optional<std::string> authorization_url;  // the sign-in link or the device page
  std::optional<std::string> user_code;          // the device code
  std::uint64_t expires_at = 0;                  // Unix seconds
  AttemptPhase phase = AttemptPhase::WaitingForCode;
  friend bool operator==(const AttemptView&, const AttemptView&) = default;
};

class AuthorizationError {
 public:
  enum class Kind : std::uint8_t {
    InvalidRequest,
    InvalidCode,
    Missing,
    InProgress,
    CodeUsed,
    AlreadyConnected,
    Unavailable,
    Capacity,
    Failed,
  };
  AuthorizationError(Kind kind, std::uint64_t retry_after = 0)  // NOLINT: implicit
      : kind_(kind), retry_after_(retry_after) {}
  Kind kind() const { return kind_; }
  // Whole seconds before a new start may be tried (Capacity only, at least 1).
  std::uint64_t retry_after() const { return retry_after_; }
  // The client server's code, HTTP status line and message of the kind.
  std::string_view code() const;
  std::string_view status() const;
  std::string_view message() const;
  friend bool operator==(const AuthorizationError&, const AuthorizationError&) = default;

 private:
  Kind kind_;
  std::uint64_t retry_after_;
};

template <class T>
using AuthResult = vok_core::Expected<T, AuthorizationError>;

// Whether a program is signed in with the subscription, as a paired client lists it.
enum class ConnectionStatus : std::uint8_t {
  Ready = 0,
  NeedsAuthorization = 1,
  Authorizing = 2,
  Unavailable = 3,
};

// What the tracker knows of an attempt.
enum class AttemptState : std::uint8_t {
  Starting,
  AwaitingCode,
  AwaitingBrowser,
  Verifying,
  Connected,
  Failed,
  Cancelled,
  Expired,
};
bool terminal(AttemptState state);

// What is known of stopping an attempt's program.
enum class Cleanup : std::uint8_t { pending = 0, released = 1, failed = 2 };

// The fixed limits; tests shorten them.
struct Limits {
  std::chrono::milliseconds lifetime{std::chrono::seconds(600)};
  std::chrono::milliseconds retention{std::chrono::seconds(60)};
  std::chrono::milliseconds visible_wait{std::chrono::seconds(16)};
  std::chrono::milliseconds release_wait{std::chrono::seconds(5)};
  std::chrono::milliseconds status_fresh{std::chrono::seconds(5)};
  // The login driver's: the link or prompt must be shown this soon after the start.
  std::chrono::milliseconds link_wait{std::chrono::seconds(15)};
  std::chrono::milliseconds tick{25};
  std::size_t kept = 32;
};

struct Unit {};

struct Attempt {
  std::string id;
  std::string route_id;
  std::string external_client_id;
  std::string listener_id;
  std::string request_id;
  cli::Cli cli = cli::Cli::Claude;
  AttemptState state = AttemptState::Starting;
  std::optional<std::string> url;   // AwaitingCode, AwaitingBrowser
  std::optional<std::string> code;  // AwaitingBrowser
  std::optional<vok_os::sync::OneShot<std::string>::Sender> code_sender;
  std::optional<vok_os::sync::OneShot<Unit>::Sender> cancel_sender;
  vok_os::sync::Deadline expires_at;
  std::uint64_t expires_at_unix = 0;
  std::optional<vok_os::sync::Deadline> terminal_at;
  // Bumped to wake every waiter; a receiver made before a look sees every later change.
  std::shared_ptr<vok_os::sync::Watch<std::uint64_t>::Sender> changed;
  std::optional<vok_os::sync::Watch<std::uint64_t>::Receiver> watcher;  // copied by waiters
  std::uint64_t version = 0;
  bool code_submitted = false;
  Cleanup cleanup = Cleanup::pending;
};

struct CachedStatus {
  vok_os::sync::Deadline at;
  SignInStatus status = SignInStatus::Undetermined;
};

struct State {
  std::optional<std::string> active;
  std::map<std::string, Attempt, std::less<>> attempts;
  std::map<cli::Cli, CachedStatus> statuses;
  // A status or sign-out program that could not be stopped: no sign-in starts any more.
  bool cleanup_failed = false;
};

class ClaudeAuthorization {
 public:
  // The program's status check, replaceable for tests; `stopped` false when its program
  // could not be stopped and reaped.
  using StatusCheck = std::function<StatusOutcome(cli::Cli)>;
  using Clock = std::function<vok_os::sync::Deadline()>;
  using WallClock = std::function<std::uint64_t()>;  // Unix seconds
  struct Options {
    Limits limits{};
    Clock now{};           // the monotonic clock when unset
    WallClock wall{};      // the system clock when unset
    StatusCheck status{};  // checked_status when unset
  };

  // An empty tracker.
  static ClaudeAuthorization make(Options options);
  static ClaudeAuthorization make() { return make(Options{}); }

  // Starts or joins a sign-in attempt and answers its first view (waiting for the program's
  // link or prompt at most `visible_wait` at a time).
  AuthResult<AttemptView> begin_for(std::string_view route_id, std::string_view external_client_id,
                                    std::string_view listener_id, cli::Cli cli,
                                    std::string_view request_id) const;
  // The attempt's view once it has one.
  AuthResult<AttemptView> wait_until_visible(std::string_view route_id,
                                             std::string_view external_client_id,
                                             std::string_view listener_id,
                                             std::string_view attempt_id) const;
  // Hands a pasted code to a claude attempt waiting for one.
  AuthResult<AttemptView> submit(std::string_view route_id, std::string_view external_client_id,
                                 std::string_view listener_id, std::string_view attempt_id,
                                 std::string_view code) const;
  // The current view of one's own attempt.
  AuthResult<AttemptView> attempt(std::string_view route_id, std::string_view external_client_id,
                                  std::string_view listener_id, std::string_view attempt_id) const;
  // Cancels the attempt and waits (at most `release_wait`) until its program is gone.
  AuthResult<AttemptView> cancel(std::string_view route_id, std::string_view external_client_id,
                                 std::string_view listener_id, std::string_view attempt_id) const;
  // Cancels the active attempt when that listener started it.
  void cancel_listener(std::string_view listener_id) const;
  // Cancels the active attempt of that listener when its device is no longer known.
  // `owner_known` is asked under the state lock: it must not call the tracker.
  void cancel_if_owner_revoked(std::string_view listener_id,
                               const std::function<bool(std::string_view)>& owner_known) const;
  // Whether the program is signed in with the subscription (or being signed in now).
  ConnectionStatus connection_for(cli::Cli cli) const;
  // Signs the program out and checks that it took effect.
  AuthResult<void> disconnect_for(cli::Cli cli) const;

  // For the login driver and the tests.
  const Limits& limits() const;
  vok_os::sync::Deadline now() const;
  // The state under its lock, for one short piece of table work.
  template <class F>
  decltype(auto) with_state(F&& f) const {
    std::lock_guard lock(inner_->state_mutex);
    return std::forward<F>(f)(inner_->state);
  }
  // Ends an attempt whose program no longer runs: terminal state, then released.
  void finish(std::string_view id, AttemptState state) const;
  // Ends an attempt after its program's group was stopped; `cleaned` false keeps the slot.
  void finish_after_cleanup(std::string_view id, AttemptState state, bool cleaned) const;
  // The program's status, stored in the status table.
  SignInStatus check_status(cli::Cli cli) const;
  // The status after a login that ended cleanly, stored as signed in or not: one that cannot
  // be read is stored as signed out, so the program is offered for a sign-in again.
  SignInStatus check_login(cli::Cli cli) const;

 private:
  struct Inner {
    Options options;
    std::mutex state_mutex;
    State state;
    std::mutex begin_mutex;  // one start (or sign-out) at a time
    std::mutex probe_mutex;  // one status check at a time
    // The last attempt's login driver (started under begin_mutex). It reaches this state
    // through a handle that does not own it; the state's end cancels every attempt and joins
    // the driver before anything else goes.
    std::jthread driver;
    Inner() = default;
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;
    ~Inner();
  };
  explicit ClaudeAuthorization(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::optional<SignInStatus> fresh_status(const State& state, cli::Cli cli) const;
  AuthResult<SignInStatus> probe_for_begin(cli::Cli cli) const;
  std::shared_ptr<Inner> inner_;
};

// The one tracker of the process, made on first use.
ClaudeAuthorization global_claude_authorization();

// The table helpers (the caller holds the state lock).
void prune(State& state, vok_os::sync::Deadline now, const Limits& limits);
std::optional<AttemptView> visible(const Attempt& attempt);
void mark_terminal_locked(State& state, std::string_view id, AttemptState next,
                          vok_os::sync::Deadline now);
void release_locked(State& state, std::string_view id);
void fail_cleanup_locked(State& state, std::string_view id);
vok_os::sync::Deadline retain_until(const Attempt& attempt, const Limits& limits);
// Wakes every waiter of the attempt.
void wake(Attempt& attempt);

}  // namespace vok_model::authorization
