// The rules of project memory: a topic is one line of 1 to 128 bytes without "|", a
// correction 1 to 2000 bytes; the source belongs to the project; at most one memory in force
// per topic (topics compared without regard to ASCII case); replacement only by naming the
// memory replaced; at most 512 scoped (pending or active) memories per project.
//
// record and review hold the connection lock and one immediate transaction
// from the first read to the commit, so two callers cannot break the rules between them;
// every failure after BEGIN rolls everything back, the replaced memory included.
#include "vok_store/memory_rules.hpp"
#include "vok_store/memory_calls.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connection.hpp"
#include "row.hpp"
#include "rows.hpp"
#include "store_access.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"

namespace vok_store {

namespace memory {

using vok_core::memory::ProjectMemory;
using vok_core::time::DateTime;

constexpr std::string_view kKind = "project_memory";
// Counts pending and active memories together. The refusal in `record_in` spells the number out as
// text, so the two have to change together.
constexpr std::size_t kScopedLimit = 512;

StoreError invalid(std::string text) {
  return StoreError::memory(std::move(text));
}

// The memory's `updated_at` as the records table keeps it for memories: the date-time's
// plain text form, e.g. "2025-03-01 9:05:07.25 +00:00:00".
std::string plain_time(const DateTime& t) {
  // The offset is added first, so the date and the time of day are both local ones.
  const std::int64_t local = t.unix_seconds + t.offset_seconds;
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder, which borrows
  // a day. Unix second 0 at offset -3600 gives days 0 and secs -3600, then days -1 and secs 82800:
  // 1969-12-31 23:00:00.
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  const std::int64_t z = days + 719468;
  // An era is 400 years, or 146097 days, counted from 0000-03-01. Taking off 146096 first makes
  // the division round down for negative `z`.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years here start in March, which puts the leap day last: `mp` 0 is March and 10 is January.
  // For 1970-01-01, `z` is 719468, `doy` 306 and `mp` 10, so `d` is 1 and `m` 1, and January's
  // year is raised by one from 1969 to 1970.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);

  // Nine digits keep the leading zeros before the trailing ones go: 50000000 ns becomes
  // "050000000", then "05". A whole second keeps a single "0", so there is always a digit after
  // the point.
  std::string fraction = fmt::format("{:09}", t.nanos);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  const std::int32_t off = t.offset_seconds;
  const char sign = off < 0 ? '-' : '+';
  // The sign is printed on its own, so the parts are taken from the absolute value; otherwise an
  // offset of -5400 would put a minus into both the hours and the minutes.
  const std::int32_t a = off < 0 ? -off : off;
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", y, m, d,
                     secs / 3600, (secs / 60) % 60, secs % 60, fraction, sign, a / 3600,
                     (a / 60) % 60, a % 60);
}

// Only ASCII letters are folded: "Build" and "build" are one topic, while "É" and "é" are two.
bool same_topic(std::string_view a, std::string_view b) {
  return vok_core::text::equals_ignore_ascii_case(a, b);
}

// Decodes a memory and checks the project and id inside the JSON against the ones asked for, so a
// row whose text disagrees with its key columns is an error and not an answer. Without `id` only
// the project is checked.
StoreResult<ProjectMemory> parse_in_scope(std::string_view text, std::string_view project_id,
                                          std::optional<std::string_view> id) {
  auto m = VOK_TRY(decode<ProjectMemory>(text));
  if (m.project.str() != project_id || (id && m.id.str() != *id))
    return std::unexpected(invalid("memory scope is invalid"));
  return m;
}

// Reads a memory in whatever state it is, also a rejected, superseded or forgotten one; callers
// that need an active or pending one test that themselves. A missing row is an error here, not an
// empty result.
StoreResult<ProjectMemory> read(sqlite::Database& db, std::string_view project_id,
                                std::string_view id) {
  auto st = VOK_TRY(prepare(db, "SELECT json FROM records WHERE kind=?1 AND scope=?2 AND id=?3"));
  st.bind(1, kKind).bind(2, project_id).bind(3, id);
  if (!VOK_TRY(step(st))) return std::unexpected(invalid("memory not found in this project"));
  return parse_in_scope(st.text(0), project_id, id);
}

// The project's pending and active memories in row-id order. COALESCE keeps a row without a state
// kind in the list, since NULL NOT IN (...) is NULL and would drop it. One row that does not
// decode or belongs elsewhere fails the whole list.
StoreResult<std::vector<ProjectMemory>> scoped(sqlite::Database& db, std::string_view project_id) {
  auto st = VOK_TRY(prepare(db,
                            "SELECT json FROM records WHERE kind=?1 AND scope=?2 AND "
                            "COALESCE(json_extract(json, '$.state.kind'),'') NOT IN "
                            "('rejected','superseded','forgotten') ORDER BY rowid"));
  st.bind(1, kKind).bind(2, project_id);
  std::vector<ProjectMemory> out;
  while (VOK_TRY(step(st))) {
    // Tested before the push, so exactly 512 rows pass and a 513th is an error.
    if (out.size() == kScopedLimit)
      return std::unexpected(invalid("project memory limit exceeded"));
    out.push_back(VOK_TRY(parse_in_scope(st.text(0), project_id, std::nullopt)));
  }
  return out;
}

// The JSON is stored scrubbed, but `m` itself is left as it was, so callers return the memory with
// the text they hold. The time column comes from `updated_at`, which must be set before this call.
StoreResult<void> write(sqlite::Database& db, const ProjectMemory& m) {
  std::string json = VOK_TRY(encode(rows::scrubbed(VOK_TRY(vok_core::json::to_value(m)))));
  return rows::write_record(db,
                            rows::encoded_record_row(kKind, m.id.str(), m.project.str(),
                                                     plain_time(m.updated_at), std::move(json)),
                            rows::RecordWrite::replace);
}

// Puts `m` in force in memory only; the caller must write it afterwards. The memory it replaces is
// written here, with the time of `m`, so `m.updated_at` has to be set first. Needs an open
// transaction, or the old memory could be superseded without its successor being stored.
StoreResult<void> activate(sqlite::Database& db, ProjectMemory& m, std::string_view chat) {
  const auto memories = VOK_TRY(scoped(db, m.project.str()));
  // Two proposals B and C may both name A. Once B is accepted, B is the active one on the topic,
  // so accepting C stops here: C names A, not B.
  for (const auto& other : memories) {
    if (other.id != m.id && other.state.is_active() && same_topic(other.topic, m.topic) &&
        (!m.replaces || other.id != *m.replaces))
      return std::unexpected(invalid("this topic changed; propose an explicit replacement"));
  }
  if (m.replaces) {
    // Reached with no rival on the topic, yet the named memory may have been forgotten since the
    // proposal was made, so its state is read again.
    auto previous = VOK_TRY(read(db, m.project.str(), m.replaces->str()));
    if (!previous.state.is_active())
      return std::unexpected(
          invalid("the previous memory changed; review its current replacement"));
    previous.state = vok_core::memory::Superseded{m.id};
    previous.updated_at = m.updated_at;
    VOK_TRY(write(db, previous));
  }
  m.state = vok_core::memory::Active{};
  m.reviewed_by = vok_core::SessionId(std::string(chat));
  return {};
}

StoreResult<bool> exists(sqlite::Database& db, std::string_view sql, std::string_view a,
                         std::string_view b) {
  auto st = VOK_TRY(prepare(db, sql));
  st.bind(1, a);
  // `b` is bound only when the statement has a ?2, because SQLite refuses a bind to a parameter
  // that is not there.
  if (sql.find("?2") != std::string_view::npos) st.bind(2, b);
  if (!VOK_TRY(step(st))) return false;
  return st.int64(0) != 0;
}

std::string_view trim(std::string_view s) {
  return vok_core::text::trim_end_white_space(vok_core::text::trim_start_white_space(s));
}

}  // namespace memory

