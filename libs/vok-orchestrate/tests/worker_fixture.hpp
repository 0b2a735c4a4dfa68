// Stand-ins for external agent programs: a program that runs what the test gives it and
// remembers its jobs and clean-ups, and a catalog that knows it under one id.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_orchestrate/core/worker.hpp"

namespace vok_orchestrate::testing {

using core::worker::WorkerJob;
using core::worker::WorkerRun;

// What the fake program does in one run.
using FakeAct = std::function<std::expected<WorkerRun, core::worker::WorkerError>(WorkerJob&)>;

// What a program saw of one job. The job's callbacks and gate are not kept: they hold the
// core, which holds the program.
struct FakeSeen {
  std::optional<vok_core::json::Value> state;
  std::string task;
  std::filesystem::path workspace;
  std::optional<std::string> model;
  bool gate = false;
  bool acts_alone = false;
};

// A program that runs whatever the test gives it and remembers its jobs and clean-ups.
class FakeProgram final : public core::worker::Worker {
 public:
  std::string name() const override { return "Fake Program"; }
  std::expected<WorkerRun, core::worker::WorkerError> run(WorkerJob job) override {
    FakeAct act;
    {
      std::lock_guard held(mutex);
      act = this->act;
    }
    auto ran =
        act ? act(job) : std::expected<WorkerRun, core::worker::WorkerError>(WorkerRun{"done"});
    std::lock_guard held(mutex);
    jobs.push_back(FakeSeen{.state = std::move(job.state),
                            .task = std::move(job.task),
                            .workspace = std::move(job.workspace),
                            .model = std::move(job.model),
                            .gate = job.gate != nullptr,
                            .acts_alone = job.acts_alone});
    return ran;
  }
  void stop_left(const vok_core::json::Value& state) override {
    std::lock_guard held(mutex);
    left.push_back(state);
  }
  void set(FakeAct a) {
    std::lock_guard held(mutex);
    act = std::move(a);
  }
  std::vector<FakeSeen> job_list() {
    std::lock_guard held(mutex);
    return jobs;
  }
  std::vector<vok_core::json::Value> left_list() {
    std::lock_guard held(mutex);
    return left;
  }

  std::mutex mutex;
  FakeAct act;
  std::vector<FakeSeen> jobs;
  std::vector<vok_core::json::Value> left;
};

// A catalog that knows its program as `id`, refuses "broken" and knows nothing else.
class FakeCatalog final : public core::worker::Workers {
 public:
  explicit FakeCatalog(std::shared_ptr<FakeProgram> p, std::string known = "fake")
      : program(std::move(p)), id(std::move(known)) {}
  std::expected<std::shared_ptr<core::worker::Worker>, core::worker::WorkerError> worker(
      std::string_view asked) const override {
    if (asked == id) return program;
    if (asked == "broken")
      return std::unexpected(core::worker::WorkerError::refused("the program is not installed"));
    return nullptr;
  }
  std::shared_ptr<FakeProgram> program;
  std::string id;
};

}  // namespace vok_orchestrate::testing
