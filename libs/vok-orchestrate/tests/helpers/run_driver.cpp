// A second runtime for the automation run tests: it drives one run of a store folder until the
// run waits for the person, says so, and is killed there.
//
//   vok_orchestrate_test_run_driver <store root> <project> <run id> [change]
//
// It opens the store, makes the project's orchestrator core and executes the run. When the run
// waits for an answer it prints "waiting <question id>" for each question it asked, those of
// its steps first (or "ended <phase>" when the run ended first, "error: …" on a failure) and
// waits for its input to close, or for SIGKILL. With "change" its engine offers "notes.write"
// (a change, never run here) and every model lane answers with a model whose one step
// calls it, so a general agent's step stops at the change's question.
//
//   vok_orchestrate_test_run_driver <store root> <project> <endpoint> deliver <connection>
//                                   <event> <event ms>
//
// Admits the webhook event (inputs {"topic": "rain"}) signed by `connection`, logs the
// delivery and executes its run as the receiver does before it answers 202, prints "answered <run
// id>" (or "error: …") and kills itself with SIGKILL at that very point, whatever its run's driver
// did.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "../one_model_lanes.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/automation/webhook.hpp"
#include "vok_orchestrate/core/events.hpp"
#include "vok_orchestrate/core/inner.hpp"
#include "vok_orchestrate/roles/webhooks.hpp"
#include "vok_orchestrate/runs/driver.hpp"
#include "vok_orchestrate/runs/runs.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_tools/adapter.hpp"
#include "vok_tools/registry.hpp"

namespace {

// "notes.write", a change; the person never answers it here, so it never runs.
class DriverNotes final : public vok_tools::Adapter {
 public:
  std::string name() override { return "notes"; }
  std::vector<vok_core::ActionDescriptor> actions() override {
    return {vok_core::ActionDescriptor::create("notes.write", "Writes a note",
                                               vok_core::action::RiskTier::Mutate)};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, vok_tools::Value,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    std::cout << "error: the change ran" << std::endl;
    std::_Exit(1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool change = argc == 5 && std::string(argv[4]) == "change";
  const bool deliver = argc == 8 && std::string(argv[4]) == "deliver";
  if (argc != 4 && !change && !deliver) {
    std::cerr << "usage: vok_orchestrate_test_run_driver <store root> <project> <run id> "
                 "[change]\n"
                 "       vok_orchestrate_test_run_driver <store root> <project> <endpoint> "
                 "deliver <connection> <event> <event ms>\n";
    return 2;
  }
  namespace orch = vok_orchestrate;
  auto opened = vok_store::Store::open(argv[1]);
  if (!opened) {
    std::cout << "error: " << opened.error().message() << std::endl;
    return 1;
  }
  auto store = std::make_shared<vok_store::Store>(std::move(*opened));
  vok_tools::Registry registry;
  std::shared_ptr<orch::core::ModelResolver> models;
  if (change) {
    registry.register_adapter(std::make_shared<DriverNotes>());
    std::shared_ptr<vok_model::Provider> model(
        std::move(*vok_model::mock::MockProvider::from_script_text(
            R"([{"tool_calls": [{"name": "notes.write", "arguments": {"text": "hi"}}]}])",
            std::chrono::milliseconds(0))));
    models = std::make_shared<orch::testing::OneModelLanes>(std::move(model));
  }
  auto engine = std::make_shared<const vok_runtime::engine::Engine>(
      vok_runtime::engine::Engine::create(store, std::move(registry)));
  // The core is never dropped: its run waits until the process is killed.
  auto* core = new orch::core::Handle();
  auto made = orch::core::Inner::make(orch::core::CoreSettings{
      .engine = engine,
      .project = argv[2],
      .driver = [](orch::core::Handle, std::string, std::optional<orch::core::ExecutionLease>) {},
      .models = std::move(models)});
  if (!made) {
    std::cout << "error: " << made.error().message() << std::endl;
    return 1;
  }
  *core = std::move(*made);
  if (deliver) {
    orch::project_roles::CoreWebhooks hooks(*core);
    const auto answered =
        hooks.admit_webhook_event(argv[3], argv[5], argv[6], std::stoull(argv[7]),
                                  {{"topic", orch::automation::InputValue::text("rain")}});
    if (!answered) {
      std::cout << "error: " << answered.error().message() << std::endl;
      return 1;
    }
    if (auto logged = hooks.record_webhook_delivery(
            argv[3],
            orch::automation::WebhookDelivery{.at_ms = std::stoull(argv[7]),
                                              .state = orch::automation::DeliveryState::admitted,
                                              .run = answered->run.id});
        !logged) {
      std::cout << "error: " << logged.error().message() << std::endl;
      return 1;
    }
    if (auto executed = orch::runs::execute_run(**core, answered->run.id); !executed) {
      std::cout << "error: " << executed.error().message() << std::endl;
      return 1;
    }
    std::cout << "answered " << answered->run.id << std::endl;
    ::kill(::getpid(), SIGKILL);
  }
  auto feed = (*core)->events().subscribe();
  const std::string id = argv[3];
  if (auto executed = orch::runs::execute_run(**core, id); !executed) {
    std::cout << "error: " << executed.error().message() << std::endl;
    return 1;
  }
  for (;;) {
    auto run = orch::runs::stored_run(**core, id);
    if (!run || !*run) {
      std::cout << "error: the run is gone" << std::endl;
      return 1;
    }
    const auto& r = **run;
    if (r.phase == orch::automation::RunPhase::waiting_approval) {
      for (const auto& step : r.steps)
        if (step.question) std::cout << "waiting " << step.question->id << std::endl;
      for (const auto& [asked, question] : r.questions)
        std::cout << "waiting " << asked << std::endl;
      break;
    }
    if (!orch::automation::is_active(r.phase)) {
      std::cout << "ended " << vok_core::json::to_value(r.phase)->get<std::string>() << std::endl;
      break;
    }
    (void)feed.recv(vok_os::sync::CancelToken::never());
  }
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  std::_Exit(0);
}
