// The full-text index of the text artifacts of all projects, kept in the store folder's
// `index/`. Each `add` makes one document of five fields (project id, artifact id, name,
// kind, body) and commits at once, so the document is durable and visible to the next
// search; documents are never updated or removed. A search answers one project's documents
// only, ranked by BM25 relevance over the statistics of the whole index.
//
// The index is an accessory of the store: the store works without it, and the store's own
// calls never fail because of it. One writer per folder at a time, held from `open` to
// destruction (the engine's lock file in the folder); adds of one process are serialised by
// a mutex, and searches read the last committed state beside them without taking it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "vok_core/result.hpp"

namespace vok_store::index {

// The index engine's failure, as its own descriptive text.
struct IndexError {
  std::string message;
};

template <class T>
using IndexResult = vok_core::Expected<T, IndexError>;

// One search result; `body` is searchable but never returned.
struct Hit {
  std::string artifact_id;  // empty when the document has none
  std::string name;
  std::string kind;
  float score = 0;  // BM25 relevance of the document for the query
};

class SearchIndex {
 public:
  // Opens the index in `folder` (created with its parents when missing), creating the index
  // when the folder holds none, and takes its writer. Fails when the folder holds an index
  // of another schema (it is never rebuilt or replaced) or another writer holds the folder.
  static IndexResult<SearchIndex> open(const std::filesystem::path& folder);

  SearchIndex(SearchIndex&&) noexcept;
  SearchIndex& operator=(SearchIndex&&) noexcept;
  ~SearchIndex();

  // Adds one document and commits it.
  IndexResult<void> add(std::string_view project_id, std::string_view artifact_id,
                        std::string_view name, std::string_view kind, std::string_view body) const;

  // Makes every added document durable and visible to searches (`add` already does).
  IndexResult<void> commit() const;

  // The documents of `project_id` among the best 4 x `limit` of the whole index for `query`,
  // at most `limit`, best first (ties in the order the documents were added); better-scoring
  // documents of other projects may leave fewer, or none. The query syntax: words (all required
  // unless the query says otherwise) searched in `body` and `name`; "quoted phrases"; `field:term`
  // for the fields project_id, artifact_id, name, kind and body; +required and -excluded terms;
  // AND, OR, NOT and parentheses. A query that does not parse, or names another field, gives no
  // hits; so does a limit of 0.
  IndexResult<std::vector<Hit>> search(std::string_view project_id, std::string_view query,
                                       std::size_t limit) const;

  const std::filesystem::path& folder() const;

 private:
  struct State;
  explicit SearchIndex(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

using Index = SearchIndex;

}  // namespace vok_store::index

// Formats as the error's text (no format specifications).
template <>
struct fmt::formatter<vok_store::index::IndexError> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const vok_store::index::IndexError& e, Context& ctx) const {
    return std::copy(e.message.begin(), e.message.end(), ctx.out());
  }
};
