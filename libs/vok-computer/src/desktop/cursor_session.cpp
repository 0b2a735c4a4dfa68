// The worker's agent cursor session (cursor_session.hpp).
#include "cursor_session.hpp"

#include <chrono>
#include <system_error>

#include "drovik_core/session/session.hpp"
#include "drovik_core/storage/private_file.hpp"
#include "drovik_macos/system/roles.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_os/log.hpp"

namespace vok_computer::desktop {

namespace {

// Opens and ends the session under which the agent cursor is shown, and keeps the reason when it
// is not. Cursor::context opens the session once and builds each action's context from it; without
// a session the context is the default one. A failure inside CursorSession::open goes to the log
// and to the CursorNote, and the caller gets null instead of an error.
constexpr std::string_view kCursorLog = "vok_computer::cursor";

// `what` names the step that failed and goes to the log alone; the person's note gets only
// `detail`.
void cursor_warning(CursorNote& note, std::string_view what, const std::string& detail) {
  vok_os::log::warn(kCursorLog, what, {{"error", detail}});
  note.session_failed(detail);
}

}  // namespace

void CursorNote::session_failed(const std::string& why) {
  std::lock_guard lock(mutex_);
  session_ = "The agent cursor is off: " + why;
}

void CursorNote::presented(const std::optional<std::string>& failure) {
  std::lock_guard lock(mutex_);
  if (failure)
    presentation_ = "The agent cursor could not be shown: " + *failure;
  else
    presentation_.reset();
}

// The session's reason comes first: session_ is never cleared, so once it is set no later
// presentation can replace it.
std::optional<std::string> CursorNote::text() const {
  std::lock_guard lock(mutex_);
  return session_ ? session_ : presentation_;
}

// The path is normalised as text before it is hashed, so "/a/./b" and "/a/b" give the same id. No
// link is followed and the folder need not exist.
std::string CursorSession::id_for(const std::filesystem::path& store_folder) {
  return "vok-computer-" +
         vok_core::hash::blake3_hex(store_folder.lexically_normal().native()).substr(0, 16);
}

std::unique_ptr<CursorSession> CursorSession::open(const std::filesystem::path& store_folder,
                                                   CursorNote& note) {
  // Null without a warning or a note: a program that cannot serve the overlay's role has nothing
  // to report.
  if (!drovik_macos::system::roles::served_here()) return nullptr;
  const std::string id = id_for(store_folder);
  auto folder = drovik_core::session::session_dir(id);
  if (!folder) {
    cursor_warning(note, "the agent cursor is off: no session folder", folder.error().display());
    return nullptr;
  }
  drovik_core::session::SessionManifest manifest;
  manifest.id = id;
  manifest.created_at =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  manifest.cursor_overlay.enabled = true;
  auto text = vok_core::json::to_text(manifest);
  if (!text) {
    cursor_warning(note, "the agent cursor is off: the session manifest", text.error().message());
    return nullptr;
  }
  const std::filesystem::path path = *folder / "session.json";
  if (auto written = drovik_core::storage::write_atomic(path, *text); !written) {
    cursor_warning(note, "the agent cursor is off: the session manifest could not be written",
                   written.error().message());
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot reach it. The object exists only once
  // its manifest is written, which is why the destructor may remove it.
  return std::unique_ptr<CursorSession>(new CursorSession(id, path));
}

CursorSession::CursorSession(std::string id, std::filesystem::path manifest)
    : id_(std::move(id)), manifest_(std::move(manifest)) {}

// Both removals take an error_code, so a file already gone throws nothing out of the destructor.
CursorSession::~CursorSession() {
  std::error_code ec;
  std::filesystem::remove(manifest_, ec);
  // The folder goes too when nothing else was put there.
  std::filesystem::remove(manifest_.parent_path(), ec);
}

drovik_core::CommandContext CursorSession::context() const {
  drovik_core::CommandContext context;
  context.session_id = id_;
  context.cursor_overlay.enabled = true;
  return context;
}

drovik_core::CommandContext action_context(const CursorSession* session) {
  return session ? session->context() : drovik_core::CommandContext{};
}

// The path is made absolute here, not at the first action, so a later change of the working
// directory does not change the session's id. If that fails the path is used as given.
Cursor::Cursor(std::filesystem::path store_folder) {
  std::error_code ec;
  store_folder_ = std::filesystem::absolute(store_folder, ec);
  if (ec) store_folder_ = std::move(store_folder);
}

// A null result counts as opened too: a failed start is not tried again, and later actions go on
// without the cursor. A second thread waits in call_once until the first has set session_.
drovik_core::CommandContext Cursor::context() {
  std::call_once(opened_, [this] { session_ = CursorSession::open(store_folder_, note_); });
  return action_context(session_.get());
}

}  // namespace vok_computer::desktop
