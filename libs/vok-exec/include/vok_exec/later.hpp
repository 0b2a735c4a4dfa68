// The code-run tool as a program's start knows it: the adapter "code" in its place among the
// tools from the first moment, made whole once the computer has said whether it can contain a
// run. Asking it (a trial run of the sandbox, the system Python's modules) and writing the
// runtimes' skills take a few hundredths of a second, which the start does not wait for:
// `LaterExec` asks on a thread of its own, and every slot but `name` waits for that answer
// before it answers, so nothing ever reads the tool half made. Without a sandbox the tool
// offers no action and answers every call as an unknown action, as if it were not there.
//
// The folder the runtimes' skills are written to counts as a skill folder only once they are
// written: `skills_written` waits for the answer, so a skill catalog that asks it first (the
// engine's `skill_dirs`) never reads the folder before the probe filled it.
//
// Thread safety: every operation may be called from any thread; the answer is set once. The
// probe's thread is joined when the tool goes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vok_exec/exec.hpp"
#include "vok_os/sync/watch.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_exec {

class LaterExec final : public vok_tools::Adapter {
 public:
  // What the probe found: the tool (null when the computer cannot contain a run) and whether
  // its skills were written.
  struct Found {
    std::shared_ptr<Exec> exec;
    bool skills_written = false;
  };
  using Probe = std::move_only_function<Found()>;

  // Runs `probe` on a thread of its own ("vok-code-probe").
  static std::shared_ptr<LaterExec> start(Probe probe);
  ~LaterExec() override;
  LaterExec(const LaterExec&) = delete;
  LaterExec& operator=(const LaterExec&) = delete;

  // The probe's answer, once it is there; none when `cancel` fires first.
  std::optional<Found> found(const vok_os::sync::CancelToken& cancel) const;
  // Whether the skills folder holds the runtimes' skills (waits for the answer).
  bool skills_written() const;

  std::string name() override { return "code"; }
  std::vector<vok_tools::ActionDescriptor> actions() override;
  vok_tools::ActionList action_list() override;
  vok_tools::AdapterHealth health(const vok_os::sync::CancelToken& cancel) override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;
  std::vector<std::string> continued(std::span<const std::string> work_items) override;
  std::optional<std::string> summary() override;

 private:
  using Answer = vok_os::sync::Watch<std::optional<Found>>;
  explicit LaterExec(Answer::Receiver answer) : answer_(std::move(answer)) {}
  // The tool, waiting without end; null without one.
  std::shared_ptr<Exec> exec() const;

  Answer::Receiver answer_;
  std::jthread probe_;
};

}  // namespace vok_exec
