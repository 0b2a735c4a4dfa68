// Stand-ins for the facade's tests: the scripted mock model wrapped so that a test can read
// every request it was sent, an adapter offering the actions a test names, a tool source, a
// per-agent service, an acquisition provider, and a facade built on a scratch store root with
// the model variables of the environment cleared.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "../src/vok/wiring.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"
#include "vok_core/project.hpp"
#include "vok_model/mock/mock_provider.hpp"
#include "vok_os/env.hpp"
#include "vok_runtime/agent/per_agent.hpp"
#include "vok_runtime/approval/approver.hpp"
#include "vok_runtime/capability/acquire.hpp"
#include "vok_runtime/events/context_report.hpp"
#include "vok_runtime/events/harness_event.hpp"
#include "vok_runtime/harness/outcome.hpp"
#include "vok_sdk/builder.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/settings.hpp"
#include "vok_sdk/turn.hpp"
#include "vok_sdk/vok.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/adapter.hpp"
#include "vok_tools/tool_source.hpp"

namespace vok_sdk::testing {

using vok_core::RiskTier;
using vok_tools::ActionDescriptor;

// One scripted reply of the mock model: its text and its tool calls.
inline std::string step(std::string_view content,
                        const vok_core::json::Value& calls = vok_core::json::Value::array()) {
  return vok_core::json::dump(vok_core::json::Value{{"content", content}, {"tool_calls", calls}});
}
// The tool calls of a reply that makes one call.
inline vok_core::json::Value call(std::string_view name, vok_core::json::Value arguments) {
  return vok_core::json::Value::array(
      {vok_core::json::Value{{"name", name}, {"arguments", std::move(arguments)}}});
}
// The mock model's script: its replies in order.
inline std::string script(std::initializer_list<std::string> steps) {
  std::string out = "[";
  for (const auto& s : steps) out += (out.size() > 1 ? "," : "") + s;
  return out + "]";
}

// One request the model was sent.
struct Request {
  std::string system;
  std::vector<vok_model::Message> messages;
  std::vector<std::string> tools;  // tool definition names, in order
};

// The mock provider of vok_model over a script text (no delay between streamed pieces, its
// "when" rules on), with every request kept.
class Recorded final : public vok_model::Provider {
 public:
  explicit Recorded(std::string_view script, std::string model = "mock-script", bool images = false)
      : mock_(VOK_MUST(vok_model::mock::MockProvider::from_script_text(
            script, std::chrono::milliseconds(0), true))),
        model_(std::move(model)),
        images_(images) {}

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  bool host_controls_tools() const override { return true; }
  vok_model::Result<vok_model::Completion> complete(
      std::string_view system, std::span<const vok_model::Message> messages,
      std::span<const vok_model::ToolDef> tools,
      const vok_os::sync::CancelToken& cancel) const override {
    keep(system, messages, tools);
    return mock_->complete(system, messages, tools, cancel);
  }
  vok_model::Result<vok_model::Completion> complete_streaming(
      std::string_view system, std::span<const vok_model::Message> messages,
      std::span<const vok_model::ToolDef> tools, const vok_model::OnText& on_text,
      const vok_os::sync::CancelToken& cancel) const override {
    keep(system, messages, tools);
    return mock_->complete_streaming(system, messages, tools, on_text, cancel);
  }
  bool generates_images() const override { return images_; }
  bool reads_pictures() const override { return reads_pictures_; }
  // Makes the model read the pictures of tool results.
  void read_pictures() { reads_pictures_ = true; }
  std::string describe() const override { return "recorded " + model_; }
  std::string model_id() const override { return model_; }

 private:
  void keep(std::string_view system, std::span<const vok_model::Message> messages,
            std::span<const vok_model::ToolDef> tools) const {
    Request r{
        .system = std::string(system), .messages = {messages.begin(), messages.end()}, .tools = {}};
    for (const auto& t : tools) r.tools.push_back(t.name);
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
  }

  std::unique_ptr<vok_model::mock::MockProvider> mock_;
  std::string model_;
  bool images_;
  bool reads_pictures_ = false;
  mutable std::mutex mutex_;
  mutable std::vector<Request> requests_;
};

// A model that answers every request with one provider error (and, when `bind_error` is set,
// cannot be bound to a conversation); `caches` says whether it keeps its system prompt whole.
class Failing final : public vok_model::Provider {
 public:
  struct Options {
    vok_model::ProviderError error = vok_model::ProviderError::api("failing", "not called");
    std::optional<vok_model::ProviderError> bind_error{};
    bool caches = false;
    std::string model = "failing";
  };
  explicit Failing(Options options) : options_(std::move(options)) {}

