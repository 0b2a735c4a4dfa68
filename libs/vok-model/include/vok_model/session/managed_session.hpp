// ManagedSession: a Provider bound to one session lane. Behind it stands a SessionBackend
// that keeps vendor sessions; each complete or complete_streaming becomes one call that
// plans (resume the lane's vendor session with only what it lacks, or open a new one),
// makes room among the account's vendor sessions when it opens, waits for a permit of the
// account's limiter, runs the vendor request, records the outcome in the lane's LaneRecord,
// saves it to the ledger and reports a SessionEvent to the lane's listener.
//
// Locks, in the order they are taken: the call gate (a first come, first served mutex held
// for the whole call, so calls of one lane run one after another), other lanes' lane locks
// one at a time (making room), the account limiter's locks. The lane lock is held only for
// short sections and never across a wait; the ledger is called with it held, so a ledger
// must not call back into the session. Listeners are called outside every lock and may call
// back in.
//
// A vendor session is never given up while a call is using it: a release that finds a call
// between its in-flight mark and its settlement is carried out by that call once it has
// settled, and a release that slips in between a call's plan and its in-flight mark turns
// the planned resume into an open.
//
// Thread-safe; shared through std::shared_ptr (made by create).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_core/time/now.hpp"
#include "vok_model/capacity/limiter.hpp"
#include "vok_model/provider.hpp"
#include "vok_model/session/call_plan.hpp"
#include "vok_model/session/lane_record.hpp"
#include "vok_model/session/ledger.hpp"
#include "vok_model/session/policy.hpp"
#include "vok_model/session/session_backend.hpp"
#include "vok_model/session/session_event.hpp"
#include "vok_model/session/session_snapshot.hpp"
#include "vok_os/sync/mutex.hpp"

namespace vok_model::session {

// The wall clock in milliseconds since the Unix epoch; 0 when it reads before the epoch.
using vok_core::time::now_ms;

// A source of now_ms-like times; tests give one they move.
using WallClock = std::function<std::uint64_t()>;

class ManagedSession;

// One per account key, shared by every managed session of the account: its request limiter
// and the managed sessions made for it, in the order made (entries of sessions that no
// longer exist are pruned when a session makes room).
struct Account {
  explicit Account(std::shared_ptr<capacity::Limiter> limiter) : limiter(std::move(limiter)) {}

  std::shared_ptr<capacity::Limiter> limiter;
  vok_os::sync::Mutex<std::vector<std::weak_ptr<ManagedSession>>> sessions;
};

// Receives the events of a lane.
using SessionListener = std::function<void(const SessionEvent&)>;

// What a new managed session is made from.
struct ManagedSessionParts {
  std::string lane{};
  SessionPolicy policy{};
  std::shared_ptr<const SessionBackend> backend{};
  std::shared_ptr<Account> account{};
  std::shared_ptr<SessionLedger> ledger{};
  // The lane's starting record.
  LaneRecord record{};
  // now_ms when empty.
  WallClock clock{};
};

// What a release did.
enum class ReleaseOutcome : std::uint8_t {
  NoSession,  // the lane had no vendor session: nothing saved, emitted or discarded
  Released,   // the vendor session was given up
  AfterCall,  // a call is using it: that call gives it up once it has settled
  Skipped,    // a call is using it and the caller asked to leave busy lanes alone
};

// Whether a release waits for a running call to let go of its vendor session, or leaves it.
enum class WhenBusy : std::uint8_t { AfterCall, Skip };

// The lane side of a managed session (`session.lane()`): its name and back end, what it
// records, and who hears of its events. A view over the session it came from, valid while
// that session lives; thread-safe as the session is.
class Lane {
 public:
  const std::string& name() const;
  const std::shared_ptr<const SessionBackend>& backend() const;
  // A copy of the lane's record.
  LaneRecord record() const;
  // Whether a call is between its in-flight mark and its settlement.
  bool busy() const;
  SessionSnapshot snapshot() const;
  // Records an event of `kind` as the lane's latest and hands it to the listener.
  void emit(SessionEventKind kind) const;
  // Replaces the listener; nullptr removes it.
  void set_listener(std::shared_ptr<const SessionListener> listener) const;