using vok_core::memory::MemorySource;
using vok_core::memory::ProjectMemory;

namespace memory {

// `MemoryRecords::record`, an agent's call looked up in `calls_in` when given (a place directly
// below the project), else in the project.
StoreResult<ProjectMemory> record_in(const Store& store, std::string_view project_id,
                                     std::string_view topic_text, std::string_view correction,
                                     const MemorySource& source,
                                     std::optional<std::string_view> replaces,
                                     std::optional<std::string_view> calls_in) {
  // The limits apply to the trimmed text and count bytes, not characters. A line break at either
  // end is trimmed away and does no harm; one inside the topic is refused.
  const std::string_view topic = memory::trim(topic_text);
  const std::string_view body = memory::trim(correction);
  if (topic.empty() || topic.size() > 128 || topic.find_first_of("\n\r|") != std::string_view::npos)
    return std::unexpected(memory::invalid("topic must be one line of 1 to 128 bytes without |"));
  if (body.empty() || body.size() > 2000)
    return std::unexpected(memory::invalid("correction must contain 1 to 2000 bytes"));

  auto held = StoreAccess::connection(store).lock();
  sqlite::Database& db = held.db();
  return immediate(db, [&]() -> StoreResult<ProjectMemory> {
    if (!VOK_TRY(memory::exists(db, "SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)", project_id,
                                {})))
      return std::unexpected(memory::invalid("project not found"));
    const bool person = source.is_person();
    if (person) {
      const auto& chat = std::get<vok_core::memory::PersonSource>(source).session.str();
      if (!VOK_TRY(memory::exists(
              db, "SELECT EXISTS(SELECT 1 FROM sessions WHERE id=?1 AND project_id=?2)", chat,
              project_id)))
        return std::unexpected(memory::invalid("source chat not found in this project"));
    } else {
      const auto& call = std::get<vok_core::memory::AgentSource>(source).invocation.str();
      // A chat's work may record its calls in a place of its own below the project; no other
      // project's calls count.
      const std::string_view calls = calls_in.value_or(project_id);
      // Only one level down counts: a place whose parent is this project passes, a place below
      // that one does not. The call is then looked up in that place alone.
      const bool below =
          calls == project_id ||
          VOK_TRY(memory::exists(db,
                                 "SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1 AND "
                                 "json_extract(json,'$.parent')=?2)",
                                 calls, project_id));
      if (!below ||
          !VOK_TRY(memory::exists(
              db, "SELECT EXISTS(SELECT 1 FROM invocations WHERE id=?1 AND project_id=?2)", call,
              calls)))
        return std::unexpected(memory::invalid("source call not found in this project"));
    }
    const auto memories = VOK_TRY(memory::scoped(db, project_id));
    const std::optional<vok_core::NoteId> named =
        replaces ? std::optional<vok_core::NoteId>(*replaces) : std::nullopt;

    // A repeated call answers with the memory already there instead of adding another. The topic
    // may differ in ASCII case, but the body must match byte for byte and the replaced memory must
    // be the same. This runs before the limit check, since a repeat takes no new place.
    for (const auto& m : memories) {
      if (!memory::same_topic(m.topic, topic) || m.body != body || m.replaces != named) continue;
      // A person repeating a pending proposal thereby accepts it. An agent repeating one gets it
      // back unchanged, and an agent repeating an active memory goes on to the checks below, which
      // refuse it.
      if (person) {
        if (m.state.is_pending()) {
          ProjectMemory found = m;
          found.updated_at = StoreAccess::clock(store)();
          const auto& chat = std::get<vok_core::memory::PersonSource>(source).session.str();
          VOK_TRY(memory::activate(db, found, chat));
          VOK_TRY(memory::write(db, found));
          return found;
        }
        if (m.state.is_active()) return m;
      } else if (m.state.is_pending()) {
        return m;
      }
    }

    // A person's replacement is let through at 512 because it takes effect at once: the old memory
    // leaves the count as the new one enters. An agent's replacement stays pending beside the old
    // one and would make 513.
    if (memories.size() >= memory::kScopedLimit && !(person && named))
      return std::unexpected(memory::invalid(
          "project has 512 active or pending memories; review or forget one first"));
    if (named) {
      const auto previous = VOK_TRY(memory::read(db, project_id, named->str()));
      if (!previous.state.is_active() || !memory::same_topic(previous.topic, topic))
        return std::unexpected(
            memory::invalid("replacement must name an active memory with the same topic"));
    } else {
      // Only active memories block a topic. Several pending proposals for one topic may stand side
      // by side; `activate` settles which can take effect.
      for (const auto& m : memories)
        if (m.state.is_active() && memory::same_topic(m.topic, topic))
          return std::unexpected(
              memory::invalid("this topic already has a memory; replace it explicitly"));
    }

    ProjectMemory m;
    m.id = vok_core::NoteId::create();
    m.project = vok_core::ProjectId(std::string(project_id));
    m.topic = std::string(topic);
    m.body = std::string(body);
    m.source = source;
    m.state = vok_core::memory::Pending{};
    m.replaces = named;
    m.created_at = StoreAccess::clock(store)();
    m.updated_at = m.created_at;
    // A person's correction is in force at once, with their chat as its reviewer. An agent's stays
    // pending, and the memory it names remains in force until a review accepts the new one.
    if (person)
      VOK_TRY(
          memory::activate(db, m, std::get<vok_core::memory::PersonSource>(source).session.str()));
    VOK_TRY(memory::write(db, m));
    return m;
  });
}

}  // namespace memory

