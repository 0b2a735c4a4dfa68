// A runtime for the recovery tests that is killed in the middle of a task's turn:
//
//   vok_orchestrate_test_crash_runner <store root> <project> <task> <plain|asked|cut>
//
// It opens the store, loads the project into an orchestrator core and starts the task, whose
// driver begins a turn as the real one does (the task running, an attempt counted, a call
// without outcome recorded) and then, for "asked", waits for the person's answer to a
// question, or, for "cut", starts a change (a mutating call running in this process). It
// prints "running" once the turn is under way and waits there until its input closes or it
// is killed, which is what the tests do.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "vok_core/invocation.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_store/store.hpp"

namespace {

using namespace vok_orchestrate;

void mid_turn(core::Inner& core, const std::string& task, const std::string& mode) {
  auto running = core.update_task(task, [&](record::TaskRecord& r) {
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
    const auto agent = core.agent(running->owner);
    auto call = vok_core::Invocation::create("fs.write", vok_core::RiskTier::Mutate,
                                             vok_core::json::Value::object());
    call.status = vok_core::InvocationStatus::Running;
    call.pid = static_cast<std::uint32_t>(::getpid());
    call.pid_start = vok_runtime::process::own_start();
    if (!agent || !core.store().invocations().create(agent->scope, call)) return;
  }
  std::cout << "running" << std::endl;
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: vok_orchestrate_test_crash_runner <store root> <project> <task> "
                 "<plain|asked|cut>\n";
    return 2;
  }
  auto opened = vok_store::Store::open(argv[1]);
  if (!opened) {
    std::cout << "error: " << opened.error().message() << std::endl;
    return 1;
  }
  auto store = std::make_shared<vok_store::Store>(std::move(*opened));
  auto engine = std::make_shared<const vok_runtime::engine::Engine>(
      vok_runtime::engine::Engine::create(store, vok_tools::Registry()));
  const std::string mode = argv[4];
  auto made = core::Inner::make(core::CoreSettings{
      .engine = engine,
      .project = argv[2],
      .driver = [mode](core::Handle core, std::string task,
                       std::optional<core::ExecutionLease> lease) {
        mid_turn(*core, task, mode);
        core->give_back(std::move(lease));  // reached only when the turn could not begin
        std::cout << "error: the turn did not begin" << std::endl;
        std::_Exit(1);
      }});
  if (!made) {
    std::cout << "error: " << made.error().message() << std::endl;
    return 1;
  }
  core::Handle core = std::move(*made);
  auto loaded = core->load(true);
  if (!loaded) {
    std::cout << "error: " << loaded.error().message() << std::endl;
    return 1;
  }
  if (auto started = core->start(argv[3]); !started) {
    std::cout << "error: " << started.error().message() << std::endl;
    return 1;
  }
  core->wait_drivers();  // never returns: the driver waits until the process ends
  return 0;
}
