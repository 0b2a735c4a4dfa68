// The missing pieces of the desktop, the permission helper and the guide's launcher.
#include "drovik_macos/system/permissions.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>

#include "drovik_core/session/interaction_lease.hpp"
#include "drovik_core/storage/private_file.hpp"
#include "drovik_macos/process/process_identity.hpp"
#include "drovik_macos/system/roles.hpp"
#include "drovik_macos/system/subprocess.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_os/process/command.hpp"

namespace drovik_macos::system::permissions {

using drovik_core::AdapterError;
using drovik_core::ErrorCode;
using drovik_core::Result;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kResponseLimit = 4096;

std::string os_text(int error) {
  return std::generic_category().message(error);
}

// At most 4096 bytes, invalid UTF-8 replaced.
std::string bounded_text(std::string_view bytes) {
  return vok_core::text::lossy_utf8(bytes.substr(0, kResponseLimit));
}

AdapterError response_error(std::string reason) {
  return AdapterError(ErrorCode::app_unresponsive,
                      "macOS permission prompt helper returned an invalid response")
      .with_platform_detail(std::move(reason))
      .with_details(
          vok_core::json::Value{{"kind", "permission_prompt_helper"}, {"complete", false}});
}

}  // namespace

std::vector<Step> steps(const drovik_core::PermissionReport& r, bool wayland_only) {
  std::vector<Step> out;
  if (r.screen_recording != "granted") {
    if (wayland_only)
      out.push_back({2,
                     "VOK uses apps through X11, and this Wayland session gives it no X display: "
                     "sign in to an X11 session, or start the apps under Xwayland and VOK with "
                     "DISPLAY set (for example DISPLAY=:0)",
                     "DISPLAY=:0"});
    else
      out.push_back({2,
                     "VOK uses apps only in an X11 session: start it from a desktop whose DISPLAY "
                     "it can reach (a Wayland session needs Xwayland apps)",
                     std::nullopt});
  }
  if (r.accessibility != "granted")
    out.push_back({1,
                   "Turn on the accessibility bus: install at-spi2-core (sudo apt-get install "
                   "at-spi2-core), then sign out and in again",
                   "sudo apt-get install at-spi2-core"});
  if (r.input_monitoring != "granted")
    out.push_back({4,
                   "The X server offers no XTEST extension, through which VOK clicks and types: "
                   "start it with the extension (Xorg and Xvfb have it unless started with "
                   "-extension XTEST)",
                   std::nullopt});
  return out;
}

bool wayland_only_session() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (display == nullptr || *display == '\0') && wayland != nullptr && *wayland != '\0';
}

// ---- the helper ----

