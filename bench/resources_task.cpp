// One task with its timeline and activity feed (the router's "task") of a task whose trace
// holds 10,000 events (a mix of its agent's tool calls and results and messages, as a long
// task logs them), against the window's "hello" on the same host (target for the page: at
// most 50 ms). Beside it, the parts of that cost: the trace's reading (every row's text read
// once into an event, the text kept for the answer) and the answer's writing as the served
// program sends it (the logged texts copied as they are).
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host_window.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/doc.hpp"
#include "vok_orchestrate/event/event_log.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_orchestrate/spec/agent_spec.hpp"
#include "vok_orchestrate/spec/task_spec.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_server/served_host.hpp"
#include "vok_store/store.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace event = vok_orchestrate::event;
namespace kind = vok_orchestrate::event::kind;
using vok_runtime::events::HarnessEvent;

constexpr int kTraceEvents = 10'000;

auto task_page_call(vok_host::Host& host, std::string_view method, Json params) {
  return host.call(vok_server::HostCaller::window_page("main"), method, std::move(params),
                   vok_os::sync::CancelToken::never());
}

// Event i of the long task: of each ten, four tool calls, four results and two messages.
event::EventKind trace_event(const std::string& task, int i) {
  const std::string call = fmt::format("c-{}", i / 2);
  switch (i % 10) {
    case 8:
    case 9:
      return kind::Message::of("writer", "user", task, fmt::format("progress note {}", i), true,
                               std::nullopt);
    default:
      break;
  }
  if (i % 2 == 0)
    return kind::Agent{
        .task = task,
        .agent = "writer",
        .event = HarnessEvent{.kind = HarnessEvent::ToolCall{
                                  .id = call,
                                  .action = "files.read",
                                  .input = Json{{"path", fmt::format("notes/{}.md", i)}}}}};
  HarnessEvent::ToolResult result;
  result.id = call;
  result.action = "files.read";
  result.ok = true;
  result.summary = fmt::format("read notes/{}.md", i);
  result.invocation = fmt::format("inv-{}", i);
  return kind::Agent{.task = task, .agent = "writer", .event = HarnessEvent{.kind = result}};
}

struct TaskHost {
  std::unique_ptr<vok_bench::HostWindow> window;
  Json task;
  // For the parts of the view's cost: the trace's reading, apart from the answer.
  const vok_store::Store* store = nullptr;
  std::string project;
  std::string task_id;
};

TaskHost& task_host() {
  static TaskHost made = [] {
    TaskHost t;
    std::string task;
    t.window = vok_bench::open_host_window(
        [](vok_interact::interaction::App app) {
          return std::move(app).with_orchestrate(
              std::make_shared<vok_orchestrate::core::ProjectOrchestratorFactory>());
        },
        [&](vok_interact::interaction::Interaction& ix) {
          auto& o = *ix.orchestrator();
          auto made = o.team().spawn(vok_orchestrate::spec::AgentSpec("writer"));
          if (!made) throw std::runtime_error(made.error().message());
          auto submitted =
              o.team().submit("writer", vok_orchestrate::spec::TaskSpec("Summarise the notes"));
          if (!submitted) throw std::runtime_error(submitted.error().message());
          task = *submitted;
          std::vector<event::LoggedForm> forms;
          forms.reserve(kTraceEvents);
          for (int i = 0; i < kTraceEvents; ++i) {
            auto form = event::logged_form(
                event::OrchEvent{.seq = 0,
                                 .at_ms = 1'000'000 + static_cast<std::uint64_t>(i),
                                 .project = o.project(),
                                 .kind = trace_event(task, i)});
            if (!form) throw std::runtime_error(form.error().message());
            forms.push_back(std::move(*form));
          }
          std::vector<const event::LoggedForm*> logged;
          for (const auto& f : forms) logged.push_back(&f);
          auto appended = event::append_events(*ix.vok().engine()->store(), o.project(), logged);
          if (!appended) throw std::runtime_error(appended.error().message());
          t.store = ix.vok().engine()->store().get();
          t.project = o.project();
        });
    t.task_id = task;
    vok_host::Host& host = *t.window->host;
    auto summary = task_page_call(host, "summary", Json::object());
    if (!summary) throw std::runtime_error(summary.error().chain());
    t.task = Json{{"ref", {{"location", (*summary)["location"]}, {"kind", "project"}, {"id", ""}}},
                  {"operation", {{"kind", "task"}, {"input", {{"task", task}}}}}};
    return t;
  }();
  return made;
}

void BM_TaskOf10000Events(benchmark::State& state) {
  TaskHost& t = task_host();
  std::string last;
  for (auto _ : state) {
    auto shown = task_page_call(*t.window->host, "resource", t.task);
    if (!shown) {
      state.SkipWithError(shown.error().chain().c_str());
      return;
    }
    benchmark::DoNotOptimize(shown);
    state.PauseTiming();
    last = vok_core::json::dump(*shown);
    state.ResumeTiming();
  }
  // Counted from the answer's text, as the page reads it (the timeline goes out as written
  // text, which the answer's value holds as one element).
  const auto read = vok_core::json::parse(last);
  state.counters["timeline"] = read ? static_cast<double>((*read)["timeline"].size()) : 0.0;
  state.counters["feed"] = read ? static_cast<double>((*read)["feed"].size()) : 0.0;
}
BENCHMARK(BM_TaskOf10000Events)->Unit(benchmark::kMillisecond);

// Part of the view's cost: the task's trace read from the store, each event read from the
// text the log holds for it, kept beside it.
void BM_TaskTraceReadOf10000Events(benchmark::State& state) {
  TaskHost& t = task_host();
  for (auto _ : state) {
    auto read = event::logged_trace(*t.store, t.project, t.task_id);
    if (!read) {
      state.SkipWithError(read.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_TaskTraceReadOf10000Events)->Unit(benchmark::kMillisecond);

// What the served program adds after the view: the answer written as text.
void BM_TaskAnswerWrittenOf10000Events(benchmark::State& state) {
  TaskHost& t = task_host();
  auto shown = task_page_call(*t.window->host, "resource", t.task);
  if (!shown) {
    state.SkipWithError(shown.error().chain().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = vok_core::json::dump(*shown);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["kB"] = static_cast<double>(bytes) / 1e3;
}
BENCHMARK(BM_TaskAnswerWrittenOf10000Events)->Unit(benchmark::kMillisecond);

void BM_HelloBesideTask(benchmark::State& state) {
  TaskHost& t = task_host();
  for (auto _ : state) {
    auto hello = task_page_call(*t.window->host, "hello", Json::object());
    if (!hello) {
      state.SkipWithError(hello.error().chain().c_str());
      return;
    }
    benchmark::DoNotOptimize(hello);
  }
}
BENCHMARK(BM_HelloBesideTask)->Unit(benchmark::kMillisecond);

}  // namespace
