// The project processes in the host: the process forwarder, which turns every event of the
// process service into one "proc" feed event per chat that watches the process, and the
// resource operations on processes ("processes", "process_output", "process_stop"), which
// resource/process_kinds.cpp routes here.
//
// Output reaches the feed scrubbed of credentials. A credential may be cut in two by the
// reader's chunks, so the forwarder sends whole lines at once and keeps the unfinished last
// line of each process back until its line ends, more output arrives that is too long to be
// one line, or no output came for `kLineWait`: a prompt without a line break still shows.
#include <chrono>
#include <map>
#include <string>

#include <fmt/format.h>

#include "context.hpp"
#include "processes.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/project.hpp"
#include "vok_host/answers.hpp"
#include "vok_host/events.hpp"
#include "vok_os/sync/spare_threads.hpp"
#include "vok_proc/detail/helpers.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/scrub.hpp"
#include "vok_store/store.hpp"

namespace vok_host {

namespace {

vok_os::sync::SpareThreads& process_feed_threads() {
  static vok_os::sync::SpareThreads& threads = vok_os::sync::SpareThreads::kept("vok-proc-feed");
  return threads;
}

Value scrubbed(Value value) {
  vok_store::scrub::scrub_all(value);
  return value;
}

}  // namespace

// ---- the unfinished lines ----

std::optional<std::string> processes::LineHold::take(const std::string& id, std::string_view data,
                                                     Clock::time_point now) {
  std::string text;
  // A rest held already keeps its time: a slow line does not wait longer for each piece.
  Clock::time_point until = now + kLineWait;
  if (auto kept = held_.find(id); kept != held_.end()) {
    text = std::move(kept->second.text);
    until = kept->second.until;
    held_.erase(kept);
  }
  text.append(data);
  const auto end = text.rfind('\n');
  const std::size_t cut = end == std::string::npos ? 0 : end + 1;
  if (text.size() - cut > kLongestLine) return vok_store::scrub::scrub(text);
  if (cut < text.size()) held_[id] = Held{text.substr(cut), until};
  if (cut == 0) return std::nullopt;
  text.resize(cut);
  return vok_store::scrub::scrub(text);
}

std::vector<std::pair<std::string, std::string>> processes::LineHold::due(Clock::time_point now) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.until <= now) {
      out.emplace_back(it->first, vok_store::scrub::scrub(it->second.text));
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::optional<processes::Clock::time_point> processes::LineHold::next_due() const {
  std::optional<Clock::time_point> next;
  for (const auto& [_, h] : held_)
    if (!next || h.until < *next) next = h.until;
  return next;
}

// ---- the forwarder ----

ProjectProcesses::ProjectProcesses(std::optional<vok_proc::Processes> service,
                                   vok_sdk::EngineHandle engine, std::shared_ptr<Feed> feed,
                                   std::shared_ptr<ResourceSubscribers> subscribers)
    : service_(std::move(service)),
      engine_(std::move(engine)),
      feed_(std::move(feed)),
      subscribers_(std::move(subscribers)) {}

void ProjectProcesses::stop_all() {
  if (service_) service_->stop_all();
}

void ProjectProcesses::start_forwarder(CancelToken stop) {
  if (!service_) return;
  process_feed_threads().start(
      [weak = weak_from_this(), stop = std::move(stop), rx = service_->subscribe()]() mutable {
        processes::LineHold hold;
        const auto flush = [&](const std::shared_ptr<ProjectProcesses>& host,
                               processes::Clock::time_point now) {
          for (auto& [id, text] : hold.due(now))
            host->forward(vok_proc::Event{vok_proc::Event::Output{id, std::move(text)}});
        };
        while (true) {
          const auto due = hold.next_due();
          auto next = due ? rx.recv_until(stop, *due) : rx.recv(stop);
          if (!next && next.error().reason == vok_os::sync::WaitError::lagged) continue;
          auto host = weak.lock();
          if (!host) return;
          if (!next) {
            if (next.error().reason != vok_os::sync::WaitError::timed_out) {
              // The service is gone (or the host stops): what is held goes out first.
              flush(host, processes::Clock::time_point::max());
              return;
            }
            flush(host, processes::Clock::now());
            continue;
          }
          if (auto* output = std::get_if<vok_proc::Event::Output>(&next->kind)) {
            auto lines = hold.take(output->id, output->data, processes::Clock::now());
            if (!lines) continue;
            output->data = std::move(*lines);
          } else {
            // A process that changes sends what it still held of its output before the change.
            const auto& info = std::holds_alternative<vok_proc::Event::Started>(next->kind)
                                   ? std::get<vok_proc::Event::Started>(next->kind).process
                                   : std::get<vok_proc::Event::Changed>(next->kind).process;
            if (auto rest = hold.drop(info.id))
              host->forward(vok_proc::Event{vok_proc::Event::Output{info.id, *rest}});
          }
          host->forward(*next);
        }
      });
}

std::optional<std::string> processes::LineHold::drop(const std::string& id) {
  auto kept = held_.find(id);
  if (kept == held_.end()) return std::nullopt;
  std::string text = vok_store::scrub::scrub(kept->second.text);
  held_.erase(kept);
  return text;
}

void ProjectProcesses::forward(const vok_proc::Event& event) {
  // Which process, and the folder it runs in.
  std::string id;
  std::filesystem::path folder;
  if (const auto* output = std::get_if<vok_proc::Event::Output>(&event.kind)) {
    if (!service_) return;
    auto info = service_->get(output->id);
    if (!info) return;
    id = output->id;
    folder = info->project;
  } else {
    const auto& info = std::holds_alternative<vok_proc::Event::Started>(event.kind)
                           ? std::get<vok_proc::Event::Started>(event.kind).process
                           : std::get<vok_proc::Event::Changed>(event.kind).process;
    id = info.id;
    folder = info.project;
  }
  // The stored project whose folder it is, the newest first.
  const auto& store = *engine_->store();
  auto projects = store.projects().list();
  if (!projects) return;
  const vok_core::Project* owner = nullptr;
  for (const auto& p : *projects) {
    auto dir = vok_runtime::workspace::workspace_dir(store, p.id.str());
    if (dir && vok_proc::detail::same_path(*dir, folder)) {
      owner = &p;
      break;
    }
  }
  if (!owner) return;
  const auto watchers =
      subscribers_->aliases(ResourceSubscribers::ResourceKind::Process, owner->id.str(), id);
  if (watchers.empty()) return;
  const Value shown = scrubbed(vok_proc::to_json(event));
  for (auto ref : watchers) {
    ref.id = id;
    auto ref_json = vok_core::json::to_value(ref, vok_core::json::InvalidUtf8::replace);
    feed_->send(events::event_of(events::ProcEvent{.session = ref.location.session,
                                                   .ref = ref_json ? std::move(*ref_json) : Value(),
                                                   .event = shown,
                                                   .here = true}));
  }
}

// ---- the resource operations on processes ----

Result<vok_core::json::Value> ProjectProcesses::operation(vok_core::resource::OperationKind kind,
                                                          const ResourceRef& ref,
                                                          const std::filesystem::path& folder,
                                                          std::string_view scope,
                                                          std::string_view owner) {
  using vok_core::resource::OperationKind;
  constexpr std::string_view kNoService = "this app does not start processes";
  const auto not_here = [&] {
    return fail(fmt::format("there is no process `{}` in this project", ref.id));
  };
  if (kind == OperationKind::Processes) {
    if (!service_) return fail(std::string(kNoService));
    // The chat watches the processes from before the list, so none started meanwhile is missed.
    subscribers_->subscribe(ResourceSubscribers::ResourceKind::Process, scope, "*", ref, owner);
    Value out = Value::array();
    for (const auto& info : service_->in(folder).list())
      out.push_back(scrubbed(vok_proc::to_json(info)));
    return out;
  }
  if (kind == OperationKind::ProcessOutput) {
    if (!service_) return not_here();
    auto data = service_->in(folder).raw_output(ref.id);
    if (!data) return not_here();
    return answers::of(processes::kOutput, processes::Output{.data = std::move(*data)});
  }
  // process_stop
  if (!service_) return fail(std::string(kNoService));
  auto stopped = service_->in(folder).stop(ref.id);
  if (!stopped) return not_here();
  return scrubbed(vok_proc::to_json(*stopped));
}

}  // namespace vok_host