namespace permission_helper {

std::string_view wire_name(Operation op) {
  switch (op) {
    case Operation::accessibility:
      return "accessibility";
    case Operation::screen_recording:
      return "screen_recording";
    case Operation::automation:
      return "automation";
  }
  return "accessibility";
}

Result<std::string> random_token() {
  unsigned char bytes[32];
  if (::getentropy(bytes, sizeof bytes) != 0)
    return std::unexpected(
        AdapterError(ErrorCode::internal,
                     "Could not create permission helper correlation token: " + os_text(errno)));
  std::string out;
  out.reserve(64);
  for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

Result<bool> parse_response(std::string_view out, Operation op, std::string_view token) {
  if (out.size() > kResponseLimit)
    return std::unexpected(response_error("response exceeded the protocol size limit"));
  const auto value = vok_core::json::Value::parse(out, nullptr, false);
  if (value.is_discarded())
    return std::unexpected(response_error("response was not exactly one JSON value"));
  if (!value.is_object() || value.size() != 4)
    return std::unexpected(response_error("response had an invalid field set"));
  const auto version = value.find("version");
  const auto tok = value.find("token");
  const auto operation = value.find("operation");
  if (version == value.end() || !version->is_number_unsigned() ||
      version->get<std::uint64_t>() != 1 || tok == value.end() || !tok->is_string() ||
      tok->get<std::string>() != token || operation == value.end() || !operation->is_string() ||
      operation->get<std::string>() != wire_name(op))
    return std::unexpected(response_error("response identity did not match the request"));
  const auto granted = value.find("granted");
  if (granted == value.end() || !granted->is_boolean())
    return std::unexpected(response_error("response omitted the diagnostic grant state"));
  return granted->get<bool>();
}

Result<fs::path> canonical_executable(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec)
    return std::unexpected(
        AdapterError(ErrorCode::internal, "Resolve current executable: " + ec.message()));
  fs::path canonical = fs::canonical(target, ec);
  if (ec)
    return std::unexpected(
        AdapterError(ErrorCode::internal, "Resolve current executable: " + ec.message()));
  return canonical;
}

Result<bool> request_from(const fs::path& program, Operation op,
                          const drovik_core::Deadline& deadline) {
  VOK_TRY(deadline.ensure_remaining());
  if (!vok_core::text::valid_utf8(program.native()))
    return std::unexpected(
        AdapterError(ErrorCode::internal, "Permission helper executable path is not valid UTF-8"));
  // A pid_t is 32 bits here: the parent's id always fits the variable.
  const pid_t parent = ::getpid();
  const auto identity = VOK_TRY(process::capture(parent));
  if (!identity)
    return std::unexpected(
        AdapterError(ErrorCode::internal, "Permission helper parent identity disappeared"));
  const std::string token = VOK_TRY(random_token());
  vok_os::process::Command command(program);
  command.env("DROVIK_PERMISSION_HELPER", "v1")
      .env("DROVIK_PERMISSION_OPERATION", std::string(wire_name(op)))
      .env("DROVIK_PERMISSION_TOKEN", token)
      .env("DROVIK_PERMISSION_PARENT_PID", std::to_string(parent))
      .env("DROVIK_PERMISSION_PARENT_INSTANCE", process::token(*identity))
      .env("DROVIK_PERMISSION_EXECUTABLE", program.native());
  if (!deadline.absolute())
    return std::unexpected(
        AdapterError(ErrorCode::internal, "Permission helper deadline is out of range"));
  const auto run =
      VOK_TRY(subprocess::run_with_deadline(command, "macOS permission prompt helper", deadline));
  const auto code = run.status.code();
  if (!code || *code != 0)
    return std::unexpected(
        AdapterError(ErrorCode::app_unresponsive,
                     "macOS permission prompt helper rejected its invocation")
            .with_platform_detail(bounded_text(run.err))
            .with_details(vok_core::json::Value{
                {"kind", "permission_prompt_helper"},
                {"exit_code", code ? vok_core::json::Value(*code) : vok_core::json::Value(nullptr)},
                {"complete", false}}));
  return parse_response(run.out, op, token);
}

Result<bool> request(Operation op, const drovik_core::Deadline& deadline) {
  VOK_TRY(deadline.ensure_remaining());
  const fs::path program = VOK_TRY(canonical_executable("/proc/self/exe"));
  return request_from(program, op, deadline);
}

std::optional<int> helper_from_env() {
  const char* version = std::getenv("DROVIK_PERMISSION_HELPER");
  if (version == nullptr) return std::nullopt;
  const char* operation = std::getenv("DROVIK_PERMISSION_OPERATION");
  const char* token = std::getenv("DROVIK_PERMISSION_TOKEN");
  if (std::string_view(version) != "v1" || operation == nullptr || token == nullptr) {
    std::fprintf(stderr, "unsupported permission helper request\n");
    return 2;
  }
  // X11 shows no prompt: the answer is what this session reaches.
  const drovik_core::PermissionReport r = reachable();
  const std::string_view op = operation;
  bool granted = false;
  if (op == "accessibility")
    granted = r.accessibility == "granted";
  else if (op == "screen_recording")
    granted = r.screen_recording == "granted";
  else if (op == "automation")
    granted = r.automation == "granted";
  else {
    std::fprintf(stderr, "unknown permission operation\n");
    return 2;
  }
  const vok_core::json::Value answer{
      {"version", 1}, {"token", token}, {"operation", op}, {"granted", granted}};
  std::printf("%s\n", answer.dump().c_str());
  return 0;
}

}  // namespace permission_helper

