/*
 * Keeps what others may ask of a conversation while its interaction is busy: a snapshot of what it
 * is, the running turn, whether a turn is open, and the focus waiting for the next one. Separate
 * mutexes guard these, so reading a title or a working row does not need the interaction's own
 * lock. The snapshot is rebuilt from the interaction when it is noted, and readers get copies.
 */
#include "vok_host/conv.hpp"

#include <fmt/format.h>

#include "feature_rows.hpp"
#include "vok_host/answers.hpp"

#include "vok_core/json/codec.hpp"
#include "vok_core/project.hpp"
#include "vok_core/surface.hpp"
#include "vok_interact/interaction/orchestrators.hpp"
#include "vok_interact/interaction/summary.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_runtime/steer/steering.hpp"

namespace vok_host {

namespace {

// A row of the working list: the chat whose turn runs, where it lives and what it was asked.
struct WorkingRow {
  std::string session;
  std::string title;
  std::string project;
  std::string input;
};
constexpr auto kWorkingRow =
    answers::record<WorkingRow>(vok_core::json::field("session", &WorkingRow::session),
                                vok_core::json::field("title", &WorkingRow::title),
                                vok_core::json::field("project", &WorkingRow::project),
                                vok_core::json::field("input", &WorkingRow::input));

}  // namespace

std::span<const rows::PageRecord> conv_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"WorkingRow", answers::record_shape<kWorkingRow>},
  });
  return kRecords;
}

// Reads the live interaction, so the caller needs it to itself. The summary sits behind a shared
// pointer to const, so copies of an About share it.
About About::of(const Interaction& interaction) {
  About about;
  about.session = interaction.session().record.id.str();
  about.title = interaction.session().record.title;
  about.project = interaction.project().id.str();
  about.orchestrator = interaction.orchestrator();
  about.summary =
      std::make_shared<const vok_interact::interaction::Summary>(interaction.views().summary());
  return about;
}

// The snapshot must be taken before the interaction is moved from. Members are initialised in the
// order of their declaration, so about_ has to stay declared before interaction_.
Conv::Conv(Interaction interaction)
    : about_(About::of(interaction)), interaction_(std::move(interaction)) {}

// Replaces the snapshot and leaves turn_open_ as it is, unlike note_turn().
void Conv::note(const Interaction& interaction) {
  About fresh = About::of(interaction);
  std::lock_guard lock(about_mutex_);
  about_ = std::move(fresh);
}

// The telling and the flag change under one lock, so at_one_moment() sees both or neither. The
// callback must not call back into a method that takes this lock.
void Conv::open_turn(const std::function<void()>& tell) {
  std::lock_guard moment(moment_mutex_);
  tell();
  turn_open_ = true;
}

void Conv::note_turn(const Interaction& interaction) {
  // Made before the lock: readers of the moment wait only for the swap.
  About fresh = About::of(interaction);
  // Holding this lock over both changes means a reader in at_one_moment() that finds the turn
  // closed also finds the new snapshot. The order is the moment's lock, then the about lock.
  std::lock_guard moment(moment_mutex_);
  {
    std::lock_guard lock(about_mutex_);
    about_ = std::move(fresh);
  }
  turn_open_ = false;
}

// Closes the turn without a new snapshot, so about() stays as last noted.
void Conv::close_turn(const std::function<void()>& tell) {
  std::lock_guard moment(moment_mutex_);
  tell();
  turn_open_ = false;
}

void Conv::at_one_moment(const std::function<void(bool turn_open)>& read) const {
  std::lock_guard moment(moment_mutex_);
  read(turn_open_);
}

About Conv::about() const {
  std::lock_guard lock(about_mutex_);
  return about_;
}

std::string Conv::session() const {
  std::lock_guard lock(about_mutex_);
  return about_.session;
}

std::string Conv::title() const {
  std::lock_guard lock(about_mutex_);
  return about_.title;
}

bool Conv::is_running() const {
  std::lock_guard lock(running_mutex_);
  return running_.has_value();
}

Status Running::steer(std::string text) const {
  using vok_runtime::steer::Full;
  // Measured before the text is moved away below. It separates a message that can never fit from
  // one that fits once the waiting ones are read. A full count of inputs is reported ahead of
  // either.
  const bool alone_too_long = text.size() > kMostSteeringBytes;
  const auto full = control.steering.push_within(
      {std::move(text), {}}, {.inputs = kMostSteering, .bytes = kMostSteeringBytes});
  if (!full) return {};
  if (*full == Full::inputs)
    return fail(
        fmt::format("the turn has {} messages waiting already; send this once it has read them",
                    kMostSteering));
  if (alone_too_long)
    return fail("a message to a running turn holds at most 256 KiB; send a shorter one");
  return fail(
      "the messages waiting for the turn would pass 256 KiB with this one; send it once the turn "
      "has read them");
}

std::optional<Running> Conv::running() const {
  std::lock_guard lock(running_mutex_);
  return running_;
}

// The test and the start share one lock, so of two callers at once only one gets true.
bool Conv::try_start(Running running) {
  std::lock_guard lock(running_mutex_);
  if (running_) return false;
  running_ = std::move(running);
  return true;
}

// Compares the pointers, not the flags they point to, so the late end of an old turn cannot clear
// a newer one. A null argument clears whichever turn runs.
bool Conv::clear_running(const std::shared_ptr<std::atomic<bool>>& finished) {
  std::lock_guard lock(running_mutex_);
  if (!running_ || (finished && running_->finished != finished)) return false;
  running_.reset();
  return true;
}

// The two locks are taken one after the other, never together. An idle conversation gives no row.
std::optional<nlohmann::ordered_json> Conv::working() const {
  std::string input;
  {
    std::lock_guard lock(running_mutex_);
    if (!running_) return std::nullopt;
    input = running_->input;
  }
  std::lock_guard lock(about_mutex_);
  return answers::of(kWorkingRow, WorkingRow{.session = about_.session,
                                             .title = about_.title,
                                             .project = about_.project,
                                             .input = std::move(input)});
}

void Conv::set_focus(PendingFocus focus) {
  std::lock_guard lock(focus_mutex_);
  focus_ = std::move(focus);
}

// Leaves nothing behind, so a focus reaches one taker only.
PendingFocus Conv::take_focus() {
  std::lock_guard lock(focus_mutex_);
  return std::exchange(focus_, std::nullopt);
}

}  // namespace vok_host