  bool host_controls_tools() const override { return true; }
  vok_model::Result<vok_model::SharedProvider> for_conversation(
      std::string_view id) const override {
    if (options_.bind_error) return std::unexpected(*options_.bind_error);
    return Provider::for_conversation(id);
  }
  vok_model::Result<vok_model::Completion> complete(
      std::string_view, std::span<const vok_model::Message>, std::span<const vok_model::ToolDef>,
      const vok_os::sync::CancelToken&) const override {
    return std::unexpected(options_.error);
  }
  vok_model::Result<vok_model::Completion> complete_streaming(
      std::string_view system, std::span<const vok_model::Message> messages,
      std::span<const vok_model::ToolDef> tools, const vok_model::OnText&,
      const vok_os::sync::CancelToken& cancel) const override {
    return complete(system, messages, tools, cancel);
  }
  bool caches_system_prompt_whole() const override { return options_.caches; }
  std::string describe() const override { return options_.model; }
  std::string model_id() const override { return options_.model; }

 private:
  Options options_;
};

// An adapter named `name` offering `name.<verb>` for each verb, of the given risk; a run
// answers {"action": <name>, "text": "done"}.
class Named : public vok_tools::Adapter {
 public:
  Named(std::string name, std::vector<std::string> verbs, RiskTier risk = RiskTier::Read)
      : name_(std::move(name)), verbs_(std::move(verbs)), risk_(risk) {}
  static std::shared_ptr<Named> of(std::string name, std::vector<std::string> verbs = {"do"},
                                   RiskTier risk = RiskTier::Read) {
    return std::make_shared<Named>(std::move(name), std::move(verbs), risk);
  }

  std::string name() override { return name_; }
  std::vector<ActionDescriptor> actions() override {
    std::vector<ActionDescriptor> out;
    for (const auto& v : verbs_)
      out.push_back(ActionDescriptor::create(name_ + "." + v, "does " + v, risk_));
    return out;
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    std::lock_guard lock(mutex_);
    runs.emplace_back(action);
    return vok_tools::ActionOutput(
        vok_tools::Value{{"action", std::string(action)}, {"text", "done"}});
  }

  std::mutex mutex_;
  std::vector<std::string> runs;

 private:
  std::string name_;
  std::vector<std::string> verbs_;
  RiskTier risk_;
};

// A tool source that reserves the names it is given and offers the adapters set.
class Source final : public vok_tools::ToolSource {
 public:
  explicit Source(std::vector<std::string> names,
                  std::vector<std::shared_ptr<vok_tools::Adapter>> offered = {})
      : reserved(std::move(names)), general(std::move(offered)) {}
  std::vector<std::string> reserved;
  std::vector<std::shared_ptr<vok_tools::Adapter>> general;

  std::vector<std::shared_ptr<vok_tools::Adapter>> adapters() override { return general; }
  std::vector<std::shared_ptr<vok_tools::Adapter>> adapters_for(std::string_view) override {
    return general;
  }
  std::vector<std::string> reserved_names() override { return reserved; }
};

// An acquisition provider that knows nothing; told apart by identity.
class Acquirer final : public vok_runtime::acquire::AcquisitionProvider {
 public:
  std::string find(std::string_view, const vok_os::sync::CancelToken&) override { return ""; }
  std::string propose(std::string_view, const vok_os::sync::CancelToken&) override { return ""; }
  vok_runtime::acquire::AcquisitionResult acquire(std::string_view, bool,
                                                  const vok_os::sync::CancelToken&) override {
    return {};
  }
  bool active() override { return false; }
  std::optional<std::string> offer() override { return std::nullopt; }
  bool knows(std::string_view) override { return false; }
  bool asks_a_person(std::string_view) override { return false; }
};

// A per-agent service: lists `<name>` and hands each owner an adapter `<name>` offering
// `<name>.use`; remembers the owners asked for.
class Agents final : public vok_runtime::agent::PerAgent {
 public:
  explicit Agents(std::string name,
                  std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> offered = nullptr)
      : name_(std::move(name)), offered_(std::move(offered)) {}

  std::vector<vok_runtime::agent::Owner> owners;

