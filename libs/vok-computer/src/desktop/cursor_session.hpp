// The agent cursor's session of one native worker. The engine shows its cursor only for a
// session whose manifest turns the overlay on, and the overlay process stays while that
// manifest says the session is open; the worker is what starts the session (on its first
// element action), so it writes the manifest: `<state root>/sessions/<id>/session.json`, the id
// named after the store folder
// ("vok-computer-" and 16 hex digits of its path), so that a program started again on the
// same store takes over an overlay its killed predecessor left. Dropping the session removes
// the manifest, and the overlay ends within its next second's check.
//
// A session is opened only in a program that can start the overlay (its entry serves the
// engine's roles); elsewhere, or when the manifest cannot be written, the worker's actions run
// with the overlay off, as they would without a screen to draw on. Where the program could
// show the cursor and does not (no session, or a presentation the overlay refused), the
// `CursorNote` says why, for the person's window; actions go on either way.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "drovik_core/context.hpp"

namespace vok_computer::desktop {

// Why the agent cursor is not shown, when it is not. Any thread.
class CursorNote {
 public:
  // "The agent cursor is off: <why>" (no session) — kept for the process.
  void session_failed(const std::string& why);
  // A presentation's outcome: a failure "The agent cursor could not be shown: <why>", a
  // success clears such a text.
  void presented(const std::optional<std::string>& failure);
  std::optional<std::string> text() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> session_;
  std::optional<std::string> presentation_;
};

class CursorSession {
 public:
  // The session of `store_folder`'s worker, none where no overlay can be shown (with the
  // reason in `note` when this program could have shown one).
  static std::unique_ptr<CursorSession> open(const std::filesystem::path& store_folder,
                                             CursorNote& note);
  ~CursorSession();
  CursorSession(const CursorSession&) = delete;
  CursorSession& operator=(const CursorSession&) = delete;

  // "vok-computer-" and 16 lower-case hex digits of the folder's path.
  static std::string id_for(const std::filesystem::path& store_folder);
  // The command context of one element action: this session, the overlay on.
  drovik_core::CommandContext context() const;

 private:
  CursorSession(std::string id, std::filesystem::path manifest);
  std::string id_;
  std::filesystem::path manifest_;
};

// The context of the worker's element actions: the session's, or the engine's default (no
// session, overlay off) without one.
drovik_core::CommandContext action_context(const CursorSession* session);

// The worker's agent cursor: its session, opened on the first action that would show the
// cursor (a program that never acts on the desktop writes no manifest and warns of nothing),
// and the note for the person's window. The session ends with this object. Any thread.
class Cursor {
 public:
  explicit Cursor(std::filesystem::path store_folder);
  // The context of one element action (the session opened first, once).
  drovik_core::CommandContext context();
  CursorNote& note() { return note_; }

 private:
  std::filesystem::path store_folder_;
  std::once_flag opened_;
  CursorNote note_;
  std::unique_ptr<CursorSession> session_;
};

}  // namespace vok_computer::desktop
