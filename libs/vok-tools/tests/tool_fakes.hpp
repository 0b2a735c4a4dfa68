// Small stand-ins for the tests of the tool layer: an adapter whose actions and answers the
// test sets, a blob resolver over a map, and a commit fence that only tracks whether the
// turn is active.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vok_tools/adapter.hpp"
#include "vok_tools/blob_resolver.hpp"
#include "vok_tools/commit_fence.hpp"

namespace vok_tools::testing {

// An adapter named `name` offering `<name>.<verb>` for each verb; run echoes the action and
// the input back as {"action": ..., "input": ...}.
class ScriptedAdapter : public Adapter {
 public:
  ScriptedAdapter(std::string name, std::vector<std::string> verbs) : name_(std::move(name)) {
    set_verbs(verbs);
  }

  void set_verbs(const std::vector<std::string>& verbs) {
    std::lock_guard lock(mutex_);
    descriptors_.clear();
    for (const auto& verb : verbs)
      descriptors_.push_back(
          ActionDescriptor::create(name_ + "." + verb, "does " + verb, vok_core::RiskTier::Read));
  }
  void set_summary(std::string text) { summary_ = std::move(text); }
  void set_health(AdapterHealth h) { health_ = std::move(h); }
  void set_continued(std::vector<std::string> lines) { continued_ = std::move(lines); }
  int runs() const { return runs_.load(); }

  std::string name() override { return name_; }
  std::vector<ActionDescriptor> actions() override {
    std::lock_guard lock(mutex_);
    return descriptors_;
  }
  AdapterHealth health(const vok_os::sync::CancelToken& cancel) override {
    if (!health_) return Adapter::health(cancel);
    return *health_;
  }
  Result<ActionOutput> run(std::string_view action, Value input, const RunCtx& /*ctx*/,
                           const vok_os::sync::CancelToken& /*cancel*/) override {
    ++runs_;
    Value out = Value::object();
    out["action"] = std::string(action);
    out["input"] = std::move(input);
    return ActionOutput(std::move(out));
  }
  std::vector<std::string> continued(std::span<const std::string> work_items) override {
    if (!continued_) return Adapter::continued(work_items);
    return *continued_;
  }
  std::optional<std::string> summary() override {
    if (!summary_) return Adapter::summary();
    return summary_;
  }

 private:
  std::string name_;
  std::mutex mutex_;
  std::vector<ActionDescriptor> descriptors_;
  std::optional<std::string> summary_;
  std::optional<AdapterHealth> health_;
  std::optional<std::vector<std::string>> continued_;
  std::atomic<int> runs_{0};
};

class MapBlobs : public BlobResolver {
 public:
  std::map<std::string, std::string, std::less<>> blobs;

  std::optional<std::filesystem::path> path(std::string_view id) const override {
    if (!blobs.contains(id)) return std::nullopt;
    return std::filesystem::path("/blobs") / std::string(id);
  }
  Result<std::string> read(std::string_view id) const override {
    auto it = blobs.find(id);
    if (it == blobs.end())
      return std::unexpected(AdapterError::ArtifactNotFound{std::string(id) + ": no such blob"});
    return it->second;
  }
};

// Active until end_turn(); lifecycles are not modelled.
class ActiveFence : public CommitFence {
 public:
  std::string turn_id() override { return "turn-1"; }
  vok_tools::Result<bool> register_lifecycle(
      std::shared_ptr<TurnLifecycle> /*lifecycle*/) override {
    return false;
  }
  bool if_active(std::move_only_function<void()> callback) override {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    callback();
    return true;
  }
  void end_turn() {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }

 private:
  std::mutex mutex_;
  bool ended_ = false;
};

}  // namespace vok_tools::testing
