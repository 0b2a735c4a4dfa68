// The resource family's making and its file notices (family.hpp); the Terminals' ends are in
// terminal_kinds.cpp.
#include "resource/family.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "vok_browser/browsers.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_host/events.hpp"
#include "vok_os/inherited_env.hpp"
#include "vok_os/shell.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_store/store.hpp"

namespace vok_host {

namespace {

// The person's interactive shell, started from this program's environment without its own
// settings and keys, with SHELL named when the environment has none.
// The terminals' sessions are kept beside the processes the project's process tool records,
// for the next start to end what a killed run left on them.
terminal::TerminalsOptions terminal_options(const HostOptions& options,
                                            const std::filesystem::path& store) {
  terminal::TerminalsOptions out{.grace = options.terminal_grace,
                                 .shell = vok_os::shell::interactive(),
                                 .environment = vok_os::env::inherited(),
                                 .sessions = store / "processes"};
  const bool named =
      std::ranges::any_of(out.environment, [](const auto& pair) { return pair.first == "SHELL"; });
  if (!named) out.environment.emplace_back("SHELL", out.shell.string());
  return out;
}

}  // namespace

std::shared_ptr<ResourceFamily> ResourceFamily::create(const Interaction& first,
                                                       std::shared_ptr<Feed> feed,
                                                       const HostOptions& options) {
  std::shared_ptr<ResourceFamily> family(new ResourceFamily(std::move(feed)));
  family->processes_ = std::make_shared<ProjectProcesses>(
      first.vok().parts().processes, first.vok().engine(), family->feed_, family->subscribers_);
  for (const auto& service : first.vok().parts().per_agent)
    if (auto browsers = std::dynamic_pointer_cast<vok_browser::Browsers>(service))
      family->browser_ = browsers->service();
  family->terminals_ =
      terminal::Terminals::create(family->feed_, family->subscribers_,
                                  terminal_options(options, first.vok().engine()->store()->root()));
  return family;
}

void ResourceFamily::start(const CancelToken& stop) {
  start_terminal_exit_forwarder(stop);
}

void ResourceFamily::files_changed(std::string_view project, std::span<const std::string> paths) {
  // One event per watching chat.
  const auto kept = subscribers_->file_watchers(project, paths);
  if (kept.empty()) return;
  const std::vector<std::string> changed(paths.begin(), paths.end());
  for (const auto& ref : kept) {
    auto written = vok_core::json::to_value(ref, vok_core::json::InvalidUtf8::replace);
    feed_->send(
        events::event_of(events::FilesChanged{.project = std::string(project),
                                              .paths = changed,
                                              .session = ref.location.session,
                                              .ref = written ? std::move(*written) : Value()}));
  }
}

}  // namespace vok_host
