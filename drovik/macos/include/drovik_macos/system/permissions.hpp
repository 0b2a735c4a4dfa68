// What the desktop must allow before the engine can use it, and how the person is told.
// X11 has no per-program grant: what matters is what is reachable (the X display, the
// accessibility bus, the XTEST extension), and each missing piece comes with what to install
// or switch on and the exact command.
//
//   steps              the missing pieces of a permission report, in the order they are
//                      needed: the X display (a Wayland session without one is named as
//                      such), the accessibility bus, XTEST
//   permission_helper  a short-lived second run of this program (DROVIK_PERMISSION_* set)
//                      that checks one permission where the person's session is and answers
//                      one JSON object on its standard output; `request` starts it and checks
//                      the answer against its correlation token
//   permission_guide   a small window of the program's own (a second run with
//                      DROVIK_PERMISSION_GUIDE set) listing the steps, at most one on the
//                      user's desktop (an flock on "drovik-permission-guide.lock" in the
//                      user's private engine folder, the interaction lease's, handed to the
//                      guide), closing by itself once everything is
//                      reachable (after "You are all set"), after 10 minutes, or with "Not
//                      Now"
//
// Only a program that serves the roles (`roles.hpp`) is started again for them; another
// program answers from the report alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovik_core/adapter/requests.hpp"
#include "drovik_core/response/adapter_error.hpp"
#include "drovik_core/wait/deadline.hpp"

namespace drovik_core {
struct LeaseLocation;
}

namespace drovik_macos::system::permissions {

// One thing the person must do; `command` is the exact command, when there is one.
struct Step {
  std::uint8_t bit = 0;  // 1 accessibility bus, 2 X display, 4 XTEST
  std::string text;
  std::optional<std::string> command;
};

// `wayland_only`: a Wayland session without an X display.
std::vector<Step> steps(const drovik_core::PermissionReport& report, bool wayland_only);
// Whether $DISPLAY is unset while $WAYLAND_DISPLAY is set.
bool wayland_only_session();

// The report this process would give: the X display, the accessibility bus and XTEST
// reached ("granted") or not ("unavailable"). Never prompts.
drovik_core::PermissionReport reachable();

namespace permission_helper {

enum class Operation : std::uint8_t { accessibility, screen_recording, automation };
std::string_view wire_name(Operation op);

// 64 lower-case hex digits from the system's entropy.
drovik_core::Result<std::string> random_token();
// The granted flag of a response, or APP_UNRESPONSIVE "macOS permission prompt helper
// returned an invalid response" with the reason as platform detail.
drovik_core::Result<bool> parse_response(std::string_view out, Operation op,
                                         std::string_view token);
// The canonical path of the executable `link` names (/proc/self/exe for this program):
// INTERNAL "Resolve current executable: {error}" when it cannot be read or resolved.
drovik_core::Result<std::filesystem::path> canonical_executable(const std::filesystem::path& link);
// Starts `program` (a canonical path) as the helper for `op` and reads its answer: its
// environment is this process's with DROVIK_PERMISSION_HELPER "v1", _OPERATION, _TOKEN,
// _PARENT_PID, _PARENT_INSTANCE (this process's instance token) and _EXECUTABLE; it runs
// through the bounded runner (subprocess.hpp) labelled "macOS permission prompt helper".
// INTERNAL "Permission helper executable path is not valid UTF-8", "Permission helper parent
// identity disappeared", "Permission helper deadline is out of range"; APP_UNRESPONSIVE "macOS
// permission prompt helper rejected its invocation" (its standard error as platform detail;
// kind "permission_prompt_helper", exit_code or null, complete false) for an unsuccessful
// exit; the answer's errors (parse_response).
drovik_core::Result<bool> request_from(const std::filesystem::path& program, Operation op,
                                       const drovik_core::Deadline& deadline);
// request_from with this program's own executable.
drovik_core::Result<bool> request(Operation op, const drovik_core::Deadline& deadline);
// The helper side: runs when DROVIK_PERMISSION_HELPER is "v1" (answers on standard output,
// returns the exit status), none otherwise.
std::optional<int> helper_from_env();

}  // namespace permission_helper

// The helper for each permission when this program serves the roles, then the report.
drovik_core::Result<drovik_core::PermissionReport> request_report(
    const drovik_core::Deadline& deadline);

namespace permission_guide {

// The guide's lock: "drovik-permission-guide.lock" in `where`'s folder (`drovik-<euid>` in the
// user's runtime folder, or the program's private fallback), a private file (mode 0600).
std::filesystem::path guide_lock_path(const drovik_core::LeaseLocation& where);
// "not_needed", "already_running" or "started".
drovik_core::Result<std::string> start_program(const std::filesystem::path& program,
                                               const drovik_core::PermissionReport& report,
                                               bool wayland_only,
                                               const drovik_core::LeaseLocation& where);
// start_program with this program when it serves the roles; NOT_SUPPORTED otherwise.
drovik_core::Result<std::string> start(const drovik_core::PermissionReport& report,
                                       bool wayland_only, const drovik_core::LeaseLocation& where);
// The guide side: runs when DROVIK_PERMISSION_GUIDE is set (shows the window until the
// person closes it, with "Not Now" or Esc, until it gives up after 10 minutes, or until
// nothing is missing any more and "You are all set" has been shown for 2 s; returns the exit
// status), none otherwise.
std::optional<int> guide_from_env();

// One line of the guide's window: a text, a command to copy, or the "Not Now" button.
struct GuideLine {
  enum class Kind : std::uint8_t { text, command, button };
  std::string text;
  Kind kind = Kind::text;
  friend bool operator==(const GuideLine&, const GuideLine&) = default;
};

// What the guide shows and when it ends, from the steps missing at each once-a-second check.
class GuideProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kGiveUp{600};
  static constexpr std::chrono::seconds kDoneShown{2};

  GuideProgress(std::vector<Step> missing, Clock::time_point started);
  // One check with the steps missing `now`; false once the guide ends.
  bool tick(std::vector<Step> missing, Clock::time_point now);
  std::vector<GuideLine> page() const;
  bool all_set() const { return all_set_since_.has_value(); }
  // Whether the guide is still open `now` with no new check: false once it gave up, or once
  // "You are all set" has been shown long enough.
  bool open_at(Clock::time_point now) const;

 private:
  std::vector<Step> missing_;
  Clock::time_point give_up_;
  std::optional<Clock::time_point> all_set_since_;
};

// The grant check of the guide, off the window's thread: a check takes up to 2 s (the
// accessibility bus is connected afresh), which the window would otherwise spend not
// answering its events. At most one check runs at a time; its answer is taken once, by the
// window, when it is there. A GrantCheck that goes waits for the check still running.
class GrantCheck {
 public:
  using Check = std::function<std::vector<Step>()>;
  // `answered`, when given, runs on the check's thread after each answer is kept.
  explicit GrantCheck(Check check, std::function<void()> answered = {});
  ~GrantCheck();
  GrantCheck(const GrantCheck&) = delete;
  GrantCheck& operator=(const GrantCheck&) = delete;
  // Starts a check unless one is running.
  void start();
  // The steps missing at the last check that finished, once; none while none has.
  std::optional<std::vector<Step>> take();

 private:
  struct State;
  std::shared_ptr<State> state_;
  Check check_;
};

}  // namespace permission_guide

}  // namespace drovik_macos::system::permissions
