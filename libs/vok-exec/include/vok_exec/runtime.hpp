// A language runtime of the code-run tool. The tool knows no language itself: it asks the
// runtime for the interpreter, its arguments, its environment and the folders it needs, and
// it offers the runtime's skills to the agents.
//
// Thread safety: runtimes are shared by the tool and its run tasks; every operation may be
// called from any thread, and `ready` from several runs at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vok_core/result.hpp"
#include "vok_exec/error.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_exec {

// What a runtime gives the code-run tool to start one run.
struct Launch {
  std::filesystem::path program;                         // the interpreter
  std::vector<std::string> args;                         // placed before the code file
  std::vector<std::pair<std::string, std::string>> env;  // added to the base environment
  std::vector<std::filesystem::path> readable;           // folders the run may read
  std::vector<std::pair<std::filesystem::path, std::string>> seeds;  // copied into the home
  std::string file;                                                  // the code file's name
};

// (skill name, skill text).
using Skill = std::pair<std::string, std::string>;

class Runtime {
 public:
  virtual ~Runtime() = default;

  // 1. The runtime's name, by which a run chooses it.
  virtual std::string name() const = 0;
  // 2. One line for the model on what the runtime offers.
  virtual std::string says() const = 0;
  // 3. None when the runtime can be used (now or after its setup); else the reason.
  virtual std::optional<std::string> available() const = 0;
  // 4. Sets the runtime up when needed and gives the launch of one run, or the reason it
  //    cannot as ExecError::Setup. Blocks; a setup under way goes on when `cancel` fires, the
  //    caller stops waiting for nothing but its own turn.
  virtual Result<Launch> ready(const vok_os::sync::CancelToken& cancel) = 0;
  // 5. The skills the runtime brings.
  virtual std::vector<Skill> skills() const = 0;
};

}  // namespace vok_exec
