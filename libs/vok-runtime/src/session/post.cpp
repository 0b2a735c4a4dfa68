// Posts into a conversation: their JSON form, the exactly-once store of a result (a receipt
// beside the event, in one immediate transaction), and reading the posts after a position.
#include "vok_runtime/session/post.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "vok_core/hash.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/record.hpp"
#include "vok_store/scrub.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::session {

namespace json = vok_core::json;
using vok_os::IoError;
using vok_os::IoErrorKind;

namespace {

constexpr auto kPostKind = json::vocabulary<PostKind>({
    {"result", PostKind::Result},
    {"message", PostKind::Message},
});

// posts() leaves out a stored post that does not read, and reports no error, so a new field added
// here without or_default or optional would make older posts lacking it disappear from what a
// conversation sees.
constexpr auto kPost = json::record<Post>(
    "struct Post", json::field("from", &Post::from), json::field("title", &Post::title),
    json::field("text", &Post::text), json::field("ok", &Post::ok), json::field("at", &Post::at),
    json::field("after", &Post::after).or_default(), json::field("work", &Post::work).optional(),
    json::field("kind", &Post::kind).optional());

// Part of the key under which receipts are stored. The lookup and both inserts in post_once must
// use the same kind, or a repeated result would no longer meet its receipt.
constexpr std::string_view kReceiptKind = "session_post_receipt";

// The event log's positions are SQLite rowids: never negative.
std::uint64_t position_of(std::int64_t seq) {
  // A plain cast would turn -1 into 18446744073709551615, a position past every real post; such a
  // value becomes 0 instead.
  return seq < 0 ? 0 : static_cast<std::uint64_t>(seq);
}

// The receipt's id: "post-" and the BLAKE3 of the compact JSON array
// [conversation id, work or null, text, ok].
json::Result<std::string> receipt_id(std::string_view session_id, const Post& post) {
  // The order of the members is part of the id, so it must not change. The title, sender and time
  // stay out of it: a result sent again later under another title still gets the same id and meets
  // its first receipt.
  json::Value identity = json::Value::array();
  identity.push_back(std::string(session_id));
  identity.push_back(post.work ? json::Value(*post.work) : json::Value(nullptr));
  identity.push_back(post.text);
  identity.push_back(post.ok);
  const std::string text = VOK_TRY(json::to_text(identity));
  return "post-" + vok_core::hash::blake3_hex(text);
}

// A receipt's "sequence": a non-negative integer, else the receipt is invalid.
Result<std::uint64_t> receipt_sequence(const json::Value& receipt) {
  if (receipt.is_object()) {
    const auto it = receipt.find("sequence");
    // nlohmann keeps unsigned and signed integers apart, so both are tried. 7 passes whichever way
    // it is held and 0 is valid, while -1, 7.5 and "7" fall through to the error.
    if (it != receipt.end() && it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it != receipt.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::unexpected(
      AgentError(IoError(IoErrorKind::invalid_data, "the result publication receipt is invalid")));
}

// The counterpart of receipt_sequence: the member name written here must be the one read there.
json::Value receipt_value(std::uint64_t position) {
  json::Value v = json::Value::object();
  v["sequence"] = position;
  return v;
}

}  // namespace

VOK_JSON_CODEC_FROM(PostKind, kPostKind)
VOK_JSON_CODEC_FROM(Post, kPost)

Post Post::create(std::string from, std::string title, std::string text, bool ok) {
  // `after`, `work` and `kind` keep their defaults here. The caller sets `work` if the post is to
  // be stored once only, and post_once fills in `after`.
  Post p;
  p.from = std::move(from);
  p.title = std::move(title);
  p.text = std::move(text);
  p.ok = ok;
  p.at = vok_core::time::DateTime::now();
  return p;
}

// post_once appends to this stream and posts() lists it, so both must build the name here. The id
// "abc" gives "session-posts/abc".
std::string post_stream(std::string_view session_id) {
  return "session-posts/" + std::string(session_id);
}

// Returns the position of the post and whether this call stored it. With `work` set, a repeat gets
// the first position and false; without it there is nothing to recognise a repeat by, and two
// equal posts are both appended.
Result<Posted> post_once(const engine::Engine& engine, std::string_view session_id, Post post) {
  const vok_store::Store& store = *engine.store();
  // Scrubbing comes before the receipt id is made and before the search for an earlier post, so
  // the hash and the comparison use the same text that gets stored. Scrubbed later, the search
  // would compare raw text with scrubbed text and could miss the earlier post.
  post.title = vok_store::scrub::scrub(post.title);
  post.text = vok_store::scrub::scrub(post.text);

  const auto stored = VOK_TRY(store.sessions().get(session_id));
  if (!stored)
    return std::unexpected(AgentError(
        IoError(IoErrorKind::not_found, "the result's destination conversation is unavailable")));
  // This first read supplies the project the transaction is opened for. Its turn count is not
  // used, since it may be out of date by then.
  const SessionRecord record = VOK_TRY(json::from_value<SessionRecord>(*stored));
  const std::string receipt = VOK_TRY(receipt_id(session_id, post));
  const std::string stream = post_stream(session_id);

  return store.records().transact(
      record.project.str(), [&](vok_store::records::RecordTransaction& tx) -> Result<Posted> {
        // Read again inside the transaction: since the first read the conversation may have been
        // deleted or may have recorded more turns.
        const auto current = VOK_TRY(tx.get_session(session_id));
        if (!current)
          return std::unexpected(AgentError(IoError(
              IoErrorKind::not_found, "the result's destination conversation was deleted")));
        const SessionRecord now = VOK_TRY(json::from_value<SessionRecord>(*current));

        if (post.work) {
          if (const auto found = VOK_TRY(tx.get_record(kReceiptKind, receipt)))
            return Posted{VOK_TRY(receipt_sequence(*found)), false};
          // A post stored before receipts existed: adopt it.
          const std::vector<vok_store::records::EventField> fields = {
              {"work", json::Value(*post.work)},
              {"text", json::Value(post.text)},
              {"ok", json::Value(post.ok)},
          };
          // The receipt written for the adopted post lets the next repeat be answered by id,
          // without searching the stream. Nothing is appended, and the earlier post's own position
          // is returned.
          if (const auto earlier = VOK_TRY(tx.queries().event_with_fields(stream, fields))) {
            VOK_TRY(tx.insert_record(kReceiptKind, receipt, receipt_value(*earlier)));
            return Posted{*earlier, false};
          }
        }

        // The index of the newest recorded turn, which the post follows: with 3 turns recorded it
        // is 2. With none there is no such turn, and the test also keeps 0 - 1 from wrapping.
        post.after = now.turn_count >= 1 ? std::optional(now.turn_count - 1) : std::nullopt;
        const json::Value event = VOK_TRY(json::to_value(post));
        const std::uint64_t position = position_of(VOK_TRY(tx.append_event(stream, event)));
        if (post.work) VOK_TRY(tx.insert_record(kReceiptKind, receipt, receipt_value(position)));
        // Only a newly stored post is handed back with its position, in its stored form: scrubbed
        // and with `after` set.
        return Posted{position, true, post};
      });
}

Result<std::uint64_t> post(const engine::Engine& engine, std::string_view session_id, Post post) {
  const Posted posted = VOK_TRY(post_once(engine, session_id, std::move(post)));
  return posted.position;
}

Result<std::vector<PostEntry>> posts(const engine::Engine& engine, std::string_view session_id,
                                     std::uint64_t after, std::uint64_t limit) {
  // The store takes a signed position. Without the cap, an `after` above the int64 maximum would
  // turn negative in the cast and could list the stream from its start instead of past its end.
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto events = VOK_TRY(engine.store()->records().list_events(
      post_stream(session_id), static_cast<std::int64_t>(std::min(after, max)), limit));
  std::vector<PostEntry> out;
  out.reserve(events.size());
  for (const auto& [seq, value] : events) {
    auto read = json::from_value<Post>(value);
    // A post that does not read is skipped, so fewer than `limit` entries may come back even when
    // more follow. Each entry carries its own position, so those after a skipped one stay correct.
    if (read) out.push_back(PostEntry{position_of(seq), std::move(*read)});
  }
  return out;
}

}  // namespace vok_runtime::session
