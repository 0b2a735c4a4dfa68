// The contacts and chat-participant views; see contacts.hpp.
#include "vok_orchestrate/contacts/contacts.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/value.hpp"
#include "vok_orchestrate/contacts/contact_records.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_orchestrate {

namespace {

namespace json = vok_core::json;

// Builds two views of a project from its stored records: a list of agents sorted by name, and for
// each wanted chat the owners of the tasks that lead back to it. Both read the store anew on each
// call, share no state, and fail as a whole on the first record that does not read or names
// another project. The chat view indexes the tasks by id and by parent, then walks breadth-first
// from the tasks that report to a wanted chat down through their children.
constexpr auto kContactsAssignment = json::record<participants::Assignment>(
    "struct Assignment", json::field("id", &participants::Assignment::id),
    json::field("project", &participants::Assignment::project),
    json::field("owner", &participants::Assignment::owner),
    json::field("parent", &participants::Assignment::parent).or_default(),
    json::field("report_to", &participants::Assignment::report_to).or_default());

OrchError contacts_not_allowed(std::string_view text) {
  return OrchError::not_allowed(std::string(text));
}

}  // namespace

namespace contacts {

VOK_JSON_CODEC_FROM(AgentContact, records::kContact)

Result<std::vector<AgentContact>> agent_contacts(const vok_store::Store& store,
                                                 std::string_view project) {
  auto listed = store.records().list(record::kAgentKind, project);
  if (!listed) return std::unexpected(OrchError(std::move(listed).error()));
  std::vector<AgentContact> out;
  out.reserve(listed->size());
  for (const json::Value& value : *listed) {
    auto a = json::from_value<record::AgentRecord>(value);
    if (!a) return std::unexpected(OrchError(std::move(a).error()));
    // The list is asked for by project, yet the record's own member decides: one mismatch fails
    // the call instead of being left out.
    if (a->project != project)
      return std::unexpected(contacts_not_allowed("agent belongs to another project"));
    out.push_back(AgentContact{.name = a->name,
                               .title = a->spec.title,
                               .description = a->spec.description,
                               .role = a->spec.role,
                               .state = a->state,
                               .created_ms = a->created_ms,
                               .updated_ms = a->updated_ms});
  }
  std::ranges::stable_sort(out, {}, &AgentContact::name);
  return out;
}

}  // namespace contacts

namespace participants {

VOK_JSON_CODEC_FROM(Assignment, kContactsAssignment)

Result<Participants> chat_participants(const vok_store::Store& store, std::string_view project,
                                       const std::set<std::string>& chats) {
  // Read from the stored texts: a key given twice is a JSON error, which a parsed value hides.
  auto listed = store.record_texts().list(record::kTaskKind, project);
  if (!listed) return std::unexpected(OrchError(std::move(listed).error()));
  std::vector<Assignment> all;
  all.reserve(listed->size());
  for (const auto& [id, text] : *listed) {
    auto a = json::from_text<Assignment>(text);
    if (!a) return std::unexpected(OrchError(std::move(a).error()));
    all.push_back(std::move(*a));
  }

  std::unordered_map<std::string, std::vector<std::string>> children;
  // Points into `all`, which must not grow or be moved from once this is filled.
  std::unordered_map<std::string, const Assignment*> by_id;
  std::deque<std::pair<std::string, std::string>> queue;  // (task, chat)
  for (const Assignment& a : all) {
    if (a.project != project || a.id.empty() || a.owner.empty())
      return std::unexpected(contacts_not_allowed("invalid participant assignment"));
    if (a.parent) children[*a.parent].push_back(a.id);
    // Only tasks that report straight to a wanted chat start the walk; a child needs no
    // `report_to` of its own to be counted.
    if (a.report_to && chats.contains(*a.report_to)) queue.emplace_back(a.id, *a.report_to);
    if (!by_id.emplace(a.id, &a).second)
      return std::unexpected(contacts_not_allowed("duplicate participant assignment"));
  }

  // Each (task, chat) pair is taken once, so parent links that loop end the walk.
  std::set<std::pair<std::string, std::string>> taken;
  std::map<std::string, std::set<std::string>> found;
  // With t1 (owner a, reports to c1) and t2 (parent t1, owner b), the queue starts as (t1, c1),
  // found[c1] becomes {a}, then (t2, c1) makes it {a, b}.
  while (!queue.empty()) {
    auto pair = std::move(queue.front());
    queue.pop_front();
    if (!taken.insert(pair).second) continue;
    const auto& [task, chat] = pair;
    // `at` cannot throw: queued ids come from `all`, and the loop above put each of those in
    // `by_id`.
    found[chat].insert(by_id.at(task)->owner);
    if (auto it = children.find(task); it != children.end())
      for (const std::string& child : it->second) queue.emplace_back(child, chat);
  }
  Participants out;
  // The sets leave each owner once, in sorted order. A wanted chat that no task reports to has no
  // entry at all.
  for (auto& [chat, names] : found)
    out.emplace(chat, std::vector<std::string>(names.begin(), names.end()));
  return out;
}

}  // namespace participants

}  // namespace vok_orchestrate
