// The project memory block of a turn's prompt, the test whether the memory tool is offered
// and the check that the block stayed the same while the model was asked.
#include "vok_runtime/memory/recall.hpp"

#include <algorithm>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_model/token_estimate.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::memory {

// One memory as the block shows it. Named (not anonymous) so that the codec functions of
// the field table are not reported unused: only the writer is called.
namespace block_line {

namespace json = vok_core::json;

struct MemoryLine {
  std::string citation;
  std::string topic;
  std::string correction;
  vok_core::memory::MemorySource source;
  std::optional<vok_core::SessionId> reviewed_by;
};

constexpr auto kMemoryLine = json::record<MemoryLine>(
    "struct MemoryLine", json::field("citation", &MemoryLine::citation),
    json::field("topic", &MemoryLine::topic), json::field("correction", &MemoryLine::correction),
    json::field("source", &MemoryLine::source),
    json::field("reviewed_by", &MemoryLine::reviewed_by));
VOK_JSON_CODEC_FROM(MemoryLine, kMemoryLine)

}  // namespace block_line

namespace {

namespace json = vok_core::json;
using vok_core::memory::ProjectMemory;

constexpr std::size_t kMostMemories = 5;
constexpr std::uint32_t kMostMemoryTokens = 1000;

// The memory's line with its line feed.
std::string line_of(const ProjectMemory& m) {
  const block_line::MemoryLine line{"[memory:" + m.id.str() + "]", m.topic, m.body, m.source,
                                    m.reviewed_by};
  std::string out;
  json::StringSink sink(out);
  // Memories read from the store are valid text; an ill-formed sequence would be written
  // as U+FFFD rather than losing the block.
  VOK_MUST(json::write_to(sink, line, json::InvalidUtf8::replace));
  out.push_back('\n');
  return out;
}

bool asks_to_remember(std::string_view request) {
  bool remember = false, learn_from = false, save = false, correction = false;
  std::string previous;
  for (const std::string_view piece : vok_core::text::split_alphanumeric(request)) {
    std::string word = vok_core::text::to_lower(piece);
    remember = remember || word == "remember" || word == "memorize";
    learn_from = learn_from || (previous == "learn" && word == "from");
    save = save || word == "save";
    correction = correction || word == "correction";
    previous = std::move(word);
  }
  return remember || learn_from || (save && correction);
}

}  // namespace

std::uint32_t memory_share(std::uint32_t budget) {
  return std::min(budget / 8, kMostMemoryTokens);
}

Result<std::optional<std::string>> recall(const vok_store::Store& store, std::string_view project,
                                          std::string_view request, std::uint32_t budget) {
  if (words(request).empty()) return std::optional<std::string>();
  const std::vector<ProjectMemory> memories = VOK_TRY(store.memories().list(project));
  const std::uint64_t share = memory_share(budget);
  std::string block(kMemoryHeader);
  std::uint64_t chars = vok_model::count_chars(block);
  std::size_t shown = 0;
  for (const ProjectMemory* m : vok_core::memory::rank(memories, request)) {
    std::string line = line_of(*m);
    const std::uint64_t line_chars = vok_model::count_chars(line);
    // The text so far, the line and the block's final line feed must fit the share.
    if (vok_model::estimate_tokens_for_chars(chars + line_chars + 1) > share) continue;
    block += line;
    chars += line_chars;
    if (++shown == kMostMemories) break;
  }
  if (shown == 0) return std::optional<std::string>();
  block.push_back('\n');
  return std::optional<std::string>(std::move(block));
}

Result<bool> offered(const vok_store::Store& store, std::string_view project,
                     std::string_view request) {
  if (asks_to_remember(request)) return true;
  return !VOK_TRY(store.memories().list(project)).empty();
}

Status Snapshot::check() const {
  const std::optional<std::string> now = VOK_TRY(recall(*store, project, request, budget));
  if (now != block) return std::unexpected(AgentError(AgentError::MemoryChanged{}));
  return {};
}

}  // namespace vok_runtime::memory
