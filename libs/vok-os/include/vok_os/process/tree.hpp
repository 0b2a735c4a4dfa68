// The owner of a started child's process group. Every external program the system starts
// runs in a group of its own (see command.hpp) held by a Tree, so the program and
// everything it started that stayed in the group die together when the owner lets go.
//
// Invariants: a Tree is armed while it holds a group id: from the start of its child until
// stop() succeeds or the Tree is destroyed. Destroying an armed Tree sends SIGKILL to the
// whole group. While armed, the group is listed in the process-wide registry
// (group_registry.hpp), which kills it if the program exits without running destructors.
// sys::Tree is the platform part: the group id and the two signals it sends.
//
// A group stays non-empty while its leader is an unreaped zombie, so stop() is run
// together with a wait on the leader's Child (on another thread), as with any process
// group; leaders whose Child was dropped are reaped by stop() itself.
#pragma once

#include <sys/types.h>

#include <optional>

#include "vok_os/io_error.hpp"
#include "vok_os/process/child.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_os::process {

namespace sys {

class Tree {
 public:
  explicit Tree(std::optional<pid_t> pgid) : pgid_(pgid) {}

  bool armed() const { return pgid_.has_value(); }
  std::optional<pid_t> group() const { return pgid_; }
  // True when not armed; else killpg(group, 0): ESRCH means empty, EPERM means not empty
  // (the group exists but belongs to another user), any other failure is returned. A group
  // that signals still reach but whose members are all zombies that another process reaps
  // (orphans waiting for the system's init) is empty; a zombie of this process's own (the
  // leader before its Child handle reaps it) still counts.
  IoResult<bool> empty() const;
  // killpg(group, SIGKILL) when armed; the result is ignored and the tree stays armed.
  void terminate() const;
  // Forgets the group; returns the id it held.
  std::optional<pid_t> disarm() { return std::exchange(pgid_, std::nullopt); }

 private:
  std::optional<pid_t> pgid_;
};

}  // namespace sys

class Tree {
 public:
  // Owns the group led by `child` (none when the child was already reaped).
  explicit Tree(const Child& child) : Tree(child.id()) {}
  explicit Tree(std::optional<pid_t> pgid);
  Tree(Tree&& other) noexcept : sys_(std::move(other.sys_)) { other.sys_.disarm(); }
  Tree& operator=(Tree&& other) noexcept;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  // Kills the group with SIGKILL when armed.
  ~Tree();

  bool armed() const { return sys_.armed(); }
  std::optional<pid_t> group() const { return sys_.group(); }
  IoResult<bool> empty() const { return sys_.empty(); }
  void terminate() const { sys_.terminate(); }

  // Kills the group unless it is already empty, then checks every 2 ms, for up to 2
  // seconds, until it is empty; then disarms. Fails with kind timed_out and "the process
  // group did not stop" (still armed), with kind interrupted when `token` fires, or with
  // the error of the emptiness check.
  IoResult<void> stop(const sync::CancelToken& token);

  // Stops holding the group without signalling it: its members live on. Returns the id it
  // held (none when not armed).
  std::optional<pid_t> disarm();

 private:
  void release();
  sys::Tree sys_;
};

}  // namespace vok_os::process
