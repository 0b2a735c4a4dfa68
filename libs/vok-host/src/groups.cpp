// The group methods and their rows, and the desk's record keeping: groups and their messages in
// the store, the live members, the row that lists a group (see groups.hpp).
#include "groups.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "conversations.hpp"
#include "feature_rows.hpp"
#include "params.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_host/answers.hpp"
#include "vok_orchestrate/record/agent_record.hpp"
#include "vok_orchestrate/record/agent_state.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/rules/rule_book.hpp"
#include "vok_store/store.hpp"
#include "vok_store/typed_records.hpp"

namespace vok_host {

namespace {

namespace json = vok_core::json;
namespace groups = vok_interact::groups;
using vok_orchestrate::group::kGroupKind;
using vok_orchestrate::group::kGroupScope;

// Wall clock time, which may step back between two calls. A clock set before the epoch gives 0
// instead of wrapping to a huge unsigned number.
std::uint64_t group_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string group_no_such(std::string_view id) {
  return fmt::format("there is no group `{}`", id);
}

// Only the message crosses over; the kind of the orchestrator's error is lost.
HostError group_error(const vok_orchestrate::OrchError& e) {
  return HostError(e.message());
}

}  // namespace

// ---- the desk's records ----

GroupRecords::GroupRecords(Parts parts) : parts_(std::move(parts)) {}

const vok_store::Store& GroupRecords::store() const {
  return *parts_.engine->store();
}

// A record that does not read is left out, so one damaged group does not hide the others; get() of
// the same id fails with the reason.
Result<std::vector<Group>> GroupRecords::list() const {
  // Read from the stored texts: a record that gives a key twice does not read.
  auto listed = store().record_texts().list(kGroupKind, kGroupScope);
  if (!listed) return fail(listed.error().message());
  std::vector<Group> out;
  for (const auto& [id, text] : *listed)
    if (auto read = json::from_text<Group>(text)) out.push_back(std::move(*read));
  return out;
}

// Fails in three ways a caller sees only by the message: the store's error, no such group, and a
// record that does not read.
Result<Group> GroupRecords::get(std::string_view id) const {
  auto stored = store().record_texts().get(kGroupKind, id);
  if (!stored) return fail(stored.error().message());
  if (!*stored) return fail(group_no_such(id));
  auto read = json::from_text<Group>(**stored);
  if (!read) return fail(read.error().message());
  return std::move(*read);
}

// The JSON is built before the transaction, so a group that cannot be written opens none. Invalid
// UTF-8 in it is replaced, not refused.
Status GroupRecords::create(const Group& group) const {
  auto value = json::to_value(group, json::InvalidUtf8::replace);
  if (!value) return fail(value.error().message());
  auto made = store().records().transact(
      kGroupScope, [&](vok_store::records::RecordTransaction& tx) -> vok_orchestrate::Status {
        if (auto put = tx.insert_record(kGroupKind, group.id, *value); !put)
          return std::unexpected(vok_orchestrate::OrchError(std::move(put).error()));
        return {};
      });
  if (!made) return std::unexpected(group_error(made.error()));
  return {};
}

// Reads the group, applies `change` and writes it back inside one transaction, so `change` sees
// the stored group and not a copy the caller read earlier. Returns the group as written. When
// `change` refuses, nothing is put.
Result<Group> GroupRecords::edit(std::string_view id,
                                 const std::function<Status(Group&)>& change) const {
  // The change's own refusal, kept apart from the store's errors.
  std::optional<HostError> refused;
  auto written = store().records().transact(
      kGroupScope,
      [&](vok_store::records::RecordTransaction& tx) -> vok_orchestrate::Result<Group> {
        using vok_orchestrate::OrchError;
        // Read through the transaction and as text, under the same reading rule as list() and
        // get().
        auto stored = vok_store::records::TransactionTexts(tx).get_record(kGroupKind, id);
        if (!stored) return std::unexpected(OrchError(std::move(stored).error()));
        if (!*stored) return std::unexpected(OrchError::not_allowed(group_no_such(id)));
        auto group = json::from_text<Group>(**stored);
        if (!group) return std::unexpected(OrchError::not_allowed(group.error().message()));
        if (auto changed = change(*group); !changed) {
          // The transaction's callback can return only an OrchError, so the HostError is set aside
          // here and the error returned below serves to end the transaction without a write.
          refused = changed.error();
          return std::unexpected(OrchError::not_allowed(changed.error().message()));
        }
        auto value = json::to_value(*group, json::InvalidUtf8::replace);
        if (!value) return std::unexpected(OrchError::not_allowed(value.error().message()));
        // The key is the id inside the changed group, so a `change` must leave the id alone or the
        // record would be written under another one.
        if (auto put = tx.put_record(kGroupKind, group->id, *value); !put)
          return std::unexpected(OrchError(std::move(put).error()));
        return std::move(*group);
      });
  // Tested before `written`, which failed as well but holds the refusal only as an OrchError made
  // from its message.
  if (refused) return std::unexpected(std::move(*refused));
  if (!written) return std::unexpected(group_error(written.error()));
  return std::move(*written);
}

// Messages that do not read are skipped. The sort matters to callers: row() and the desk take
// back() as the newest, and group_messages cuts from the front.
Result<std::vector<GroupMessage>> GroupRecords::messages(std::string_view id) const {
  auto listed = store().records().list(groups::kMessageKind, id);
  if (!listed) return fail(listed.error().message());
  std::vector<GroupMessage> out;
  for (const json::Value& value : *listed)
    if (auto read = json::from_value<GroupMessage>(value)) out.push_back(std::move(*read));
  groups::sort_messages(out);
  return out;
}

Result<GroupMessage> GroupRecords::store_message(std::string_view id, std::optional<Member> from,
                                                 std::string text, bool failed) const {
  // Only the check counts: an unknown or deleted group is refused before a message is stored under
  // its id.
  VOK_TRY(get(id));
  // Read once, so the message's id, its at_ms and the group's new time come from the same instant.
  const std::uint64_t at = group_clock_ms();
  GroupMessage message{.id = groups::sortable_id("m-", at),
                       .group = std::string(id),
                       .from = std::move(from),
                       .text = std::move(text),
                       .at_ms = at,
                       .failed = failed};
  auto value = json::to_value(message, json::InvalidUtf8::replace);
  if (!value) return fail(value.error().message());
  if (auto put = store().records().put(groups::kMessageKind, message.id, id, *value); !put)
    return fail(put.error().message());
  // The later of the two: two messages stored at once commit their edits in either order, and
  // the earlier message's edit committing second would move the group's time back, below a
  // message it holds, so the group would list as older than it is.
  VOK_TRY(edit(id, [&](Group& g) -> Status {
    // With 2000 stored, an edit that carries 1990 leaves 2000.
    g.updated_ms = std::max(g.updated_ms, at);
    return {};
  }));
  return message;
}

// Keeps the order of `members` and drops those whose project gives no orchestrator or agents,
// whose agent is not found or whose agent is Terminated. The result can thus be shorter than the
// input, or empty.
std::vector<Candidate> GroupRecords::live_roster(const std::vector<Member>& members) const {
  // Each project's agents, looked up once.
  std::map<std::string, std::optional<std::vector<vok_orchestrate::record::AgentRecord>>,
           std::less<>>
      agents;
  std::vector<Candidate> out;
  for (const Member& m : members) {
    auto it = agents.find(m.project);
    if (it == agents.end()) {
      // A project that cannot be reached is remembered too, as none, so ten members of it cost one
      // attempt and not ten.
      std::optional<std::vector<vok_orchestrate::record::AgentRecord>> found;
      if (auto o = parts_.orchestrator(m.project); o && *o) found = (*o)->team().agents();
      it = agents.emplace(m.project, std::move(found)).first;
    }
    if (!it->second) continue;
    for (const auto& a : *it->second) {
      // A Terminated record does not end the search: a later live record of the same name is still
      // found. The break below keeps it to one candidate per member, which live_members relies on
      // when it compares sizes.
      if (a.name != m.agent || a.state == vok_orchestrate::record::AgentState::Terminated) continue;
      // The name shown is the agent's title, or its plain name when the title is empty; `agent`
      // keeps the name used for addressing it.
      out.push_back(Candidate{.project = m.project,
                              .agent = m.agent,
                              .name = a.spec.title.empty() ? a.name : a.spec.title,
                              .role = a.spec.role});
      break;
    }
  }
  return out;
}

// Drops repeated members, keeping the first of each, then demands that all the rest are live.
// Returns the members themselves, not the roster's candidates.
Result<std::vector<Member>> GroupRecords::live_members(std::vector<Member> members) const {
  std::vector<Member> once;
  for (Member& m : members)
    if (std::ranges::find(once, m) == once.end()) once.push_back(std::move(m));
  const std::vector<Candidate> roster = live_roster(once);
  // A roster holds at most one candidate per member, so equal sizes mean all are live. Given a, a,
  // b, two remain; with b Terminated the roster has one and the call fails. Given a, a, one
  // remains, which is too few.
  if (roster.size() != once.size() || once.size() < 2)
    return fail("a group needs two or more live agents");
  return once;
}

namespace {

// The newest message of a group as its row shows it.
struct GroupLast {
  // None for a message sent through group_send, which stores it without a sender.
  std::optional<Member> from;
  std::string text;
};
constexpr auto kGroupLast = answers::record<GroupLast>(json::field("from", &GroupLast::from),
                                                       json::field("text", &GroupLast::text));

struct GroupRow {
  std::string id;
  std::string name;
  std::vector<Member> members;  // the live ones, in group order
  std::uint64_t updated_ms = 0;
  std::optional<json::Value> last;  // left out without messages
};
constexpr auto kGroupRow = answers::record<GroupRow>(
    json::field("id", &GroupRow::id), json::field("name", &GroupRow::name),
    json::field("members", &GroupRow::members), json::field("updated_ms", &GroupRow::updated_ms),
    json::field("last", &GroupRow::last).optional());
// The members the page reads as records of their own: a member as the group's codec writes it.
constexpr auto kGroupLastTypes = std::to_array<answers::PageType>({
    {.member = "from", .type = "GroupMember"},
});
constexpr auto kGroupRowTypes = std::to_array<answers::PageType>({
    {.member = "members", .type = "GroupMember[]"},
    {.member = "last", .type = "GroupLast"},
});

}  // namespace

// Shows the live members, so the row may list fewer than the record holds. The name and time come
// from `group` as passed, while the members' state and the messages are read now.
Result<json::Value> GroupRecords::row(const Group& group) const {
  GroupRow row{.id = group.id,
               .name = group.name,
               .members = {},
               .updated_ms = group.updated_ms,
               .last = {}};
  for (const Candidate& c : live_roster(group.members)) row.members.push_back(c.member());
  const std::vector<GroupMessage> all = VOK_TRY(messages(group.id));
  if (!all.empty())
    row.last = answers::of(kGroupLast, GroupLast{.from = all.back().from, .text = all.back().text});
  return answers::of(kGroupRow, row);
}

// Takes the group out of the members' specs with one call per project: members p1/a, p2/b, p1/c
// make one call for p1 with a and c, and one for p2 with b. An empty list makes no call. A refusal
// ends the loop, and the projects handled before it stay changed.
Status GroupRecords::leave(std::string_view id, const std::vector<Member>& members) const {
  std::map<std::string, std::vector<std::string>, std::less<>> by_project;
  for (const Member& m : members) by_project[m.project].push_back(m.agent);
  for (const auto& [project, agents] : by_project) {
    auto o = parts_.orchestrator(project);
    // A project without an orchestrator is passed over, so it does not keep a group from being
    // changed or deleted.
    if (!o || !*o) continue;
    if (auto left = (*o)->team().control().leave_group(id, agents); !left)
      return fail(left.error().message());
  }
  return {};
}

// One member whose spec names the group is enough. Projects that cannot be reached are passed
// over, so false can also mean that nobody could be asked.
bool GroupRecords::in_specs(const Group& group) const {
  for (const Member& m : group.members) {
    auto o = parts_.orchestrator(m.project);
    if (!o || !*o) continue;
    if (const auto agent = (*o)->team().agent(m.agent);
        agent && std::ranges::find(agent->spec.groups, group.id) != agent->spec.groups.end())
      return true;
  }
  return false;
}

// The counterpart of leave(), with the same grouping by project, the same passing over of
// unreachable projects and the same stop at the first refusal.
Status GroupRecords::join(std::string_view id, const std::vector<Member>& members) const {
  std::map<std::string, std::vector<std::string>, std::less<>> by_project;
  for (const Member& m : members) by_project[m.project].push_back(m.agent);
  for (const auto& [project, agents] : by_project) {
    auto o = parts_.orchestrator(project);
    if (!o || !*o) continue;
    if (auto joined = (*o)->team().control().join_group(id, agents); !joined)
      return fail(joined.error().message());
  }
  return {};
}

// The event carries the id and none of the group's data, so it is sent after a write: whoever
// reads the group on hearing it then finds the new state.
void GroupRecords::announce(std::string_view id) const {
  Emitter(parts_.feed).emit("vok:group", json::Value{{"id", std::string(id)}});
}

// Turns two kinds of orchestrator events into work for the desk: "group" is announced to the feed,
// and a "posted" message is handed to posted(), which queues it for each group with a member on
// that session's thread. Without a desk nothing happens.
void Conversations::group_event(const vok_orchestrate::OrchEvent& event) const {
  if (!groups_ || !event.is_object()) return;
  // A missing key and a value that is not a string both read as empty, so the comparisons below
  // need no checks of their own.
  const auto text = [](const json::Value& v, std::string_view key) -> std::string {
    const auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string type = text(event, "type");
  if (type == "group") {
    if (const std::string id = text(event, "group"); !id.empty()) groups_->records().announce(id);
    return;
  }
  const auto post = event.find("post");
  // The end test must precede the use of `post`, since an event of another type may have no such
  // key.
  if (type != "posted" || post == event.end() || !post->is_object()) return;
  if (text(*post, "kind") != "message") return;
  const auto ok = post->find("ok");
  // Only a boolean true counts as ok; when the key is missing or of another type, the desk stores
  // the message as failed.
  groups_->posted(text(event, "session"), text(*post, "text"),
                  ok != post->end() && ok->is_boolean() && ok->get<bool>());
}

// ---- the methods ----

namespace {

struct GroupIdParams {
  std::string id;
};
constexpr auto kGroupIdParams =
    params::record<GroupIdParams>(params::field("id", &GroupIdParams::id));

struct GroupCreateParams {
  std::string name;
  // Kept as raw JSON so that group_members_of can refuse a malformed list in its own words.
  json::Value members;
};
constexpr auto kGroupCreateParams =
    params::record<GroupCreateParams>(params::field("name", &GroupCreateParams::name),
                                      params::field("members", &GroupCreateParams::members));

struct GroupUpdateParams {
  std::string id;
  // Left out, the name stays. A value that is not a string becomes empty text and is refused as a
  // missing name.
  std::optional<json::Value> name;
  // When given, this is the whole new membership, not a list of additions; members not in it
  // leave.
  std::optional<json::Value> members;
};
constexpr auto kGroupUpdateParams = params::record<GroupUpdateParams>(
    params::field("id", &GroupUpdateParams::id), params::field("name", &GroupUpdateParams::name),
    params::field("members", &GroupUpdateParams::members));

struct GroupSendParams {
  std::string id;
  std::string text;
};
constexpr auto kGroupSendParams = params::record<GroupSendParams>(
    params::field("id", &GroupSendParams::id), params::field("text", &GroupSendParams::text));

// A text parameter: white space trimmed; anything but a string is empty.
std::string group_text(const std::string& raw) {
  return std::string(vok_core::text::trim_white_space(raw));
}
std::string group_text_of(const std::optional<json::Value>& raw) {
  if (!raw || !raw->is_string()) return {};
  return group_text(raw->get_ref<const std::string&>());
}

// At most this many members, and names and texts of at most this many characters: what one
// call may make the host keep and pass on to every member's task.
constexpr std::size_t kMaxGroupMembers = 32;
constexpr std::size_t kMaxGroupNameChars = 200;
constexpr std::size_t kMaxGroupTextChars = 20'000;

// Counts Unicode characters, not bytes: 200 letters of two bytes each fit a limit of 200. Exactly
// the limit passes. `what` opens the refusal's sentence.
Status group_text_fits(std::string_view text, std::size_t max_chars, std::string_view what) {
  if (vok_core::text::scalar_count(text) > max_chars)
    return fail(fmt::format("{} is longer than {} characters", what, max_chars));
  return {};
}

// The limit is checked on the list as sent, before repeats are dropped and before any project is
// looked up: 33 entries are refused even if they all name one agent.
Result<std::vector<Member>> group_members_of(const json::Value& raw) {
  auto read = json::from_value<std::vector<Member>>(raw);
  if (!read) return fail("members is a list of {project, agent}");
  if (read->size() > kMaxGroupMembers)
    return fail(fmt::format("a group has at most {} members", kMaxGroupMembers));
  return std::move(*read);
}

// Expects a trimmed name, as both callers pass it, so a name of spaces alone arrives empty and is
// refused.
Result<std::string> group_name_of(std::string name) {
  if (name.empty()) return fail("a group needs a name");
  VOK_TRY(group_text_fits(name, kMaxGroupNameChars, "the name"));
  return name;
}

// Each row reads its group's messages and live members, and one row that fails fails the whole
// list.
Result<json::Value> groups_listed(const Context& x, const json::Value&, const CancelToken&) {
  const GroupRecords& records = x.groups().records();
  std::vector<json::Value> rows;
  for (const Group& g : VOK_TRY(records.list())) rows.push_back(VOK_TRY(records.row(g)));
  // Newest first; the stable sort leaves groups with equal times in the order the store listed
  // them.
  std::ranges::stable_sort(rows, std::greater<>{}, [](const json::Value& r) -> std::uint64_t {
    const auto it = r.find("updated_ms");
    // A row without an unsigned time counts as 0 and so sorts to the end.
    return it != r.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  });
  json::Value out = json::Value::array();
  for (json::Value& r : rows) out.push_back(std::move(r));
  return out;
}

// All checks come before the write: the name, then the list's form and size, then that the members
// are live. A refused call leaves no record.
Result<json::Value> group_create(const Context& x, const GroupCreateParams& p, const CancelToken&) {
  const GroupRecords& records = x.groups().records();
  const std::string name = VOK_TRY(group_name_of(group_text(p.name)));
  std::vector<Member> members = VOK_TRY(records.live_members(VOK_TRY(group_members_of(p.members))));
  // One reading serves the id and both times, so a new group starts with created_ms equal to
  // updated_ms.
  const std::uint64_t now = group_clock_ms();
  const Group group{.id = groups::sortable_id("g-", now),
                    .name = name,
                    .members = std::move(members),
                    .created_ms = now,
                    .updated_ms = now};
  VOK_TRY(records.create(group));
  return records.row(group);
}

// `was` is a snapshot used to work out who joins and who leaves. The specs are changed first and
// the group's record last, through edit(), which works on the stored group and not on `was`.
Result<json::Value> group_update(const Context& x, const GroupUpdateParams& p, const CancelToken&) {
  const GroupRecords& records = x.groups().records();
  const Group was = VOK_TRY(records.get(group_text(p.id)));
  std::optional<std::string> name;
  // Checked before the members are handled, so a bad name is refused while the specs are still
  // untouched.
  if (p.name) name = VOK_TRY(group_name_of(group_text_of(p.name)));
  std::optional<std::vector<Member>> members;
  if (p.members) {
    members = VOK_TRY(records.live_members(VOK_TRY(group_members_of(*p.members))));
    // With a, b, c before and b, c, d now, a leaves and d joins.
    std::vector<Member> leaving;
    for (const Member& m : was.members)
      if (std::ranges::find(*members, m) == members->end()) leaving.push_back(m);
    // A group agents made lives in its members' specs too: a member who joins takes it there,
    // as one who leaves loses it.
    if (records.in_specs(was)) {
      // in_specs() has to be asked before leave() runs: if all the old members left first, no spec
      // would name the group any more and the joining ones would not get it.
      std::vector<Member> joining;
      for (const Member& m : *members)
        if (std::ranges::find(was.members, m) == was.members.end()) joining.push_back(m);
      VOK_TRY(records.join(was.id, joining));
    }
    // Called whether or not the specs hold the group, and with an empty list when nobody leaves,
    // which does nothing.
    VOK_TRY(records.leave(was.id, leaving));
  }
  // The change applies to the group as stored when it is written: a thread or cursor a
  // delivery wrote meanwhile stays.
  const Group saved = VOK_TRY(records.edit(was.id, [&](Group& g) -> Status {
    if (name) g.name = *name;
    if (members) {
      // Threads and cursors are stored under Member::key(). Those of members who left go, so a
      // member who comes back later gets a new thread and no cursor; those who stay keep theirs.
      std::set<std::string, std::less<>> keys;
      for (const Member& m : *members) keys.insert(m.key());
      std::erase_if(g.threads, [&](const auto& e) { return !keys.contains(e.first); });
      std::erase_if(g.cursors, [&](const auto& e) { return !keys.contains(e.first); });
      g.members = *members;
    }
    return {};
  }));
  records.announce(saved.id);
  return records.row(saved);
}

// The group's own record goes last, so a delete that fails at an earlier step still finds the
// group when it is called again.
Result<json::Value> group_delete(const Context& x, const GroupIdParams& p, const CancelToken&) {
  GroupDesk& desk = x.groups();
  const GroupRecords& records = desk.records();
  const Group group = VOK_TRY(records.get(group_text(p.id)));
  // Its deliveries stop first, so none writes to it while it goes.
  desk.forget(group.id);
  VOK_TRY(records.leave(group.id, group.members));
  // The rule set's name is derived from the group's id, so it has to be removed while the id is at
  // hand.
  const vok_runtime::rules::RuleBook book(x.engine->store());
  if (auto removed = book.remove(vok_orchestrate::group::rule_set_name(group.id)); !removed)
    return fail(removed.error().message());
  for (const GroupMessage& m : VOK_TRY(records.messages(group.id)))
    if (auto gone = records.store().records().remove(groups::kMessageKind, m.id); !gone)
      return fail(gone.error().message());
  if (auto gone = records.store().records().remove(kGroupKind, group.id); !gone)
    return fail(gone.error().message());
  records.announce(group.id);
  return answers::done();
}

// The answer of "group_messages": the newest messages in order, and the members answering now.
struct GroupMessages {
  std::vector<GroupMessage> messages;
  // Asked of the desk after the messages were read, so a member may finish in between and its
  // reply show up only in the next answer.
  std::vector<Member> working;
};
constexpr auto kGroupMessages =
    answers::record<GroupMessages>(json::field("messages", &GroupMessages::messages),
                                   json::field("working", &GroupMessages::working));
constexpr auto kGroupMessagesTypes = std::to_array<answers::PageType>({
    {.member = "messages", .type = "GroupMessage[]"},
    {.member = "working", .type = "GroupMember[]"},
});

Result<json::Value> group_messages(const Context& x, const GroupIdParams& p, const CancelToken&) {
  GroupDesk& desk = x.groups();
  const GroupRecords& records = desk.records();
  const Group group = VOK_TRY(records.get(group_text(p.id)));
  std::vector<GroupMessage> all = VOK_TRY(records.messages(group.id));
  // Drops the oldest from the front: three over the limit removes the first three. The size test
  // is needed, as with fewer messages than the limit the end of the range would lie before
  // begin().
  if (all.size() > GroupDesk::kShownMessages)
    all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(GroupDesk::kShownMessages));
  return answers::of(kGroupMessages,
                     GroupMessages{.messages = std::move(all), .working = desk.working(group.id)});
}

// The answer of "group_send": the stored message, its recipients and how they were chosen.
struct GroupSent {
  GroupMessage message;
  std::vector<Member> to;
  groups::By by = groups::By::Mention;
};
constexpr auto kGroupSent = answers::record<GroupSent>(json::field("message", &GroupSent::message),
                                                       json::field("to", &GroupSent::to),
                                                       json::field("by", &GroupSent::by));
constexpr auto kGroupSentTypes = std::to_array<answers::PageType>({
    {.member = "message", .type = "GroupMessage"},
    {.member = "to", .type = "GroupMember[]"},
    {.member = "by", .type = "GroupRoute"},
});

// Stores the message, picks the recipients and queues the delivery, then answers without waiting
// for replies; those are stored by the desk's thread and announced as they come.
Result<json::Value> group_send(const Context& x, const GroupSendParams& p, const CancelToken&) {
  GroupDesk& desk = x.groups();
  const GroupRecords& records = desk.records();
  const std::string id = group_text(p.id);
  const std::string text = group_text(p.text);
  if (text.empty()) return fail("a message needs text");
  VOK_TRY(group_text_fits(text, kMaxGroupTextChars, "the message"));
  const Group group = VOK_TRY(records.get(id));
  const std::vector<Candidate> roster = records.live_roster(group.members);
  // Refused before anything is stored, so a group nobody can answer in gains no message.
  if (roster.empty()) return fail("this group has no live agents");
  // Once the program's stop began a message is refused as a chat's is: nobody would answer it.
  if (desk.closed()) return fail(std::string(Conversations::Turns::kStopping));
  // Stored without a sender, which marks it as the user's. It is announced before the recipients
  // are chosen, since asking the router can take up to its time limit and the message should show
  // meanwhile.
  GroupMessage stored = VOK_TRY(records.store_message(group.id, std::nullopt, text, false));
  records.announce(group.id);
  groups::Routed routed;
  // The text and the roster alone may settle the recipients; the router model is asked only when
  // they do not.
  if (auto direct = groups::route(text, roster)) {
    routed = std::move(*direct);
  } else {
    // Read after the store, so the router sees the new message too.
    const std::vector<GroupMessage> all = VOK_TRY(records.messages(group.id));
    // The member who spoke last, found by walking back over messages without a sender: after a, b
    // and then the user's message it is b. Stays none when no member has spoken yet.
    std::optional<Member> last;
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->from) {
        last = it->from;
        break;
      }
    // None covers each way the router gave no usable answer, such as a timeout or no model. It is
    // passed on as empty text, so from_router still chooses, with `last` to go by.
    const std::optional<std::string> reply = desk.ask_router(roster, all);
    routed = groups::from_router(reply.value_or(""), roster, last);
  }
  // A stop that began meanwhile leaves the message stored and unanswered, as a killed process
  // would have; the caller is told.
  if (!desk.deliver(group.id, routed.members))
    return fail(std::string(Conversations::Turns::kStopping));
  // deliver() was given a copy of the recipients, so they can be moved into the answer here.
  return answers::of(
      kGroupSent,
      GroupSent{.message = std::move(stored), .to = std::move(routed.members), .by = routed.by});
}

}  // namespace

