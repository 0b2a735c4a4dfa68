// A runtime for the recovery tests that is killed in the middle of a task's turn:
//
//   vok_orchestrate_test_crash_runner <store root> <project> <task> <mode>
//
// It opens the store, loads the project into an orchestrator core and starts the task. In the
// modes "plain", "asked" and "cut" the task's driver begins a turn as the real one does (the
// task running, an attempt counted, a call without outcome recorded) and then, for "asked",
// waits for the person's answer to a question, or, for "cut", starts a change (a mutating
// call running in this process). In the modes "turn-plain", "turn-asked" and "turn-cut" the
// task runner runs the real task turn on the scripted mock model, whose first step calls
// "notes.read" (a read that never returns), or "notes.write" asked through a gate whose
// person never answers, or "notes.write" allowed at once (a change that never returns). It prints
// "running" once the turn is under way and waits there until its input closes or it is
// killed, which is what the tests do.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "../one_model_lanes.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/value.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_orchestrate/core/agents.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/core/owners.hpp"
#include "vok_orchestrate/core/runs.hpp"
#include "vok_orchestrate/core/tasks.hpp"
#include "vok_orchestrate/core/waits.hpp"
#include "vok_orchestrate/drive/loading.hpp"
#include "vok_orchestrate/drive/runner.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_store/store.hpp"
#include "vok_tools/adapter.hpp"
#include "vok_tools/registry.hpp"

namespace {

using namespace vok_orchestrate;

// Says the turn is under way and waits until the input closes, then ends the process.
[[noreturn]] void crash_hold() {
  std::cout << "running" << std::endl;
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

// "notes.read" reads and "notes.write" changes; neither returns.
class CrashNotes final : public vok_tools::Adapter {
 public:
  std::string name() override { return "notes"; }
  std::vector<vok_core::ActionDescriptor> actions() override {
    return {vok_core::ActionDescriptor::create("notes.read", "Reads the notes",
                                               vok_core::action::RiskTier::Read),
            vok_core::ActionDescriptor::create("notes.write", "Writes a note",
                                               vok_core::action::RiskTier::Mutate)};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, vok_tools::Value,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    crash_hold();
  }
};

// The person behind the gate, who is asked and never answers.
class CrashSilent final : public vok_runtime::approval::Approver {
 public:
  std::optional<vok_runtime::approval::ApprovalDecision> decide(
      const vok_runtime::approval::ApprovalRequest&, const vok_os::sync::CancelToken&) override {
    crash_hold();
  }
};

// The person behind the gate, who allows every change at once.
class CrashAllow final : public vok_runtime::approval::Approver {
 public:
  std::optional<vok_runtime::approval::ApprovalDecision> decide(
      const vok_runtime::approval::ApprovalRequest&, const vok_os::sync::CancelToken&) override {
    return vok_runtime::approval::ApprovalDecision::AllowOnce;
  }
};

// The settings of a core whose task runner runs the real turn of `mode` ("turn-…").
core::CoreSettings real_turn(core::EngineHandle& engine, std::shared_ptr<vok_store::Store> store,
                             const std::string& mode) {
  vok_tools::Registry registry;
  registry.register_adapter(std::make_shared<CrashNotes>());
  engine = std::make_shared<const vok_runtime::engine::Engine>(
      vok_runtime::engine::Engine::create(std::move(store), std::move(registry)));
  const std::string action = mode == "turn-plain" ? "notes.read" : "notes.write";
  const std::string script =
      R"([{"tool_calls": [{"name": ")" + action + R"(", "arguments": {}}]}])";
  std::shared_ptr<vok_model::Provider> model(std::move(
      *vok_model::mock::MockProvider::from_script_text(script, std::chrono::milliseconds(0))));
  std::shared_ptr<vok_runtime::approval::ApprovalGate> gate;
  if (mode == "turn-asked")
    gate = std::make_shared<vok_runtime::approval::ApprovalGate>(std::make_shared<CrashSilent>());
  if (mode == "turn-cut")
    gate = std::make_shared<vok_runtime::approval::ApprovalGate>(std::make_shared<CrashAllow>());
  return core::CoreSettings{.engine = engine,
                            .driver = core::task_runner(),
                            .models = std::make_shared<testing::OneModelLanes>(std::move(model)),
                            .gate = std::move(gate)};
}

void mid_turn(core::Inner& core, const std::string& task, const std::string& mode) {
  auto running = core.tasks().update_task(task, [&](record::TaskRecord& r) {
    r.state = record::TaskState::Running;
    r.waiting_on.reset();
    r.attempts += 1;
    r.started_ms = record::now_ms() - 1;
    r.tool_calls.push_back(record::ToolCallRecord{.id = "c1", .action = "fs.read"});
    if (mode == "asked") {
      vok_runtime::approval::ApprovalRequest request;
      request.action = "fs.write";
      r.question = record::Question::ask(std::move(request), record::now_ms());
      r.state = record::TaskState::Waiting;
      r.waiting_on = "your answer";
    }
  });
  if (!running) return;
  if (mode == "cut") {
    const auto agent = core.agents().agent(running->owner);
    auto call = vok_core::Invocation::create("fs.write", vok_core::RiskTier::Mutate,
                                             vok_core::json::Value::object());
    call.status = vok_core::InvocationStatus::Running;
    call.pid = static_cast<std::uint32_t>(::getpid());
    call.pid_start = vok_runtime::process::own_start();
    if (!agent || !core.store().invocations().create(agent->scope, call)) return;
  }
  crash_hold();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: vok_orchestrate_test_crash_runner <store root> <project> <task> "
                 "<plain|asked|cut|turn-plain|turn-asked|turn-cut>\n";
    return 2;
  }
  auto opened = vok_store::Store::open(argv[1]);
  if (!opened) {
    std::cout << "error: " << opened.error().message() << std::endl;
    return 1;
  }
  auto store = std::make_shared<vok_store::Store>(std::move(*opened));
  const std::string mode = argv[4];
  core::EngineHandle engine;
  core::CoreSettings settings;
  if (mode.starts_with("turn-")) {
    settings = real_turn(engine, store, mode);
  } else {
    engine = std::make_shared<const vok_runtime::engine::Engine>(
        vok_runtime::engine::Engine::create(store, vok_tools::Registry()));
    settings = core::CoreSettings{
        .engine = engine,
        .driver = [mode](core::Handle core, std::string task,
                         std::optional<core::ExecutionLease> lease) {
          mid_turn(*core, task, mode);
          core->owners().give_back(std::move(lease));  // reached only when the turn could not begin
          std::cout << "error: the turn did not begin" << std::endl;
          std::_Exit(1);
        }};
  }
  settings.project = argv[2];
  auto made = core::Inner::make(std::move(settings));
  if (!made) {
    std::cout << "error: " << made.error().message() << std::endl;
    return 1;
  }
  core::Handle core = std::move(*made);
  auto loaded = core::Loading{*core}.load(true);
  if (!loaded) {
    std::cout << "error: " << loaded.error().message() << std::endl;
    return 1;
  }
  if (auto started = core->runs().start(argv[3]); !started) {
    std::cout << "error: " << started.error().message() << std::endl;
    return 1;
  }
  core->waits().wait_drivers();  // never returns: the driver waits until the process ends
  return 0;
}
