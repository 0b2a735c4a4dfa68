// A store with a point project whose design tool is enabled and holds the empty design "d1",
// the tool state the host calls read, and a call of one host method as the host makes it, with
// the events the call sent.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "point_publication_fixture.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/json/value.hpp"
#include "vok_design/svg_import/svg_import.hpp"
#include "vok_design_host/handlers/handlers.hpp"
#include "vok_design_host/state/tool_state.hpp"
#include "vok_design_tools/source/source.hpp"
#include "vok_host/feed.hpp"
#include "vok_host/setup.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_host {

namespace model = vok_design::model;
using design_point_publication::add_pages;
using Json = vok_core::json::Value;

// A command adding the empty screen `id` to the page "a" of "d1".
inline model::Command add_screen(std::string command_id, std::uint64_t revision,
                                 const std::string& id) {
  model::Node screen;
  screen.name = "Screen";
  screen.geometry.width = model::Sizing::fixed(400);
  screen.geometry.height = model::Sizing::fixed(300);
  screen.layout.value = model::Layout::Free{};
  screen.kind = model::NodeKind{model::NodeKind::Screen{}};
  return model::Command{
      std::move(command_id),
      "d1",
      revision,
      {model::Operation{model::operations::InsertNode{id, screen, std::nullopt, 0}},
       model::Operation{model::operations::SetPage{"a", model::Page{"Page a", {id}}}}}};
}

// One store folder with its point project, opened once.
class Store {
 public:
  Store()
      : project_(design_point_publication::make_point_project(tmp_ / "store")),
        opened_(tmp_ / "store", project_) {}

  const vok_design::core_source::CoreSource& source() const { return opened_.source; }
  const std::string& project() const { return project_; }
  const std::shared_ptr<const vok_design::core_source::Engine>& engine() const {
    return opened_.engine;
  }
  const std::shared_ptr<vok_store::Store>& store() const { return opened_.store; }

 private:
  vok_test::TempDir tmp_;
  std::string project_;
  design_point_publication::Opened opened_;
};

// The host's side of the calls: the handlers over the agents' design tool source bound to the
// store's engine, a feed, and the project of every call.
class Host {
 public:
  explicit Host(const Store& store, bool bind = true)
      : Host(store.engine(), store.store(), store.project(), bind) {}
  Host(std::shared_ptr<const vok_design::core_source::Engine> engine,
       std::shared_ptr<vok_store::Store> store, std::string project, bool bind = true)
      : engine_(std::move(engine)),
        store_(std::move(store)),
        project_(std::move(project)),
        handlers_(vok_design_host::handlers(vok_design_host::state_of(source_))),
        feed_(vok_host::Feed::create()),
        receiver_(feed_->receiver()) {
    if (bind) {
      EXPECT_TRUE(source_.bind(engine_));
    }
  }

  const vok_design_tools::DesignSource& state() const { return source_; }
  // Records (or, with none, clears) a catalog decision's failure, as the source's decision does.
  void record_failure(std::optional<vok_design_tools::SourceFailure> failure) {
    std::lock_guard lock(source_.state()->failure_mutex);
    source_.state()->failure = std::move(failure);
  }

  // The call's answer, or its failure's text as {"error": text}.
  Json call(std::string_view name, Json params = Json::object(),
            const vok_os::sync::CancelToken& cancel = vok_os::sync::CancelToken::never()) {
    auto it = handlers_.find(name);
    if (it == handlers_.end()) return Json{{"error", "no handler"}};
    const auto& handler = std::get<vok_host::ProjectHandler>(it->second);
    auto project = store_->projects().get(project_);
    EXPECT_TRUE(project && *project);
    vok_host::ProjectHandlerCtx ctx{engine_, vok_host::Emitter(feed_), nullptr, **project};
    auto answer = handler(ctx, std::move(params), cancel);
    if (!answer) return Json{{"error", answer.error().message()}};
    return std::move(*answer);
  }
  // The failure's text of a call, empty when it answered.
  std::string failure(std::string_view name, Json params = Json::object()) {
    Json answer = call(name, std::move(params));
    return answer.is_object() && answer.contains("error") && answer.size() == 1
               ? answer["error"].get<std::string>()
               : std::string();
  }
  // The page "a" and on it the screen "s1" of "d1", published by two of the person's commands
  // (revisions 1 and 2); the failure's text, empty when both were published.
  std::string add_screen() {
    for (const auto& command : {add_pages("c1", 0, {"a"}), design_host::add_screen("c2", 1, "s1")})
      if (auto failed = failure("reduzuv.design_command", *vok_core::json::to_value(command));
          !failed.empty())
        return failed;
    return {};
  }
  // The events sent since the last look, each {"name", "payload"}.
  std::vector<Json> events() {
    std::vector<Json> out;
    while (feed_->seq() > seen_) {
      auto event = receiver_.recv(vok_os::sync::CancelToken::never());
      if (!event) break;
      ++seen_;
      out.push_back(Json{{"name", (**event)["name"]}, {"payload", (**event)["payload"]}});
    }
    return out;
  }

 private:
  std::shared_ptr<const vok_design::core_source::Engine> engine_;
  std::shared_ptr<vok_store::Store> store_;
  std::string project_;
  vok_design_tools::DesignSource source_;
  vok_host::Handlers handlers_;
  std::shared_ptr<vok_host::Feed> feed_;
  vok_host::Feed::Receiver receiver_;
  std::uint64_t seen_ = 0;
};

}  // namespace design_host
