// The build programs' sandbox command line (sandbox.hpp).
#include "vok_cad/process/sandbox.hpp"

#include <string>

#include "vok_cad/process/call_filter.hpp"

#include "vok_exec/sandbox.hpp"

namespace vok_cad::process {

// Finds bubblewrap and builds the command line that starts another program inside it. The result
// is a plain spec, which run_on can execute together with the call filter.
Result<std::filesystem::path> bubblewrap() {
  const auto found = vok_exec::Sandbox::native();
  if (!found || found->kind != vok_exec::Sandbox::Kind::bubblewrap)
    return std::unexpected(Error("Sandboxed builds need bubblewrap on this computer"));
  return found->program;
}

vok_tools::subprocess::Spec confined(const std::filesystem::path& bwrap,
                                     const Confinement& confinement,
                                     const std::filesystem::path& program,
                                     std::span<const std::string> args, Env env,
                                     std::optional<std::chrono::nanoseconds> timeout) {
  auto spec = vok_tools::subprocess::Spec::create(bwrap.string());
  spec.args = vok_exec::sandbox::bwrap::base_args();
  // Each folder keeps its own path inside the sandbox, and the "try" form skips one that does not
  // exist.
  for (const auto& folder : confinement.readable)
    spec.args.insert(spec.args.end(), {"--ro-bind-try", folder.string(), folder.string()});
  // run_on passes the filter under this same number, so the two must agree.
  if (confinement.call_filter)
    spec.args.insert(spec.args.end(), {"--seccomp", std::to_string(kCallFilterFd)});
  const std::string stage = confinement.stage.string();
  // bubblewrap applies these in order: the stage is bound writable, then only the root mount turns
  // read-only. The "--" keeps the program's arguments from being read as bubblewrap options.
  spec.args.insert(spec.args.end(), {"--bind", stage, stage, "--remount-ro", "/", "--chdir", stage,
                                     "--", program.string()});
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = std::move(env);
  spec.cwd = confinement.stage;
  spec.timeout = timeout;
  return spec;
}

}  // namespace vok_cad::process