Result<drovik_core::PermissionReport> request_report(const drovik_core::Deadline& deadline) {
  if (roles::served_here()) {
    using permission_helper::Operation;
    for (const auto op :
         {Operation::accessibility, Operation::screen_recording, Operation::automation}) {
      VOK_TRY(deadline.ensure_remaining());
      VOK_TRY(permission_helper::request(op, deadline));
    }
  }
  VOK_TRY(deadline.ensure_remaining());
  return reachable();
}

// ---- the guide's launcher ----

namespace permission_guide {

namespace {

// The launch, with the program found once the lock is held.
Result<std::string> launch(const std::function<Result<fs::path>()>& locate,
                           const drovik_core::PermissionReport& report, bool wayland_only,
                           const drovik_core::LeaseLocation& where) {
  const auto missing = steps(report, wayland_only);
  if (missing.empty()) return std::string("not_needed");
  std::uint8_t mask = 0;
  for (const auto& s : missing) mask |= s.bit;
  // The lock lies in the user's own private folder, beside the interaction lease: in a folder
  // every user may write to, another user could make the file first and keep this user's
  // guide from ever starting.
  auto opened = drovik_core::storage::open_private_lock(guide_lock_path(where), true);
  if (!opened)
    return std::unexpected(
        AdapterError(ErrorCode::internal, "Could not open the permission guide lock")
            .with_platform_detail(opened.error().message()));
  const int fd = opened->release();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::string("already_running");
    return std::unexpected(
        AdapterError(ErrorCode::internal, "Could not open the permission guide lock")
            .with_platform_detail(os_text(e)));
  }
  auto located = locate();
  if (!located) {
    ::close(fd);
    return std::unexpected(located.error());
  }
  const fs::path& program = *located;
  // The guide keeps the lock through its inherited copy, as descriptor 3.
  vok_os::process::Command command(program);
  command.env_remove("DROVIK_INTERNAL_COMMAND_HOST")
      .env_remove("DROVIK_INTERNAL_HOST_SOCKET")
      .env_remove("DROVIK_INTERNAL_HOST_CLIENT")
      .env("DROVIK_PERMISSION_GUIDE_LOCK", "3")
      .env("DROVIK_PERMISSION_GUIDE", std::to_string(mask))
      .env("DROVIK_PERMISSION_GUIDE_HOST", program.native())
      .pass_fd(3, fd)
      .process_group(0)
      .streams({.input = vok_os::process::Stdio::null,
                .output = vok_os::process::Stdio::null,
                .error = vok_os::process::Stdio::null});
  auto started = command.spawn();
  ::close(fd);
  if (!started)
    return std::unexpected(
        AdapterError(ErrorCode::internal, "Could not start the macOS permission guide")
            .with_platform_detail(started.error().message()));
  std::thread([child = std::move(*started)]() mutable {
    (void)child.wait(vok_os::sync::CancelToken::never());
  }).detach();
  return std::string("started");
}

}  // namespace

fs::path guide_lock_path(const drovik_core::LeaseLocation& where) {
  return where.folder() / "drovik-permission-guide.lock";
}

Result<std::string> start_program(const fs::path& program,
                                  const drovik_core::PermissionReport& report, bool wayland_only,
                                  const drovik_core::LeaseLocation& where) {
  return launch([&]() -> Result<fs::path> { return program; }, report, wayland_only, where);
}

Result<std::string> start(const drovik_core::PermissionReport& report, bool wayland_only,
                          const drovik_core::LeaseLocation& where) {
  if (!roles::served_here()) {
    if (steps(report, wayland_only).empty()) return std::string("not_needed");
    return std::unexpected(
        drovik_core::errors::not_supported("the permission guide window of drovik"));
  }
  return launch(
      []() -> Result<fs::path> {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec)
          return std::unexpected(
              AdapterError(ErrorCode::internal, "Could not locate the drovik executable")
                  .with_platform_detail(ec.message()));
        return exe;
      },
      report, wayland_only, where);
}

}  // namespace permission_guide

}  // namespace drovik_macos::system::permissions
