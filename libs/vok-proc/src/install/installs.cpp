// The tool installer (see installs.hpp).
#include <fmt/format.h>

#include "vok_proc/install/installs.hpp"

namespace vok_proc::install {

namespace {

std::string no_match(std::string_view need) {
  return fmt::format("no program VOK installs matches `{}`.", need);
}

}  // namespace

// Both searches below use one environment snapshot, so `installed` and `way` describe the same
// PATH. The first call can wait for the login shell capture, since `env` captures on first use.
// None means that no catalog entry fits the need; a known tool that cannot be installed here still
// gives a plan, with an empty `way`.
std::optional<Plan> Installs::plan(std::string_view need) {
  const Tool* tool = processes_.installing().catalog().for_need(need);
  if (!tool) return std::nullopt;
  const auto env = processes_.installing().shell().env();
  const auto base = home();
  Plan plan{.tool = *tool, .way = std::nullopt, .installed = false};
  // One program found is enough. With `cargo` on the PATH and `rustup` absent, the Rust entry
  // still counts as installed.
  for (const auto& program : tool->programs)
    if (shell::Shell::find(program, env, base)) {
      plan.installed = true;
      break;
    }
  // Catalog order is the preference: the first way whose needed program is found wins, and a way
  // without `needs` fits at once. For pnpm the only way needs `npm`, so without it `way` stays
  // empty.
  for (const auto& way : tool->install)
    if (!way.needs || shell::Shell::find(*way.needs, env, base)) {
      plan.way = way.run;
      break;
    }
  return plan;
}

std::optional<Plan> Installs::plan_for_command(std::string_view command) {
  auto program = shell::program_of(command);
  // A word with a slash names one particular file, which an install would not put there.
  // `for_program` drops the folder part, so without this test a project's own "./node" would be
  // taken for Node.js.
  if (!program || program->find('/') != std::string::npos) return std::nullopt;
  const Tool* tool = processes_.installing().catalog().for_program(*program);
  if (!tool) return std::nullopt;
  return plan(tool->id);
}

bool Installs::knows(std::string_view need) {
  return processes_.installing().catalog().for_need(need) != nullptr;
}

std::string Installs::find(std::string_view need, const vok_os::sync::CancelToken&) {
  auto p = plan(need);
  if (!p) return no_match(need);
  if (p->installed)
    return fmt::format("{} is installed. Run it with {}.", p->tool.label, "process.start");
  // The message carries the tool's id and not the caller's words, because the id leads `for_need`
  // back to a catalog entry when it is handed to `acquire`.
  if (p->way)
    return fmt::format(
        "{} is not installed. acquire_capability with need \"{}\" asks the person to install it "
        "(`{}`).",
        p->tool.label, p->tool.id, *p->way);
  return fmt::format("{} is not installed, and this computer has no way VOK knows to install it.",
                     p->tool.label);
}

std::string Installs::propose(std::string_view need, const vok_os::sync::CancelToken&) {
  auto p = plan(need);
  if (!p) return no_match(need);
  if (p->way)
    return fmt::format(
        "Installing {} runs `{}` on this computer, as the person, after they allow it. They can "
        "watch it in Processes.",
        p->tool.label, *p->way);
  return fmt::format("VOK has no way to install {} here.", p->tool.label);
}

// Blocks until the installing process ends, `longest_` has passed or `cancel` fires. The outcome
// is judged by looking for the tool's programs again, not by the exit code.
vok_runtime::acquire::AcquisitionResult Installs::acquire(std::string_view need, bool approved,
                                                          const vok_os::sync::CancelToken& cancel) {
  using Result = vok_runtime::acquire::AcquisitionResult;
  auto p = plan(need);
  if (!p) return Result{.message = no_match(need), .tools = {}, .acquired = false};
  const auto& label = p->tool.label;
  // Comes before the approval test: a tool that is already there is reported as acquired even when
  // `approved` is false, and nothing is started.
  if (p->installed)
    return Result{.message = fmt::format("{} is installed. Start the process again.", label),
                  .tools = {},
                  .acquired = true};
  if (!approved)
    return Result{
        .message = fmt::format("The person did not install {}. Do what you can without it "
                               "and say what is missing.",
                               label),
        .tools = {},
        .acquired = false};
  if (!p->way)
    return Result{.message = fmt::format("VOK has no way to install {} on this computer (it needs "
                                         "pkexec with apt-get, npm or pipx). Tell the person what "
                                         "is missing.",
                                         label),
                  .tools = {},
                  .acquired = false};
  // Drops the note of an earlier attempt, so that a failure found later under this id belongs to
  // this run. When the start itself fails, the error goes into the answer and no failure is
  // recorded.
  processes_.installing().clear_failure(p->tool.id);
  auto started = processes_.start(
      home(), Start{.command = *p->way, .folder = "", .open = std::nullopt, .port = std::nullopt});
  if (!started)
    return Result{
        .message = fmt::format("{} was not installed: {}", label, started.error().message()),
        .tools = {},
        .acquired = false};
  // The wait does not stop the process: when it ends by time or by cancelling, the install goes on
  // running in the service.
  auto ended = processes_.wait_end(started->id, longest_, cancel);
  // Must come before the second `plan`. The environment is cached, and the start-up files may add
  // PATH entries only now that the install has made its folders; with the old copy a fresh program
  // could be missed.
  processes_.installing().shell().refresh();
  auto again = plan(p->tool.id);
  if (again && again->installed) {
    processes_.installing().clear_failure(p->tool.id);
    return Result{.message = fmt::format("{} is installed. Start the process again.", label),
                  .tools = {},
                  .acquired = true};
  }
  // This text stays when the process had not ended by the time the wait returned. An exit without
  // a code is shown as -1.
  std::string reason = "it did not finish in time";
  if (ended && ended->state == State::exited)
    reason = fmt::format("it ended with exit {}", ended->code.value_or(-1));
  else if (ended && ended->state == State::stopped)
    reason = "it was stopped";
  // At most the last 1500 characters, already scrubbed of credentials by `output`; the same tail
  // goes into the record and the answer.
  const auto tail = processes_.output(started->id, 1500).value_or("");
  processes_.installing().record_failure(
      p->tool.id, fmt::format("{}. The end of its output:\n{}", reason, tail));
  return Result{.message = fmt::format("{} was not installed: {}. The end of its output:\n{}",
                                       label, reason, tail),
                .tools = {},
                .acquired = false};
}

}  // namespace vok_proc::install
