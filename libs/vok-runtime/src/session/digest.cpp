// What the model reads of a conversation's past: the digest of gists, recent exchanges and
// unread posts; compaction on the person's request (harder folding and a trimmed research
// state) with its report; and paging through the stored turns.
#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vok_core/json/record.hpp"
#include "vok_core/research.hpp"
#include "vok_core/saturating.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/session/session.hpp"
#include "vok_runtime/session/text.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::session {

namespace json = vok_core::json;

namespace {

// Builds the text through which the model sees a conversation's past, shrinks that past on request
// and pages through stored turns. The digest goes from the oldest material to the newest: gists,
// then recent exchanges, then posts, with more room for the newest answer and message. `compact`
// measures this digest before and after `slide`, does the same for the research state, and saves
// the session last. Paging reads the store instead and does not depend on what has been folded.
constexpr std::size_t kPostsShown = 3;
constexpr std::size_t kStateItems = 6;

constexpr auto kReport = json::record<CompactReport>(
    "struct CompactReport", json::field("conversation_before", &CompactReport::conversation_before),
    json::field("conversation_after", &CompactReport::conversation_after),
    json::field("state_before", &CompactReport::state_before),
    json::field("state_after", &CompactReport::state_after),
    json::field("turns_folded", &CompactReport::turns_folded),
    json::field("gists_dropped", &CompactReport::gists_dropped),
    json::field("state_items_removed", &CompactReport::state_items_removed));

// No digest counts as 0 tokens, so a report on an empty conversation still has its numbers.
std::uint32_t tokens_of(const std::optional<std::string>& digest) {
  return digest ? vok_model::estimate_tokens(*digest) : 0;
}

}  // namespace

VOK_JSON_CODEC_FROM(CompactReport, kReport)

std::optional<std::string> Session::conversation_digest() const {
  const std::vector<std::string>& gists = record.gists;
  if (turns.empty() && gists.empty() && posts.empty()) return std::nullopt;
  const CarryPolicy& p = record.policy;
  std::string out;
  auto to = std::back_inserter(out);
  if (!gists.empty() || record.dropped_turns != 0) {
    out.append("Earlier turns (oldest first):\n");
    // The gists no longer cover these turns, so the count tells the model that the list does not
    // start at the beginning.
    if (record.dropped_turns != 0)
      fmt::format_to(to, "  (+{} earlier turns; their conclusions are in the working state)\n",
                     record.dropped_turns);
    for (const auto& gist : gists) fmt::format_to(to, "  - {}\n", gist);
  }
  if (!turns.empty()) {
    out.append("Most recent exchanges:\n");
    for (std::size_t i = 0; i < turns.size(); ++i) {
      const Turn& t = turns[i];
      fmt::format_to(to, "  [user] {}\n", clip(t.user_text(), p.input_chars));
      std::string block;
      // Cancelled is tested first, so a turn that is both cancelled and incomplete reads as
      // cancelled. In either case the answer is not shown.
      if (t.cancelled)
        block = "(cancelled before answering)";
      else if (t.incomplete)
        block = fmt::format("(did not finish: {})", t.error.value_or("unknown reason"));
      else
        block = clip_block(t.answer,
                           i + 1 == turns.size() ? p.newest_answer_chars : p.older_answer_chars);
      write_block(out, "[you]", block);
    }
  }
  if (!posts.empty()) {
    out.append("Posted in this chat since your last answer, by work it set up:\n");
    std::size_t first = 0;
    // Only the newest 3 are written: of 5 posts, `first` is 2, and the line says "+2 earlier
    // posts".
    if (posts.size() > kPostsShown) {
      first = posts.size() - kPostsShown;
      fmt::format_to(to, "  (+{} earlier posts)\n", first);
    }
    for (std::size_t i = first; i < posts.size(); ++i) {
      const Post& post = posts[i].post;
      const std::string_view failed = post.ok ? "" : ", failed";
      // A message is written as the model's own later words, and the newest post gets the larger
      // allowance. Other kinds take one entry that names their source and title.
      if (post.kind == PostKind::Message) {
        const std::string block = i + 1 == posts.size()
                                      ? clip_block(post.text, p.newest_answer_chars)
                                      : clip(post.text, p.answer_chars);
        write_block(out, fmt::format("[you, later{}]", failed), block);
      } else {
        fmt::format_to(to, "  [{} · {}{}] {}\n", post.from, post.title, failed,
                       clip(post.text, p.answer_chars));
      }
    }
  }
  // The trimmed view starts where `out` starts, so its size is the length to keep; this cuts the
  // last newline in place.
  out.resize(vok_core::text::trim_end_white_space(out).size());
  return out;
}

Result<CompactReport> Session::compact(const engine::Engine& engine) {
  const vok_store::Store& store = *engine.store();
  CompactReport report;
  report.conversation_before = tokens_of(conversation_digest());
  // Half the usual number of gists, but at least 1: a maximum of 9 gives 4, and a maximum of 1
  // would give 0 and is raised to 1.
  const std::uint64_t gist_limit = std::max<std::uint64_t>(record.policy.max_gists / 2, 1);
  // `slide` changes the session, so the digest has to be measured both before and after it. The
  // pair it returns is unpacked by position: turns folded, then gists dropped.
  std::tie(report.turns_folded, report.gists_dropped) = slide(1, gist_limit);
  report.conversation_after = tokens_of(conversation_digest());

  const vok_core::ProjectId project = VOK_TRY(execution_project(engine));
  // A conversation with no stored state starts from an empty one, while a failed read ends the
  // call.
  vok_core::research::ResearchState state =
      VOK_TRY(store.research().get_state(project.str(), record.id.str()))
          .value_or(vok_core::research::ResearchState{});
  // Both measurements use the same kStateItems, so their difference comes from the trimming and
  // not from a different view of the state.
  report.state_before = vok_model::estimate_tokens(state.digest(kStateItems));
  report.state_items_removed = state.compact(kStateItems);
  report.state_after = vok_model::estimate_tokens(state.digest(kStateItems));
  const vok_core::ProjectId again = VOK_TRY(execution_project(engine));
  VOK_TRY(store.research().put_state(again.str(), record.id.str(), state));

  // Reached only once the state has been written; an earlier failure returns without counting a
  // compaction. The counter stops at its largest value instead of wrapping to 0.
  record.compactions = vok_core::saturating_add(record.compactions, 1);
  record.updated_at = vok_core::time::DateTime::now();
  VOK_TRY(save(store));
  return report;
}

Result<std::vector<Turn>> Session::transcript_page(const engine::Engine& engine,
                                                   std::optional<std::uint32_t> before,
                                                   std::uint64_t limit) const {
  // With a turn_count of 12, no `before` gives 12, 40 is lowered to 12, and 5 stays 5.
  const std::uint32_t bound = before ? std::min(*before, record.turn_count) : record.turn_count;
  const auto rows =
      VOK_TRY(engine.store()->sessions().list_turns_before(record.id.str(), bound, limit));
  std::vector<Turn> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(readable_turn(row));
  return out;
}

}  // namespace vok_runtime::session