StoreResult<ProjectMemory> MemoryRecords::record(std::string_view project_id,
                                                 std::string_view topic,
                                                 std::string_view correction,
                                                 const MemorySource& source,
                                                 std::optional<std::string_view> replaces) const {
  return memory::record_in(*store_, project_id, topic, correction, source, replaces, std::nullopt);
}

// Taking an AgentSource and not a MemorySource means this path can only leave a memory pending,
// never activate one.
StoreResult<ProjectMemory> record_suggestion(const Store& store, std::string_view project_id,
                                             std::string_view topic, std::string_view correction,
                                             const vok_core::memory::AgentSource& source,
                                             std::optional<std::string_view> replaces,
                                             std::string_view calls_in) {
  return memory::record_in(store, project_id, topic, correction, MemorySource{source}, replaces,
                           calls_in);
}

StoreResult<ProjectMemory> MemoryRecords::review(std::string_view project_id,
                                                 std::string_view memory_id, MemoryReview review,
                                                 std::string_view chat_id) const {
  auto held = StoreAccess::connection(*store_).lock();
  sqlite::Database& db = held.db();
  return immediate(db, [&]() -> StoreResult<ProjectMemory> {
    auto m = VOK_TRY(memory::read(db, project_id, memory_id));
    if (!VOK_TRY(memory::exists(
            db, "SELECT EXISTS(SELECT 1 FROM sessions WHERE id=?1 AND project_id=?2)", chat_id,
            project_id)))
      return std::unexpected(memory::invalid("review chat not found in this project"));
    // Every review answers with its own time, also one that changes nothing and so writes
    // nothing: the stored row keeps its time and its row-id place.
    m.updated_at = StoreAccess::clock(*store_)();
    switch (review) {
      case MemoryReview::Accept: {
        if (m.state.is_active()) return m;
        if (!m.state.is_pending())
          return std::unexpected(memory::invalid("only a pending memory can be reviewed"));
        // The list includes `m` itself, still pending, and perhaps the active memory it replaces;
        // neither counts as a rival.
        const auto memories = VOK_TRY(memory::scoped(db, project_id));
        for (const auto& other : memories)
          if (other.id != m.id && other.state.is_active() &&
              memory::same_topic(other.topic, m.topic) && (!m.replaces || other.id != *m.replaces))
            return std::unexpected(
                memory::invalid("this topic changed; propose an explicit replacement"));
        VOK_TRY(memory::activate(db, m, chat_id));
        VOK_TRY(memory::write(db, m));
        return m;
      }
      // Rejecting a replacement leaves the memory it names untouched and in force. A second
      // rejection changes nothing.
      case MemoryReview::Reject: {
        if (m.state.is_rejected()) return m;
        if (!m.state.is_pending())
          return std::unexpected(memory::invalid("only a pending memory can be reviewed"));
        m.state = vok_core::memory::Rejected{};
        m.reviewed_by = vok_core::SessionId(std::string(chat_id));
        VOK_TRY(memory::write(db, m));
        return m;
      }
      // Works from every state, with no pending test. The row stays, emptied of topic and body, so
      // `get` still finds the id while `list` leaves it out. Forgetting a replacement does not
      // bring back the memory it superseded.
      case MemoryReview::Forget: {
        m.topic.clear();
        m.body.clear();
        m.state = vok_core::memory::Forgotten{};
        m.reviewed_by = vok_core::SessionId(std::string(chat_id));
        VOK_TRY(memory::write(db, m));
        return m;
      }
    }
    // Each case above returns, so only a value outside the enumerators gets here.
    return std::unexpected(memory::invalid("only a pending memory can be reviewed"));
  });
}

StoreResult<ProjectMemory> MemoryRecords::get(std::string_view project_id,
                                              std::string_view memory_id) const {
  auto held = StoreAccess::connection(*store_).lock();
  return memory::read(held.db(), project_id, memory_id);
}

// Gives what `scoped` gives, pending proposals included, so a caller that wants only the memories
// in force must test the state.
StoreResult<std::vector<ProjectMemory>> MemoryRecords::list(std::string_view project_id) const {
  auto held = StoreAccess::connection(*store_).lock();
  return memory::scoped(held.db(), project_id);
}

}  // namespace vok_store
