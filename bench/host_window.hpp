// A host over a window's conversation on a store of its own, for the host's benchmarks: the
// mock model with an empty script, no critic. `configure` changes the application before it
// opens (an orchestrator factory); `prepare` adds what the benchmark reads (conversations,
// orchestrators) before the host opens over the interaction. Failures throw: a benchmark
// that cannot set up has nothing to measure.
#pragma once

#include <stdlib.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "vok_host/host.hpp"
#include "vok_host/open.hpp"
#include "vok_interact/interaction/app.hpp"
#include "vok_interact/interaction/interaction.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_turn/approval/channel.hpp"

namespace vok_bench {

struct HostWindow {
  vok_test::TempDir root;
  std::shared_ptr<vok_host::Host> host;
};

inline std::unique_ptr<HostWindow> open_host_window(
    const std::function<vok_interact::interaction::App(vok_interact::interaction::App)>& configure,
    const std::function<void(vok_interact::interaction::Interaction&)>& prepare) {
  auto w = std::make_unique<HostWindow>();
  ::setenv("VOK_PROVIDER", "mock", 1);
  ::setenv("VOK_MOCK_SCRIPT", w->root.write("script.json", "[]").c_str(), 1);
  vok_interact::interaction::App app("VOK");
  app.builder = vok_sdk::Vok::builder().store_root(w->root.path()).critic(false);
  if (configure) app = configure(std::move(app));
  auto [approver, rx] = vok_turn::approval::ChannelApprover::channel();
  auto opened = vok_interact::interaction::App::open(std::move(app), {}, approver);
  if (!opened) throw std::runtime_error(opened.error().chain());
  if (prepare) prepare(opened->interaction);
  w->host = vok_host::open_host(std::move(opened->interaction), std::move(rx));
  return w;
}

}  // namespace vok_bench
