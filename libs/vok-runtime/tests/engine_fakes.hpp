// Stand-ins for the engine's tests: an adapter offering actions the test names, a tool
// source whose reserved names and adapters the test sets (counting how often it is asked),
// and a store opened in a scratch folder.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mcp_fixture.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_store/store.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_tools/adapter.hpp"
#include "vok_tools/tool_source.hpp"

namespace vok_runtime::testing {

using vok_core::RiskTier;
using vok_tools::ActionDescriptor;
using vok_tools::Adapter;

// An adapter named `name` offering each of `actions` (full action names); run echoes the
// action name; `continued` answers the lines set.
class NamedAdapter : public Adapter {
 public:
  NamedAdapter(std::string name, std::vector<std::string> actions)
      : name_(std::move(name)), actions_(std::move(actions)) {}
  static std::shared_ptr<NamedAdapter> of(std::string name,
                                          std::vector<std::string> verbs = {"do"}) {
    std::vector<std::string> actions;
    for (const auto& verb : verbs) actions.push_back(name + "." + verb);
    return std::make_shared<NamedAdapter>(std::move(name), std::move(actions));
  }

  std::vector<std::string> lines;

  std::string name() override { return name_; }
  std::vector<ActionDescriptor> actions() override {
    std::vector<ActionDescriptor> out;
    for (const auto& a : actions_)
      out.push_back(ActionDescriptor::create(a, "does it", RiskTier::Read));
    return out;
  }
  vok_tools::Result<vok_tools::ActionOutput> run(std::string_view action, vok_tools::Value,
                                                 const vok_tools::RunCtx&,
                                                 const vok_os::sync::CancelToken&) override {
    return vok_tools::ActionOutput(vok_tools::Value(std::string(action)));
  }
  std::vector<std::string> continued(std::span<const std::string> work) override {
    std::vector<std::string> out;
    for (const auto& l : lines)
      for (const auto& w : work) out.push_back(l + "@" + w);
    return out;
  }

 private:
  std::string name_;
  std::vector<std::string> actions_;
};

class FakeSource : public vok_tools::ToolSource {
 public:
  std::vector<std::string> reserved;
  std::vector<std::shared_ptr<Adapter>> general;
  std::map<std::string, std::vector<std::shared_ptr<Adapter>>, std::less<>> per_project;
  std::atomic<int> asked{0};

  std::vector<std::shared_ptr<Adapter>> adapters() override {
    ++asked;
    return general;
  }
  std::vector<std::shared_ptr<Adapter>> adapters_for(std::string_view project) override {
    ++asked;
    auto it = per_project.find(project);
    return it == per_project.end() ? general : it->second;
  }
  std::vector<std::string> reserved_names() override { return reserved; }
};

// The adapter names of a registry, in order.
inline std::vector<std::string> names(const vok_tools::Registry& r) {
  std::vector<std::string> out;
  for (const auto& a : r.adapters()) out.push_back(a->name());
  return out;
}
// The action names of a registry, in order.
inline std::vector<std::string> action_names(const vok_tools::Registry& r) {
  std::vector<std::string> out;
  for (const auto& d : r.actions()) out.push_back(d.name);
  return out;
}

// A call guard with no objection and nothing to book.
class AllowGuard final : public guard::CallGuard {
 public:
  guard::Verdict check(std::string_view, const vok_core::json::Value&,
                       const vok_core::ActionDescriptor*) override {
    return guard::Verdict::allow();
  }
  guard::GuardStatus prepare(std::string_view, const vok_core::Invocation&) override { return {}; }
  guard::GuardStatus started(std::string_view, const vok_core::Invocation&) override { return {}; }
  guard::GuardStatus ended(std::string_view, const vok_core::Invocation&) override { return {}; }
  guard::GuardStatus aborted(std::string_view, const vok_core::Invocation&, bool) override {
    return {};
  }
};

struct StoreFolder {
  vok_test::TempDir dir;
  std::shared_ptr<vok_store::Store> store =
      std::make_shared<vok_store::Store>(vok_test::open_store(dir.path()));
};

}  // namespace vok_runtime::testing
