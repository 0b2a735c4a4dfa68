// The window's picture of its current conversation (picture.cpp), internal to the component:
// the views the last refresh made (the usage, the context view of the next request and what it
// keeps out) and the project shown,
// kept under a lock of their own so the page reads them without waiting for the
// conversation's lock. A refresh also notes the conversation's about record and follows the
// orchestrator its interaction names (following.hpp). A command refreshes it under the
// conversation's lock it holds, so a turn that starts after it shows, until its first
// request, the preview of the conversation as the command left it.
#pragma once

#include <functional>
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
};

}  // namespace vok_host
