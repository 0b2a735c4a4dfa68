// What the core's tests stand on: a real store in a temporary folder with an engine over it,
// the claimant of one orchestrator, task records to store, and a process that sleeps (a
// live holder to point claims at).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "vok_orchestrate/core/ownership.hpp"
#include "vok_orchestrate/record/stored.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/process/writer.hpp"
#include "vok_store/store.hpp"
#include "vok_test/child_process.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_orchestrate::testing {

struct CoreFolder {
  vok_test::TempDir dir;
  std::shared_ptr<vok_store::Store> store;
  core::EngineHandle engine;

  explicit CoreFolder(vok_store::OpenOptions options = {})
      : store(std::make_shared<vok_store::Store>(
            vok_test::open_store(dir.path(), std::move(options)))),
        engine(std::make_shared<const vok_runtime::engine::Engine>(
            vok_runtime::engine::Engine::create(store, vok_tools::Registry()))) {}

  core::Claimant claimant(std::string project = "p", std::string token = core::new_token()) const {
    return core::Claimant{engine, std::move(project), std::move(token)};
  }
  std::optional<record::TaskRecord> stored(const std::string& id) const {
    auto task = record::get_task(*store, id);
    EXPECT_TRUE(task) << task.error().message();
    return task ? *task : std::nullopt;
  }
  void save(const record::TaskRecord& task) const {
    auto saved = record::save_task(*store, task);
    ASSERT_TRUE(saved) << saved.error().message();
  }
};

// A queued task of agent "writer" in `project`; admitted work when `submission` is given.
inline record::TaskRecord core_task(std::string id, std::string project = "p",
                                    std::optional<std::string> submission = std::nullopt) {
  record::TaskRecord t =
      record::TaskRecord::queued(std::move(id), std::move(project), "writer",
                                 spec::TaskSpec("write it"), record::Origin::external(), {}, {});
  t.submission = std::move(submission);
  t.created_ms = 1;
  return t;
}

// A process that sleeps until killed, with its pid and start time.
struct Sleeper {
  vok_test::ChildProcess child{"/bin/sleep", {"600"}};
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child.pid()); }
  std::optional<std::uint64_t> start() const { return vok_runtime::process::start_time(pid()); }
};

}  // namespace vok_orchestrate::testing