// Listing, reading and sending are marked for devices; creating, changing and deleting are marked
// for the owner. The table is static, so the span outlives the call.
std::span<const rows::Row> group_rows() {
  static constexpr auto kRows = std::to_array<rows::Row>({
      rows::row("groups")
          .device()
          .refused_when_held()
          .by(params::none(&groups_listed))
          .returns_page("GroupRow[]"),
      rows::row("group_create")
          .owner()
          .refused_when_held()
          .by(params::reads<kGroupCreateParams, &group_create>)
          .returns_page("GroupRow"),
      rows::row("group_update")
          .owner()
          .refused_when_held()
          .by(params::reads<kGroupUpdateParams, &group_update>)
          .returns_page("GroupRow"),
      rows::row("group_delete")
          .owner()
          .refused_when_held()
          .by(params::reads<kGroupIdParams, &group_delete>)
          .returns(answers::shape<answers::kDone>),
      rows::row("group_messages")
          .device()
          .refused_when_held()
          .by(params::reads<kGroupIdParams, &group_messages>)
          .returns(answers::typed_shape<kGroupMessages, kGroupMessagesTypes>),
      rows::row("group_send")
          .device()
          .refused_when_held()
          .by(params::reads<kGroupSendParams, &group_send>)
          .returns(answers::typed_shape<kGroupSent, kGroupSentTypes>),
  });
  return kRows;
}

// Describes the records that the rows and page types above refer to by name, so "GroupRow" and
// "GroupLast" must be spelled the same in all of those places.
std::span<const rows::PageRecord> group_records() {
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"GroupRow", answers::typed_record_shape<kGroupRow, kGroupRowTypes>},
      {"GroupLast", answers::typed_record_shape<kGroupLast, kGroupLastTypes>},
  });
  return kRecords;
}

}  // namespace vok_host
