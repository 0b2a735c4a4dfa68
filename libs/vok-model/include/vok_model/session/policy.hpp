// SessionPolicy: the session reuse settings, read once from the VOK_SESSION_* variables where
// the program is composed (the subscription runtime's builder, or the facade's settings) and
// copied into every managed session. Values
// that are unset or not valid fall back to their defaults without a message.
#pragma once

#include <cstdint>

namespace vok_os::env {
class Vars;
}  // namespace vok_os::env

namespace vok_model::session {

struct SessionPolicy {
  // Resume vendor sessions at all (VOK_SESSION_REUSE; off only for "0").
  bool reuse = true;
  // Most tokens a vendor session's context may hold after a resumed call
  // (VOK_SESSION_MAX_CONTEXT).
  std::uint32_t max_context = 64000;
  // Calls after which a vendor session is replaced (VOK_SESSION_MAX_TURNS).
  std::uint32_t max_turns = 100;
  // Seconds without use after which the idle sweep releases a vendor session
  // (VOK_SESSION_IDLE_S).
  std::uint64_t idle_s = 1800;
  // Keep given-up vendor sessions with the back end (VOK_SESSION_KEEP_FILES; on only for
  // "1").
  bool keep_files = false;

  static SessionPolicy from(const vok_os::env::Vars& vars);
};

}  // namespace vok_model::session
