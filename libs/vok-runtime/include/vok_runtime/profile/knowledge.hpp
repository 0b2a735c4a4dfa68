// vok_runtime::profile::KnowledgeProvider: a source of outside knowledge an agent profile may
// hold, queried by the `search_knowledge` meta-tool. The system ships no implementation; a
// profile without one answers that tool with a fixed text and does not offer it.
// Thread safety: shared by the turns of a profile; `search` may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vok_runtime::profile {

// One snippet of outside knowledge: (citation, snippet text).
using KnowledgeSnippet = std::pair<std::string, std::string>;

class KnowledgeProvider {
 public:
  virtual ~KnowledgeProvider() = default;

  // At most `limit` snippets for the query, in the order to show them. Cannot fail: a
  // source that cannot answer returns none.
  virtual std::vector<KnowledgeSnippet> search(std::string_view query, std::size_t limit) = 0;
};

}  // namespace vok_runtime::profile
