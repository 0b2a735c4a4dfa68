// The window's picture of its current conversation (picture.cpp), internal to the component:
// the views the last refresh made (the usage, the context view of the next request and what it
// keeps out) and the project shown,
// kept under a lock of their own so the page reads them without waiting for the
// conversation's lock. A refresh also notes the conversation's about record and follows the
// orchestrator its interaction names (following.hpp). After a command the views are owed
// rather than made (their preview builds every tool's description, which most commands do not
// change and no one looks at while the conversation is idle): the context view asked of an
// idle conversation is made then, and the turn that starts next makes them before its first
// request, so the view it shows until then is the one of the conversation as the command
// left it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "following.hpp"
#include "vok_core/project.hpp"
#include "vok_host/conv.hpp"
#include "vok_host/error.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_turn/inspect/context_view.hpp"
#include "vok_turn/inspect/usage_view.hpp"

namespace vok_host {

// The views of one picture.
struct Snapshot {
  std::optional<vok_turn::inspect::UsageView> usage;
  std::optional<vok_turn::inspect::ContextView> context;
  vok_turn::inspect::KeptOut kept_out;
  std::optional<vok_core::Project> project;
};

// The views of the last refresh and the project shown, under a lock of their own.
class PictureViews {
 public:
  // Takes the views of a refresh: the whole picture.
  void take(Snapshot next);
  // Shows another project (a switch to a conversation whose turn still runs) and keeps the
  // views.
  void show_project(vok_core::Project project);
  std::optional<vok_core::Project> project() const;
  vok_turn::inspect::KeptOut kept_out() const;
  std::optional<vok_turn::inspect::ContextView> context() const;
  // The picture as the last refresh left it (the host's opening makes the first one).
  Snapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  Snapshot snapshot_;
};

class Picture {
 public:
  // `current` answers the window's conversation (the registry's); `following` forwards the
  // events of the orchestrator the pictured interaction works with.
  Picture(std::function<SharedConv()> current, Following& following);

  // The context view of the window's conversation: the last request of a running turn, else
  // the one a refresh makes now of the idle conversation, else (a turn before its first
  // request) the last refresh's; "no context yet" when that made none.
  Result<vok_turn::inspect::ContextView> context(const CancelToken& cancel);
  // Pictures the window's conversation once its lock is free (or `cancel` fires first).
  void refresh(const CancelToken& cancel);
  // Pictures `interaction`, the window's conversation's, whose lock the caller holds.
  void refresh_with(const Interaction& interaction);
  // As `refresh_with`, after a command: notes the about record, follows the orchestrator and
  // shows the project now, and owes the views of the window's conversation (`settle`).
  void refresh_after_command(const Interaction& interaction);
  // Makes the views owed for `conv` from `interaction`, its interaction, whose lock the caller
  // holds (nothing when none are owed for it, or it is no longer the window's conversation).
  void settle(const SharedConv& conv, const Interaction& interaction);
  // `settle` for a turn about to start on `conv`, when no one holds its interaction; one who
  // does is a command, which owes them again, or a refresh, which makes them.
  void settle_if_free(const SharedConv& conv);
  // The picture as the last refresh left it (the host's opening makes the first one).
  Snapshot snapshot() const;
  // The project shown; "no project" before the first refresh.
  Result<vok_core::Project> project() const;
  // Shows another project (a switch to a conversation whose turn still runs) and keeps the
  // views.
  void show_project(vok_core::Project project);

 private:
  // The views of `interaction` as a refresh makes them, with the project it shows.
  static Snapshot views_of(const Interaction& interaction);

  std::function<SharedConv()> current_;
  Following& following_;
  PictureViews views_;
  // The conversation whose views a command left owed, if any; taken under `owed_mutex_`, which
  // is never held while views are made.
  std::mutex owed_mutex_;
  std::weak_ptr<Conv> owed_;
};

}  // namespace vok_host
