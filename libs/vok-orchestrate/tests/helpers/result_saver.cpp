// A runtime that ends a turn of conversation work and dies before the turn is recorded.
//
//   vok_orchestrate_test_saver <store root> <project> <task> <input> <answer>
//
// It opens the store, takes the task's work (its execution owner becomes this runtime),
// opens the task's conversation and begins a turn there, then saves `answer` as the turn's
// result. Once the result is retained and before the turn is recorded it prints "retained"
// (or "error: …" on any failure) and waits for its input to close, or for SIGKILL, which is
// what the tests send. When its input closes instead it exits with status 3 without
// recording the turn.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/general/results.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"

namespace {

int saver_fail(const std::string& why) {
  std::cout << "error: " << why << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: vok_orchestrate_test_saver <store root> <project> <task> <input> "
                 "<answer>\n";
    return 2;
  }
  const std::string task = argv[3];
  const std::string input = argv[4];
  auto opened = vok_store::Store::open(argv[1]);
  if (!opened) return saver_fail(opened.error().message());
  auto store = std::make_shared<vok_store::Store>(std::move(*opened));
  auto engine = std::make_shared<const vok_runtime::engine::Engine>(
      vok_runtime::engine::Engine::create(store, vok_tools::Registry()));
  auto core = vok_orchestrate::core::Inner::make(vok_orchestrate::core::CoreSettings{
      .engine = engine,
      .project = argv[2],
      .driver = [](vok_orchestrate::core::Handle, std::string,
                   std::optional<vok_orchestrate::core::ExecutionLease>) {}});
  if (!core) return saver_fail(core.error().message());
  auto record = vok_orchestrate::record::get_task(*store, task);
  if (!record || !*record) return saver_fail("no task " + task);
  (*record)->execution_owner = (*core)->claimant().token;
  if (auto saved = vok_orchestrate::record::save_task(*store, **record); !saved)
    return saver_fail(saved.error().message());
  auto conversation = vok_runtime::session::open_for_execution(*engine, *(*record)->conversation);
  if (!conversation || !*conversation) return saver_fail("no conversation");
  if (auto begun = (*conversation)->begin_turn_with(*engine, input, std::nullopt, {}); !begun)
    return saver_fail(begun.error().message());
  vok_runtime::harness::HarnessOutcome outcome;
  outcome.answer = argv[5];
  outcome.steps = 1;
  auto done =
      vok_orchestrate::general::save_work_result(**core, task, **conversation, input, outcome, [] {
        std::cout << "retained" << std::endl;
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        std::_Exit(3);
      });
  if (!done) return saver_fail(done.error().message());
  return 0;
}
