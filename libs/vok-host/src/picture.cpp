// The window's picture (picture.hpp).
#include "picture.hpp"

#include <utility>

#include "vok_turn/trace/trace.hpp"

namespace vok_host {

// `following` is kept by reference and must outlive the picture.
Picture::Picture(std::function<SharedConv()> current, Following& following)
    : current_(std::move(current)), following_(following) {}

Result<vok_turn::inspect::ContextView> Picture::context(const CancelToken& cancel) {
  SharedConv c = current_();
  if (auto running = c->running()) {
    // A running turn is read from a snapshot of its recorder, without asking for the
    // conversation's lock here.
    auto live = vok_turn::trace::interpret(running->control.recorder->snapshot());
    if (!live.requests.empty()) {
      // The request is the live one, but the kept-out figures are those of the last refresh.
      return vok_turn::inspect::ContextView::build(live.requests.back(), false, std::nullopt,
                                                   views_.kept_out());
    }
  } else if (auto ix = c->lock(cancel)) {
    // Idle: the picture is made again from the conversation as it is.
    refresh_with(**ix);
  }
  // A turn before its first request shows the preview of the last refresh.
  auto shown = views_.context();
  // An idle conversation whose lock was not had, as when `cancel` fired, also ends here, with the
  // view of an earlier refresh.
  if (!shown) return fail("no context yet");
  return std::move(*shown);
}

void Picture::refresh(const CancelToken& cancel) {
  SharedConv c = current_();
  auto ix = c->lock(cancel);
  // Without the lock the old picture stays whole.
  if (!ix) return;
  refresh_with(**ix);
}

// The note goes to whatever conversation `current_` answers now, so `interaction` must belong to
// that one.
void Picture::refresh_with(const Interaction& interaction) {
  current_()->note(interaction);
  following_.follow(interaction.orchestrator());
  views_.take(views_of(interaction));
}

// The views are made before `PictureViews::take` locks its mutex, so page reads wait only for the
// swap and not for this work.
Snapshot Picture::views_of(const Interaction& interaction) {
  // A view that cannot be made leaves none, as kept-out figures that cannot be counted leave
  // zeros.
  std::optional<vok_turn::inspect::ContextView> context;
  if (auto view = interaction.views().context_view()) context = std::move(*view);
  vok_turn::inspect::KeptOut kept_out;
  if (auto k = interaction.views().kept_out()) kept_out = *k;
  auto usage = interaction.views().usage_view();
  return Snapshot{.usage = std::move(usage),
                  .context = std::move(context),
                  .kept_out = kept_out,
                  .project = interaction.project()};
}

// One assignment under the lock replaces the whole picture, so `snapshot` cannot mix two
// refreshes. Separate calls of `context` and `kept_out` can straddle one.
void PictureViews::take(Snapshot next) {
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(next);
}

// Holds until the next `take`, which brings a project of its own.
void PictureViews::show_project(vok_core::Project project) {
  std::lock_guard lock(mutex_);
  snapshot_.project = std::move(project);
}

std::optional<vok_core::Project> PictureViews::project() const {
  std::lock_guard lock(mutex_);
  return snapshot_.project;
}

vok_turn::inspect::KeptOut PictureViews::kept_out() const {
  std::lock_guard lock(mutex_);
  return snapshot_.kept_out;
}

// The copy is made while the lock is still held, so the caller owns its view and a later `take`
// cannot change it.
std::optional<vok_turn::inspect::ContextView> PictureViews::context() const {
  std::lock_guard lock(mutex_);
  return snapshot_.context;
}

Snapshot PictureViews::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

void Picture::show_project(vok_core::Project project) {
  views_.show_project(std::move(project));
}

Result<vok_core::Project> Picture::project() const {
  auto shown = views_.project();
  if (!shown) return fail("no project");
  return std::move(*shown);
}

Snapshot Picture::snapshot() const {
  return views_.snapshot();
}

}  // namespace vok_host
