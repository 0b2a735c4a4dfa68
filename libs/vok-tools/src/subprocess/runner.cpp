// The subprocess runner: start a program in a process group of its own, drain both
// outputs, wait for the first of cancellation, the program's end and the time-out, cut
// the group down when the run is cut short, and (contained runs) make sure nothing of the
// group is left.
//
// Ownership does the cleaning on every way out: the group's Tree kills the whole group
// when it is destroyed while armed, and the Child (kill on drop) kills the program. A run
// lets the group go without a signal only on purpose: a program that exited by itself in a
// run that is not contained keeps what it started; a contained run disarms the Tree once
// the group has been seen empty.
#include "vok_tools/subprocess/runner.hpp"

#include <fmt/format.h>

#include "subprocess/deadline.hpp"
#include "vok_os/find.hpp"
#include "vok_os/process/tree.hpp"

namespace vok_tools::subprocess {

namespace {

using vok_os::sync::CancelToken;
using namespace std::chrono_literals;

// How long each output may take to end after the program has (a descendant may hold the
// pipe open); a contained group gets 2 seconds to empty inside Tree::stop.
constexpr auto kOutputGrace = 2s;

enum class RunEnd { exited, no_status, wait_failed, timed_out, cancelled };

}  // namespace

Spec Spec::create(std::string program) {
  Spec spec;
  spec.program = std::move(program);
  return spec;
}

vok_os::process::Command tool_command(std::string_view program, std::span<const std::string> args) {
  auto cmd = vok_os::process::command(std::filesystem::path(std::string(program)));
  cmd.env_public()
      .args(args)
      .streams({.input = vok_os::process::Stdio::null,
                .output = vok_os::process::Stdio::piped,
                .error = vok_os::process::Stdio::piped})
      .kill_on_drop(true);
  return cmd;
}

std::optional<std::filesystem::path> which(std::string_view name) {
  return vok_os::find::program(std::filesystem::path(std::string(name)));
}

std::string timeout_note(std::uint64_t secs) {
  return fmt::format("(killed after {}s timeout)", secs);
}

vok_core::Expected<Run, ContainedError> run_managed(const Spec& spec, bool contained,
                                                    const CancelToken& cancelled) {
  Run run;
  run.command.reserve(spec.args.size() + 1);
  run.command.push_back(spec.program);
  run.command.insert(run.command.end(), spec.args.begin(), spec.args.end());

  auto cmd = tool_command(spec.program, spec.args);
  if (spec.cwd) cmd.current_dir(*spec.cwd);
  if (spec.env) {
    cmd.env_clear();
    for (const auto& [name, value] : *spec.env) cmd.env(name, value);
  }
  auto started = cmd.spawn();
  if (!started) {
    return std::unexpected(ContainedError{
        .error = AdapterError::ToolUnavailable{spec.program, started.error().message()},
        .cleanup_failed = false});
  }
  vok_os::process::Child child = std::move(*started);
  // The child leads its own group, so the group id is its process id.
  vok_os::process::Tree group(child.id());
  if (contained && !group.armed()) {
    (void)child.kill();  // already gone, or nothing more can be done
    group.terminate();
    return std::unexpected(
        ContainedError{.error = AdapterError::Tool{"could not attach contained process cleanup"},
                       .cleanup_failed = true});
  }

  Reader out = drain(child.take_stdout(), spec.tail, spec.on_output,
                     spec.stdout_bytes ? Decode::bytes : Decode::lossy_utf8);
  Reader err = drain(child.take_stderr(), spec.tail, spec.on_output);

  // Cancellation is looked at before the program's end on every wake-up: when both are
  // there at once, the run counts as cancelled.
  RunEnd end = RunEnd::cancelled;
  std::optional<vok_os::process::ExitStatus> status;
  const auto deadline = spec.timeout ? detail::deadline_after(*spec.timeout) : std::nullopt;
  if (!cancelled.cancelled()) {
    auto waited = deadline ? child.wait_until(cancelled, *deadline) : child.wait(cancelled);
    if (cancelled.cancelled()) {
      end = RunEnd::cancelled;
    } else if (waited) {
      status = *waited;
      end = waited->code() ? RunEnd::exited : RunEnd::no_status;
    } else if (waited.error().kind() == vok_os::IoErrorKind::timed_out) {
      end = RunEnd::timed_out;
    } else {
      end = RunEnd::wait_failed;  // the reason is of no use to the caller
    }
  }

  if (end == RunEnd::timed_out || end == RunEnd::cancelled) {
    group.terminate();
    (void)child.kill();  // the group's SIGKILL reached it already, or it had ended
    (void)child.wait(CancelToken::never());  // reaps it; a failure leaves nothing to do
  }
  if (contained) {
    if (auto stopped = group.stop(CancelToken::never()); !stopped) {
      // Both drains stop as their Readers go on return; the group is killed once more.
      group.terminate();
      return std::unexpected(ContainedError{
          .error =
              AdapterError::Tool{"contained process cleanup failed: " + stopped.error().message()},
          .cleanup_failed = true});
    }
  }
  // What a program that exited by itself left in its group is left alone, unless the run
  // timed out; a run cut short has just killed the group.
  if (!contained) (void)group.disarm();

  run.stdout = std::move(out).finish(kOutputGrace);
  run.stderr = std::move(err).finish(kOutputGrace);
  if (end == RunEnd::timed_out && spec.timeout) {
    if (!run.stderr.empty() && run.stderr.back() != '\n') run.stderr.push_back('\n');
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*spec.timeout).count();
    run.stderr += timeout_note(secs > 0 ? static_cast<std::uint64_t>(secs) : 0);
  }
  switch (end) {
    case RunEnd::exited:
      run.code = *status->code();
      break;
    case RunEnd::timed_out:
      run.code = 124;
      break;
    case RunEnd::cancelled:
      run.code = 130;
      break;
    case RunEnd::no_status:
    case RunEnd::wait_failed:
      run.code = -1;
      break;
  }
  return run;
}

Result<Run> run_spec(const Spec& spec) {
  auto run = run_managed(spec, false, CancelToken::never());
  if (!run) return std::unexpected(std::move(run.error().error));
  return std::move(*run);
}

vok_core::Expected<Run, ContainedError> run_contained(const Spec& spec, const CancelToken& token) {
  return run_managed(spec, true, token);
}

}  // namespace vok_tools::subprocess
