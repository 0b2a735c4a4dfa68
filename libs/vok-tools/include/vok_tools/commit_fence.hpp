// How an action sees and holds the lifecycle of the turn it runs in. The turn's cancel
// token implements CommitFence (the agent runtime builds it); tools reach it through the
// run context.
//
// A TurnLifecycle is a tool's hold on its turn: registered under an identity of 1 to 256
// bytes, its `start` hook runs once (at the first registration that finds it not yet
// run), and when the turn ends `cancelled` (the turn was cancelled) or `finished` (it
// ended normally) runs; a turn cancelled after it finished normally still runs `cancelled`
// (each hook succeeds at most once). The turn keeps a shared reference to each
// registered lifecycle, keyed by identity, for as long as the turn's token lives. A hook
// answers ok or the tool's error (AdapterError::Lifecycle carries a plain text); a hook that
// throws is a crash of the tool.
//
// Thread safety: every operation may be called from any thread. if_active runs its
// callback under the turn's lock, so whatever the callback commits is committed while the
// turn was active; the callback must be short and must not call back into the fence.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vok_tools/error.hpp"

namespace vok_tools {

struct TurnLifecycle {
  using Hook = std::function<Status()>;

  std::string identity;  // 1 to 256 bytes; one lifecycle object per identity per turn
  Hook start;
  Hook cancelled;
  Hook finished;
};

// The longest lifecycle identity, in bytes.
inline constexpr std::size_t kMaxLifecycleIdentity = 256;

// The texts of register_lifecycle's AdapterError::Lifecycle refusals.
inline constexpr std::string_view kInvalidLifecycleIdentity = "Invalid lifecycle identity";
inline constexpr std::string_view kLifecycleEnded = "Turn lifecycle has ended";
inline constexpr std::string_view kLifecycleIdentityBound = "Lifecycle identity is already bound";
inline constexpr std::string_view kLifecycleStartCrashed = "Lifecycle initialization panicked";

class CommitFence {
 public:
  virtual ~CommitFence() = default;

  // 1. The id of the turn the action runs in.
  virtual std::string turn_id() = 0;

  // 2. Registers `lifecycle` with the turn and makes sure its `start` has run:
  //    - Lifecycle kInvalidLifecycleIdentity: identity empty or longer than 256 bytes
  //      (checked before the turn's lock is taken);
  //    - false: the turn is already cancelled or has ended (nothing is registered);
  //    - Lifecycle kLifecycleIdentityBound: the identity is registered for another object;
  //    - Lifecycle kLifecycleEnded: this lifecycle was registered and an end hook has run;
  //    - the error of `start`: `start` failed (tried again at the next registration);
  //    - Lifecycle kLifecycleStartCrashed: `start` threw; the turn is cancelled;
  //    - true: registered (now or before) and started.
  virtual Result<bool> register_lifecycle(std::shared_ptr<TurnLifecycle> lifecycle) = 0;

  // 3. Under the turn's lock: calls `callback` once and answers true when the turn is
  //    neither cancelled nor ended; otherwise answers false without calling it.
  virtual bool if_active(std::move_only_function<void()> callback) = 0;
};

}  // namespace vok_tools
