// A conversation with an agent in about a hundred lines: one tool, one approval callback and
// the scripted mock model, so it runs anywhere without an account.
//
//   vok_example_chat [store folder]
//
// To talk to a real model instead, drop `.provider(...)` below and set VOK_PROVIDER (and the
// provider's key variable, such as OPENAI_API_KEY); see "Settings" in the top README.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_core/project.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_runtime/approval/approver.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_runtime/harness/outcome.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_sdk/builder.hpp"
#include "vok_sdk/turn.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_tools/adapter.hpp"

namespace {

using vok_core::json::Value;

// The tool: a shopping list the agent can add to. Adding changes something, so the runtime
// asks before each call (RiskTier::Mutate); reading would not.
class ShoppingList final : public vok_tools::Adapter {
 public:
  std::string name() override { return "shopping"; }
  std::vector<vok_tools::ActionDescriptor> actions() override {
    return {vok_tools::ActionDescriptor::create("shopping.add", "Adds an item to the list",
                                                vok_core::RiskTier::Mutate)
                .with_input_schema(Value{{"type", "object"},
                                         {"properties", {{"item", {{"type", "string"}}}}},
                                         {"required", {"item"}}})};
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view, Value input,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    std::lock_guard lock(mutex_);
    items_.push_back(input.value("item", ""));
    return vok_tools::ActionOutput(Value{{"items", items_}});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> items_;
};

// The approval callback: here it prints the request and allows it once. A program with a
// person in front of it would ask them and answer AllowOnce, AllowSession, AllowAlways
// (remembered in the store for the project) or Deny.
class PrintAndAllow final : public vok_runtime::approval::Approver {
 public:
  std::optional<vok_runtime::approval::ApprovalDecision> decide(
      const vok_runtime::approval::ApprovalRequest& request,
      const vok_os::sync::CancelToken&) override {
    std::printf("Approval asked: %s %s -> allowed once\n", request.action.c_str(),
                request.preview.c_str());
    return vok_runtime::approval::ApprovalDecision::AllowOnce;
  }
};

// What the mock model answers, reply by reply: first a tool call, then the answer.
constexpr std::string_view kScript = R"([
  {"content": "", "tool_calls": [{"name": "shopping.add", "arguments": {"item": "milk"}}]},
  {"content": "The shopping list now holds milk."}
])";

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path root =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::path("vok-example-store");
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);  // a fresh conversation every run

  auto model = vok_model::mock::MockProvider::from_script_text(kScript, {});
  if (!model) {
    std::fprintf(stderr, "error: %s\n", model.error().message().c_str());
    return 1;
  }
  auto vok = vok_sdk::Vok::builder()
                 .store_root(root)
                 .provider(vok_model::SharedProvider(std::move(*model)))
                 .critic(false)  // the scripted answer cites nothing for a critic to check
                 .tool(std::make_shared<ShoppingList>())
                 .build();
  if (!vok) {
    std::fprintf(stderr, "error: %s\n", vok.error().message().c_str());
    return 1;
  }
  auto project = vok->create_project("home", "the household");
  if (!project) {
    std::fprintf(stderr, "error: %s\n", project.error().message().c_str());
    return 1;
  }
  auto conversation = vok->start_session(project->id);
  if (!conversation) {
    std::fprintf(stderr, "error: %s\n", conversation.error().message().c_str());
    return 1;
  }

  vok_sdk::TurnOptions options;
  options.approvals =
      std::make_shared<vok_runtime::approval::ApprovalGate>(std::make_shared<PrintAndAllow>());
  const std::string message = "Please put milk on the shopping list.";
  std::printf("You: %s\n", message.c_str());
  auto outcome =
      vok->ask_session(*conversation, message, std::move(options),
                       [](const vok_runtime::events::HarnessEvent& event) {
                         std::printf("  (event: %s)\n", std::string(event.tag()).c_str());
                       });
  if (!outcome) {
    std::fprintf(stderr, "error: %s\n", outcome.error().message().c_str());
    return 1;
  }
  std::printf("Assistant: %s\n", outcome->answer.c_str());
  return 0;
}
