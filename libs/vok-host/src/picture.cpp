// The window's picture (picture.hpp).
#include "picture.hpp"

#include <utility>

namespace vok_host {

void Picture::take(Snapshot next) {
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(next);
  pictured_ = true;
  pictured_cv_.notify_all();
}

void Picture::take_context(vok_turn::inspect::ContextView context) {
  std::lock_guard lock(mutex_);
  snapshot_.context = std::move(context);
}

void Picture::show_project(vok_core::Project project) {
  std::lock_guard lock(mutex_);
  snapshot_.project = std::move(project);
}

std::optional<vok_core::Project> Picture::project() const {
  std::lock_guard lock(mutex_);
  return snapshot_.project;
}

vok_turn::inspect::KeptOut Picture::kept_out() const {
  std::lock_guard lock(mutex_);
  return snapshot_.kept_out;
}

std::optional<vok_turn::inspect::ContextView> Picture::context() const {
  std::lock_guard lock(mutex_);
  return snapshot_.context;
}

Snapshot Picture::first_and_after() const {
  std::unique_lock lock(mutex_);
  pictured_cv_.wait(lock, [&] { return pictured_; });
  return snapshot_;
}

}  // namespace vok_host
