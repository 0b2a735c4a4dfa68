// The tool installer: the acquisition provider for the developer tools of the install
// catalog. It tells the model whether a tool is installed or installable and what an install
// would run, and, once the person allowed it, runs the install command as an ordinary project
// process in the person's home folder (listed, stoppable, its output kept), waits for it
// (at most 20 minutes), looks again and reports. A failed install is remembered by the process
// service, so later starts of the tool's programs say so instead of asking again.
//
// The installer keeps no state of its own; it holds the service handle.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "vok_proc/install_catalog.hpp"
#include "vok_proc/processes.hpp"
#include "vok_runtime/capability/acquire.hpp"

namespace vok_proc::install {

struct Plan {
  Tool tool;
  std::optional<std::string> way;  // the command of the first usable way
  bool installed = false;          // one of its programs is found
};

class Installs final : public vok_runtime::acquire::AcquisitionProvider {
 public:
  explicit Installs(Processes processes, std::chrono::seconds longest = std::chrono::seconds(1200))
      : processes_(std::move(processes)), longest_(longest) {}

  std::optional<Plan> plan(std::string_view need);
  std::optional<Plan> plan_for_command(std::string_view command);

  std::string find(std::string_view need, const vok_os::sync::CancelToken& cancel) override;
  std::string propose(std::string_view need, const vok_os::sync::CancelToken& cancel) override;
  vok_runtime::acquire::AcquisitionResult acquire(std::string_view need, bool approved,
                                                  const vok_os::sync::CancelToken& cancel) override;
  bool active() override { return true; }
  std::optional<std::string> offer() override { return std::nullopt; }
  bool knows(std::string_view need) override;
  bool asks_a_person(std::string_view) override { return false; }

 private:
  Processes processes_;
  std::chrono::seconds longest_;
};

}  // namespace vok_proc::install
