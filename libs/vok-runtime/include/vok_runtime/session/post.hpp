// Posts: what work a conversation set up (a delegated task, an automation run, the
// orchestrator) tells the conversation without starting a turn. A post is one event of the
// store's event log in the stream "session-posts/<conversation id>", so posts are ordered by
// their position in the log and never change once stored. The conversation takes the posts
// after its record's `posts_read` in before its next turn, and recording that turn marks
// them read.
//
// A result that must arrive exactly once names the work that produced it in `work`;
// `post_once` is then idempotent, also under concurrent posters: the post's identity (the
// conversation id, `work`, `text` and `ok`, as the compact JSON array of those four) is
// hashed with BLAKE3 into a receipt, a record of kind "session_post_receipt" with the id
// "post-<64 hex digits>" and the value {"sequence": position}, written in the same immediate
// store transaction as the event. `from`, `title`, `at` and `kind` take no part in it.
//
// Credentials a person pasted or a tool printed are scrubbed from `title` and `text` (the
// store's scrubber) before anything else, so the identity, the stored event and the match
// against earlier events all see the scrubbed texts.
//
// JSON form of a post, keys in order: `from`, `title`, `text`, `ok`, `at`, `after` (null when
// none), `work` (only when present), `kind` (only when "message"). Reading: unknown keys
// skipped; `from`, `title`, `text`, `ok`, `at` required (the first missing one named); `after`
// and `work` read null as none; `kind` is "result" or "message" (also {"message": null}),
// "result" when missing. The array form must reach `at` (element 4); its missing tail takes
// the defaults. Other JSON types fail expecting "struct Post".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_core/time/date_time.hpp"
#include "vok_runtime/error.hpp"

namespace vok_runtime::engine {
class Engine;
}  // namespace vok_runtime::engine

namespace vok_runtime::session {

// What a post is: a report of work (shown with its sender, title and outcome), or words
// meant as the person's own later message.
enum class PostKind : std::uint8_t { Result, Message };

struct Post {
  std::string from;   // the agent or work that posted
  std::string title;  // short title of what it reports; the caller shortens it
  std::string text;   // the result, the answer or the note
  bool ok = false;    // false marks a failure report
  vok_core::time::DateTime at;
  // The index of the conversation's newest recorded turn when the post was stored; none
  // while it had none. `post_once` sets it.
  std::optional<std::uint32_t> after;
  // The work whose result this is; makes posting idempotent.
  std::optional<std::string> work;
  PostKind kind = PostKind::Result;

  // A result post made now (UTC), without `after` or `work`.
  static Post create(std::string from, std::string title, std::string text, bool ok);

  friend bool operator==(const Post&, const Post&) = default;
};

VOK_JSON_CODEC(PostKind);
VOK_JSON_CODEC(Post);

// The stream of a conversation's posts: "session-posts/" followed by its id.
std::string post_stream(std::string_view session_id);

// A post and its position in the store's event log.
struct PostEntry {
  std::uint64_t position = 0;
  Post post;

  friend bool operator==(const PostEntry&, const PostEntry&) = default;
};

// The answer of post_once: the position of the stored or found event, whether this call
// stored it, and then the post as stored (its texts scrubbed, its `after` set), which is the
// one to announce.
struct Posted {
  std::uint64_t position = 0;
  bool is_new = false;
  std::optional<Post> stored{};

  friend bool operator==(const Posted&, const Posted&) = default;
};

// Stores `post` into the conversation `session_id` unless a post of the same result (same
// `work`, `text` and `ok`) is already there; sets its `after`. Fails, writing nothing, with:
//   Io (not found)    "the result's destination conversation is unavailable"  no such row
//   Io (not found)    "the result's destination conversation was deleted"     gone meanwhile
//   Io (invalid data) "the result publication receipt is invalid"  a receipt whose
//                                                   "sequence" is no non-negative integer
//   Json              the stored record does not read, or a text is not valid UTF-8
//   Store             the store's failures (the transaction is rolled back)
// Posts without `work` are not deduplicated.
Result<Posted> post_once(const engine::Engine& engine, std::string_view session_id, Post post);

// post_once without the flag.
Result<std::uint64_t> post(const engine::Engine& engine, std::string_view session_id, Post post);

// The conversation's posts with a position above `after`, in increasing position, at most
// `limit`. An event that does not read as a post is left out; the conversation need not
// exist. Fails only when the store fails.
Result<std::vector<PostEntry>> posts(const engine::Engine& engine, std::string_view session_id,
                                     std::uint64_t after, std::uint64_t limit);

}  // namespace vok_runtime::session