  std::shared_ptr<vok_tools::Adapter> listing() override { return Named::of(name_, {"list"}); }
  std::shared_ptr<vok_tools::Adapter> for_owner(const vok_runtime::agent::Owner& owner) override {
    owners.push_back(owner);
    return Named::of(name_, {"use"});
  }
  vok_runtime::distill::Distiller distiller() override {
    return [name = name_](
               std::string_view action,
               const vok_core::json::Value&) -> std::optional<vok_runtime::distill::Distilled> {
      if (!action.starts_with(name + ".")) return std::nullopt;
      return vok_runtime::distill::Distilled{"by " + name, {}};
    };
  }
  std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> acquisition() override {
    return offered_;
  }
  void release(const vok_runtime::agent::Owner&, const vok_os::sync::CancelToken&) override {}

 private:
  std::string name_;
  std::shared_ptr<vok_runtime::acquire::AcquisitionProvider> offered_;
};

// A builder that reads its settings from `vars` alone, never from the process's environment.
inline VokBuilder builder(vok_os::env::Vars::Map vars = {}) {
  return Vok::builder().environment(vok_os::env::Vars::of(std::move(vars)));
}

// For tests of the layers above the facade that build it from the process's environment (the
// interaction layer's App): the variables a facade reads are unset for the test's duration,
// and `env` changes more of them, each put back when the test ends.
class CleanEnv {
 public:
  CleanEnv() {
    for (const char* name :
         {"VOK_PROVIDER", "VOK_MODEL", "VOK_PROVIDER_FAST", "VOK_MODEL_FAST", "VOK_PROVIDER_STRONG",
          "VOK_MODEL_STRONG", "VOK_CTX_BUDGET", "VOK_SESSION_REUSE", "VOK_PRELOAD_ACTIONS",
          "VOK_READY_LIST", "VOK_WHOLE_RESULT_TOKENS", "VOK_SECRETS_KEY"})
      env.unset(name);
  }
  // The facade's model is the scripted mock model reading `script` (its "when" rules on), at
  // no delay, with neither traces nor prices.
  void mock_script(const std::filesystem::path& script) {
    env.set("VOK_PROVIDER", "mock")
        .set("VOK_MOCK_DELAY_MS", "0")
        .set("VOK_MOCK_SCRIPT", script.string())
        .set("VOK_MOCK_RULES", "1")
        .unset("VOK_TRACE")
        .unset("VOK_PRICE");
  }
  vok_test::EnvGuard env;
};

// The person who answers approvals: gives each one the same answer (allow once unless told
// otherwise) and remembers the actions asked.
class Person final : public vok_runtime::approval::Approver {
 public:
  explicit Person(vok_runtime::approval::ApprovalDecision answer =
                      vok_runtime::approval::ApprovalDecision::AllowOnce)
      : answer_(answer) {}
  std::optional<vok_runtime::approval::ApprovalDecision> decide(
      const vok_runtime::approval::ApprovalRequest& request,
      const vok_os::sync::CancelToken&) override {
    std::lock_guard lock(mutex);
    asked.push_back(request.action);
    return answer_;
  }
  std::mutex mutex;
  std::vector<std::string> asked;

 private:
  vok_runtime::approval::ApprovalDecision answer_;
};

// The names of a registry's adapters and actions, in order.
inline std::vector<std::string> adapter_names(const vok_tools::Registry& r) {
  std::vector<std::string> out;
  for (const auto& a : r.adapters()) out.push_back(a->name());
  return out;
}
inline std::vector<std::string> action_names(const vok_tools::Registry& r) {
  std::vector<std::string> out;
  for (const auto& d : r.actions()) out.push_back(d.name);
  return out;
}

// A facade on a scratch store root whose model is `model`; the critic is off, since the
// answers of these tests cite nothing and the critic would take one more scripted reply.
struct Facade {
  explicit Facade(std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>("[]"),
                  VokBuilder builder = testing::builder())
      : model(std::move(recorded)),
        vok(VOK_MUST(
            std::move(builder).store_root(root.path()).provider(model).critic(false).build())) {}

  vok_test::TempDir root;
  std::shared_ptr<Recorded> model;
  Vok vok;

  const vok_store::Store& store() const { return *vok.engine()->store(); }
  vok_core::Project project(std::string name = "demo") {
    return VOK_MUST(vok.create_project(name, "a demo project"));
  }
};

}  // namespace vok_sdk::testing
