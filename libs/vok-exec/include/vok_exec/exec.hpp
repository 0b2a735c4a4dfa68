// The code-run tool: the adapter "code" with its one action "code.run", which runs one whole
// program that the model writes, once, with a language runtime, contained by the sandbox: no
// network, the project folder as its working folder and (with its own work folder) the only
// place it may write, the project's protected dot-folders read-only, and none of the
// person's own programs or files.
//
// A call passes, in order: its checks, the admission (two runs at a time, eight waiting, one
// per project folder), and a run task of its own that makes the runtime ready, prepares the
// run folder, runs the sandboxed program as a contained subprocess with a time limit, and
// finishes. The run task owns the admission permit, so a run whose caller gave up (its turn
// was stopped) still ends its program's process group and removes its run folder before its
// slot is free again; the caller returns at once with "code run cancelled".
//
// After a run whose process group could not be cleaned up the admission is closed for good:
// no code run is admitted until the application restarts, and `health` says so.
//
// Thread safety: the tool may be called from any thread, several runs at once; its shared
// state (runtimes, admission) is reference-counted and otherwise immutable, but for `shown`,
// which is set at start-up before the tool is shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vok_exec/admission.hpp"
#include "vok_exec/runtime.hpp"
#include "vok_exec/sandbox.hpp"
#include "vok_os/io_error.hpp"
#include "vok_runtime/distill/distiller.hpp"
#include "vok_tools/adapter.hpp"

namespace vok_exec {

inline constexpr std::uint64_t DEFAULT_TIMEOUT_SECS = 120;
inline constexpr std::uint64_t MAX_TIMEOUT_SECS = 600;
// The end of each output stream a run keeps.
inline constexpr std::size_t OUTPUT_KEEP_BYTES = 16'000;

class Exec final : public vok_tools::Adapter {
 public:
  // The tool over the runs folder and the runtimes (the first is the default); none when the
  // computer has no sandbox (`Sandbox::native`). Creates nothing on disk.
  static std::optional<std::shared_ptr<Exec>> create(
      std::filesystem::path runs, std::vector<std::shared_ptr<Runtime>> runtimes);
  // The same with a given sandbox (tests, and callers that probed one themselves).
  static std::shared_ptr<Exec> with_sandbox(Sandbox sandbox, std::filesystem::path runs,
                                            std::vector<std::shared_ptr<Runtime>> runtimes);

  // How the person sees what a run writes (the file kinds the files view shows); empty by
  // default. Set before the tool is shared.
  std::string shown;

  std::string name() override { return "code"; }
  std::vector<vok_tools::ActionDescriptor> actions() override;
  // The same list, kept while what it is made from stays the same.
  vok_tools::ActionList action_list() override;
  vok_tools::AdapterHealth health(const vok_os::sync::CancelToken& cancel) override;
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value input,
                                                 const vok_tools::RunCtx& ctx,
                                                 const vok_os::sync::CancelToken& cancel) override;
  std::vector<std::string> continued(std::span<const std::string>) override { return {}; }
  std::optional<std::string> summary() override {
    return "run a program, contained: the project's files only, no network, none of the "
           "person's programs";
  }

  // The runtime of that name, or the first without a name; BadInput "runtime is one of: …".
  vok_tools::Result<std::shared_ptr<Runtime>> runtime(std::optional<std::string_view> name) const;
  // Writes each runtime's skills as <folder>/<name>/SKILL.md (a file already holding the text
  // is left alone) and removes the sub-folders of skills no longer offered.
  vok_os::IoResult<void> write_skills(const std::filesystem::path& folder) const;

  const std::shared_ptr<admission::Admission>& admission() const { return admission_; }
  const Sandbox& sandbox() const { return sandbox_; }

 private:
  Exec(Sandbox sandbox, std::filesystem::path runs, std::vector<std::shared_ptr<Runtime>> runtimes);
  // The descriptions made afresh from the runtimes and `shown`.
  std::vector<vok_tools::ActionDescriptor> descriptions();

  Sandbox sandbox_;
  std::filesystem::path folder_;
  std::vector<std::shared_ptr<Runtime>> runtimes_;
  std::shared_ptr<admission::Admission> admission_;
};

// The text `code.run`'s result is distilled to for the model (none for other actions).
vok_runtime::distill::Distiller distill();

// The text when it has at most `n` characters; else its last `n` characters after
// "[{dropped} earlier characters not shown]" and a line feed.
std::string tail(std::string_view text, std::size_t n);

}  // namespace vok_exec