 private:
  friend class ManagedSession;
  explicit Lane(const ManagedSession& session) : session_(session) {}
  const ManagedSession& session_;
};

class ManagedSession final : public Provider, public std::enable_shared_from_this<ManagedSession> {
  struct Private {};

 public:
  // A session with the given starting record, no last event and no listener, listed at the
  // end of its account's sessions.
  static std::shared_ptr<ManagedSession> create(ManagedSessionParts parts);
  ManagedSession(Private, ManagedSessionParts parts);
  ManagedSession(const ManagedSession&) = delete;
  ManagedSession& operator=(const ManagedSession&) = delete;

  bool host_controls_tools() const override;
  // None: the session is already bound to its lane.
  Result<SharedProvider> for_conversation(std::string_view conversation_id) const override;
  Result<Completion> complete(std::string_view system, std::span<const Message> messages,
                              std::span<const ToolDef> tools,
                              const CancelToken& cancel) const override;
  Result<Completion> complete_streaming(std::string_view system, std::span<const Message> messages,
                                        std::span<const ToolDef> tools, const OnText& on_text,
                                        const CancelToken& cancel) const override;
  // The back end's search; takes neither the gate nor a permit.
  Result<std::optional<std::vector<WebHit>>> web_search(std::string_view query, std::size_t limit,
                                                        const CancelToken& cancel) const override;
  bool reads_pictures() const override;
  // With reuse on, at most the policy's context maximum.
  std::optional<std::uint32_t> context_window() const override;
  bool caches_system_prompt_whole() const override;
  std::string describe() const override;
  std::string model_id() const override;
  std::uint64_t connection_revision() const override;

  // Gives up the lane's vendor session: the record keeps none and the next call opens with
  // "released"; a "released" event with `reason` follows, then the back end's discard unless
  // the policy keeps files. Never waits for a running call; see the header comment for what
  // happens to a vendor session a call is using.
  ReleaseOutcome release(std::string_view reason, WhenBusy when_busy = WhenBusy::AfterCall,
                         const CancelToken& cancel = CancelToken::never()) const;

  // The idle sweep's step for this lane: when it holds a vendor session, no call is running
  // and it was last used more than `idle_ms` before `now`, releases the session ("idle") and
  // records "idle" as the reason the next call opens with.
  ReleaseOutcome release_if_idle(std::uint64_t now, std::uint64_t idle_ms) const;

  // Its name, back end, record, events and listener.
  Lane lane() const { return Lane(*this); }

 private:
  friend class Lane;

  // One call of the lane; streams the reply's text to `on_text` when given. The back end's
  // errors come back unchanged. A call whose token fires while the vendor request runs is
  // abandoned: the lane gives up its vendor session ("cancelled") and the call answers
  // ProviderError::cancelled().
  Result<Completion> call(std::string_view system, std::span<const Message> messages,
                          std::span<const ToolDef> tools, const OnText* on_text,
                          const CancelToken& cancel) const;

  struct LaneState {
    LaneRecord record{};
    std::optional<SessionEvent> last_event{};
    bool busy = false;
    // A release asked for while a call used the vendor session; the call carries it out.
    std::optional<std::string> release_after_call{};
  };
  class Unfinished;

  void make_room(const CancelToken& cancel) const;
  // The lane after a call abandoned during its vendor request.
  void abandon(const std::optional<std::string>& vendor) const;

  std::string lane_;
  SessionPolicy policy_;
  std::shared_ptr<const SessionBackend> backend_;
  std::shared_ptr<Account> account_;
  std::shared_ptr<SessionLedger> ledger_;
  WallClock clock_;
  mutable vok_os::sync::Mutex<LaneState> state_;
  mutable vok_os::sync::Mutex<> gate_;
  mutable vok_os::sync::Mutex<std::shared_ptr<const SessionListener>> listener_;
};

}  // namespace vok_model::session
