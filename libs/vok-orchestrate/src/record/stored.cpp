// Task and agent records in the store; see stored.hpp for the rules that keep records.
#include "vok_orchestrate/record/stored.hpp"

#include <fmt/format.h>

#include "vok_core/ids.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_os/log.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate::record {

namespace json = vok_core::json;

namespace {

// Saves, loads and creates task and agent records in the store. Loading a list passes over records
// that do not parse and reports them beside the good ones, so one bad record does not hide the
// rest; reading a single task or agent slot returns an error instead. New records are made inside
// a transaction, where an id is drawn, checked to be free and only then built into the record.
constexpr std::string_view kTarget = "vok_orchestrate::record";
constexpr int kMostDraws = 16;

// Gives empty text for anything but a string member of an object, so it can be used on records
// that failed to parse.
std::string text_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An agent is identified by project and name together, so its id is rebuilt from them, and from
// whichever one is present if the other is lacking. With neither, the id is reported as empty.
std::string stored_id(std::string_view kind, const json::Value& v) {
  if (kind == kAgentKind) {
    const std::string project = text_member(v, "project");
    const std::string name = text_member(v, "name");
    return project.empty() && name.empty() ? std::string() : AgentRecord::record_id(project, name);
  }
  return text_member(v, "id");
}

// Both results keep the order of the input. An unreadable record is logged and returned with its
// kind, id and error; nothing in the store is changed.
template <class T>
Loaded<T> read_all(std::string_view kind, const std::vector<json::Value>& values) {
  Loaded<T> out;
  out.records.reserve(values.size());
  for (const json::Value& v : values) {
    auto read = json::from_value<T>(v);
    if (read) {
      out.records.push_back(std::move(*read));
      continue;
    }
    Unreadable bad{std::string(kind), stored_id(kind, v), read.error().message()};
    vok_os::log::warn(kTarget, "a stored record does not read; it is kept and passed over",
                      {{"kind", bad.kind}, {"id", bad.id}, {"error", bad.error}});
    out.unreadable.push_back(std::move(bad));
  }
  return out;
}

// The record is filed under its project as scope, which is what load_tasks and load_agents pass
// when they list by project.
template <class T>
Status save(const vok_store::Store& store, std::string_view kind, std::string_view id,
            std::string_view scope, const T& record) {
  const json::Value value = VOK_TRY(json::to_value(record));
  return store.records().put(kind, id, scope, value);
}

}  // namespace

Status save_task(const vok_store::Store& store, const TaskRecord& task) {
  return save(store, kTaskKind, task.id, task.project, task);
}

// The store id comes from project and name, so saving an agent with either one changed writes
// under a different id.
Status save_agent(const vok_store::Store& store, const AgentRecord& agent) {
  return save(store, kAgentKind, AgentRecord::record_id(agent.project, agent.name), agent.project,
              agent);
}

Loaded<TaskRecord> read_tasks(const std::vector<json::Value>& values) {
  return read_all<TaskRecord>(kTaskKind, values);
}
Loaded<AgentRecord> read_agents(const std::vector<json::Value>& values) {
  return read_all<AgentRecord>(kAgentKind, values);
}

Result<Loaded<TaskRecord>> load_tasks(const vok_store::Store& store,
                                      std::optional<std::string_view> project) {
  return read_tasks(VOK_TRY(store.records().list(kTaskKind, project)));
}

Result<Loaded<AgentRecord>> load_agents(const vok_store::Store& store,
                                        std::optional<std::string_view> project) {
  return read_agents(VOK_TRY(store.records().list(kAgentKind, project)));
}

// No record gives an empty optional, while one that does not parse is an error here, unlike in
// load_tasks.
Result<std::optional<TaskRecord>> get_task(const vok_store::Store& store, std::string_view id) {
  const auto value = VOK_TRY(store.records().get(kTaskKind, id));
  if (!value) return std::optional<TaskRecord>();
  return std::optional<TaskRecord>(VOK_TRY(json::from_value<TaskRecord>(*value)));
}

// Draws up to kMostDraws ids and inserts under the first free one. make runs only once an id is
// known to be free, so the id can go into the record. An error from make or from the insert ends
// the call at once and is not answered with another draw.
Result<std::string> insert_with_fresh_id(
    vok_store::records::RecordTransaction& tx, std::string_view kind,
    const std::function<std::string()>& draw,
    const std::function<Result<json::Value>(const std::string& id)>& make) {
  for (int i = 0; i < kMostDraws; ++i) {
    std::string id = draw();
    // A record of another project under this id answers an error: the id is taken too.
    const auto existing = tx.get_record(kind, id);
    // The first test catches a failed lookup, the second a record that was found; both move on to
    // the next draw.
    if (!existing || *existing) continue;
    const json::Value value = VOK_TRY(make(id));
    VOK_TRY(tx.insert_record(kind, id, value));
    return id;
  }
  return std::unexpected(OrchError::not_allowed(
      fmt::format("no free id was found for a new {} record; nothing was created", kind)));
}

// The callback leaves the task in made while it hands the JSON to the insert, so the caller gets
// the very record that was stored. Reading made afterwards is valid because the insert cannot
// succeed without running the callback.
Result<TaskRecord> insert_new_task(vok_store::records::RecordTransaction& tx,
                                   const std::function<std::string()>& draw,
                                   const std::function<TaskRecord(std::string id)>& make) {
  std::optional<TaskRecord> made;
  VOK_TRY(
      insert_with_fresh_id(tx, kTaskKind, draw, [&](const std::string& id) -> Result<json::Value> {
        made = make(id);
        return VOK_TRY(json::to_value(*made));
      }));
  return std::move(*made);
}

// Turns a permission-denied answer into an empty optional, so a record that may not be read looks
// the same as one that does not exist. Other errors are passed on.
Result<std::optional<json::Value>> get_own_record(vok_store::records::RecordTransaction& tx,
                                                  std::string_view kind, std::string_view id) {
  auto got = tx.get_record(kind, id);
  if (const auto* io = got ? nullptr : got.error().get<vok_store::StoreError::Io>();
      io && io->error.kind() == vok_os::IoErrorKind::permission_denied)
    return std::nullopt;
  return VOK_TRY(std::move(got));
}

// An empty optional means the name is free, and a value is the agent that holds it. A record that
// does not parse is an error, because reporting the slot as empty would invite the caller to write
// over it.
Result<std::optional<AgentRecord>> agent_slot(vok_store::records::RecordTransaction& tx,
                                              std::string_view project, std::string_view name) {
  const auto value = VOK_TRY(tx.get_record(kAgentKind, AgentRecord::record_id(project, name)));
  if (!value) return std::optional<AgentRecord>();
  auto read = json::from_value<AgentRecord>(*value);
  if (!read) {
    vok_os::log::warn(kTarget, "a stored agent does not read; no agent is made over it",
                      {{"kind", std::string(kAgentKind)},
                       {"id", AgentRecord::record_id(project, name)},
                       {"error", read.error().message()}});
    return std::unexpected(OrchError::not_allowed(fmt::format(
        "the stored record of agent `{}` cannot be read ({}); it is kept and not replaced", name,
        read.error().message())));
  }
  return std::optional<AgentRecord>(std::move(*read));
}

// Eight characters of a random UUID keep the id short but do not make it unique, which is why
// insert_with_fresh_id checks a drawn id before using it.
std::string draw_task_id() {
  std::string uuid = vok_core::ids::random_uuid();
  std::erase(uuid, '-');
  return "t-" + uuid.substr(0, 8);
}

}  // namespace vok_orchestrate::record
