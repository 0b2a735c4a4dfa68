// The full-text index over the Xapian engine. The writer (a WritableDatabase) lives from
// `open` to destruction and holds the engine's lock on the folder; every `add` runs under
// the writer mutex and commits before it returns. Searches open a fresh read-only
// database, so they see every committed document and never touch the writer. A commit may
// reuse the blocks of older revisions, and a reader overtaken that way was seen to answer
// nothing at all for committed documents, so commits wait for the searches under way and
// searches for a commit under way (a shared lock for searches, an exclusive one to commit).
//
// A search ranks the whole index and takes its best 4 x limit documents, then keeps those of
// the project asked for, up to `limit`: better-scoring documents of other projects may take
// the places of a project's matches, so a search may answer fewer than `limit` hits.
//
// Engine exceptions never leave this file: each entry point turns them into an IndexError.
#include "vok_store/index/search_index.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <xapian.h>

#include "index/analyser.hpp"
#include "index/document_terms.hpp"
#include "index/query_check.hpp"
#include "store_paths.hpp"

namespace vok_store::index {

namespace {

// Searches overtaken by commits this many times in a row give up with the engine's error.
constexpr int kReadAttempts = 8;

// The engine refuses terms longer than this; a longer word cannot be searched for anyway.
constexpr std::size_t kMaxTermBytes = 245;

// Adds the analysed words of `text` under `prefix` with their positions, counting on from
// `position`.
void add_words(Xapian::Document& doc, std::string_view prefix, std::string_view text,
               Xapian::termpos& position) {
  std::string term(prefix);
  for (const std::string& word : words(text)) {
    ++position;
    if (prefix.size() + word.size() > kMaxTermBytes) continue;
    term.resize(prefix.size());
    term.append(word);
    doc.add_posting(term, position);
  }
}

IndexError error_of(const Xapian::Error& e) {
  return IndexError{e.get_description()};
}
IndexError error_of(const std::exception& e) {
  return IndexError{e.what()};
}

// Runs `body` and turns any engine or library exception into an IndexError.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const Xapian::Error& e) {
    return std::unexpected(error_of(e));
  } catch (const std::exception& e) {
    return std::unexpected(error_of(e));
  }
}

}  // namespace

struct SearchIndex::State {
  std::filesystem::path folder;
  std::mutex writer_mutex;
  std::shared_mutex revisions;  // shared by searches, held alone by a commit
  Xapian::WritableDatabase writer;

  // Commits under the exclusive lock; the caller holds `writer_mutex`.
  void commit() {
    std::unique_lock alone(revisions);
    writer.commit();
  }
};

SearchIndex::SearchIndex(std::unique_ptr<State> state) : state_(std::move(state)) {}
SearchIndex::SearchIndex(SearchIndex&&) noexcept = default;
SearchIndex& SearchIndex::operator=(SearchIndex&&) noexcept = default;
SearchIndex::~SearchIndex() = default;

const std::filesystem::path& SearchIndex::folder() const {
  return state_->folder;
}

IndexResult<SearchIndex> SearchIndex::open(const std::filesystem::path& folder) {
  if (holds_nul(folder)) return std::unexpected(IndexError{std::string(kNulInPath)});
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(IndexError{folder.string() + ": " + ec.message()});
  return guarded([&]() -> IndexResult<SearchIndex> {
    auto state = std::make_unique<State>();
    state->folder = folder;
    // Fails with DatabaseLockError while another writer, of any process, holds the folder.
    state->writer = Xapian::WritableDatabase(folder.string(), Xapian::DB_CREATE_OR_OPEN);
    const std::string schema = state->writer.get_metadata(std::string(terms::kSchemaKey));
    if (schema.empty() && state->writer.get_doccount() == 0) {
      state->writer.set_metadata(std::string(terms::kSchemaKey), std::string(terms::kSchema));
      state->writer.commit();
    } else if (schema != terms::kSchema) {
      return std::unexpected(
          IndexError{"the index in " + folder.string() + " was built with another schema"});
    }
    return SearchIndex(std::move(state));
  });
}

IndexResult<void> SearchIndex::add(std::string_view project_id, std::string_view artifact_id,
                                   std::string_view name, std::string_view kind,
                                   std::string_view body) const {
  std::lock_guard lock(state_->writer_mutex);
  return guarded([&]() -> IndexResult<void> {
    Xapian::Document doc;
    doc.add_boolean_term(terms::exact(terms::kProjectPrefix, project_id));
    doc.add_boolean_term(terms::exact(terms::kArtifactPrefix, artifact_id));
    doc.add_boolean_term(terms::exact(terms::kKindPrefix, kind));
    doc.add_value(terms::project_slot, std::string(project_id));
    doc.add_value(terms::artifact_slot, std::string(artifact_id));
    doc.add_value(terms::name_slot, std::string(name));
    doc.add_value(terms::kind_slot, std::string(kind));

    Xapian::termpos position = 0;
    add_words(doc, terms::kNamePrefix, name, position);
    ++position;  // no phrase runs across the two fields
    add_words(doc, terms::kBodyPrefix, body, position);

    state_->writer.add_document(doc);
    state_->commit();
    return {};
  });
}

IndexResult<void> SearchIndex::commit() const {
  std::lock_guard lock(state_->writer_mutex);
  return guarded([&]() -> IndexResult<void> {
    state_->commit();
    return {};
  });
}

IndexResult<std::vector<Hit>> SearchIndex::search(std::string_view project_id,
                                                  std::string_view query, std::size_t limit) const {
  if (limit == 0 || !query_is_well_formed(query)) return std::vector<Hit>{};
  return guarded([&]() -> IndexResult<std::vector<Hit>> {
    Xapian::QueryParser parser;
    parser.set_default_op(Xapian::Query::OP_AND);
    parser.add_prefix("", std::string(terms::kBodyPrefix));  // default fields: body, then name
    parser.add_prefix("", std::string(terms::kNamePrefix));
    parser.add_prefix("body", std::string(terms::kBodyPrefix));
    parser.add_prefix("name", std::string(terms::kNamePrefix));
    parser.add_boolean_prefix("project_id", std::string(terms::kProjectPrefix));
    parser.add_boolean_prefix("artifact_id", std::string(terms::kArtifactPrefix));
    parser.add_boolean_prefix("kind", std::string(terms::kKindPrefix));

    Xapian::Query parsed;
    try {
      parsed = parser.parse_query(analysed_query(query));
    } catch (const Xapian::QueryParserError&) {
      return std::vector<Hit>{};
    }
    if (parsed.empty()) return std::vector<Hit>{};
    constexpr std::size_t kWindowPerHit = 4;
    const std::size_t wanted = limit > std::numeric_limits<std::size_t>::max() / kWindowPerHit
                                   ? std::numeric_limits<std::size_t>::max()
                                   : limit * kWindowPerHit;

    // A reader overtaken by commits all the same (the engine keeps only recent revisions)
    // fails with DatabaseModifiedError or, while fetching a matched document,
    // DocNotFoundError: open the newest and search again.
    std::shared_lock beside_commits(state_->revisions);
    for (int attempt = 1;; ++attempt) {
      try {
        Xapian::Database reader(state_->folder.string());
        Xapian::Enquire enquire(reader);
        enquire.set_query(parsed);
        enquire.set_weighting_scheme(Xapian::BM25Weight());
        const auto window = static_cast<Xapian::doccount>(
            std::min<std::size_t>(wanted, std::max<Xapian::doccount>(reader.get_doccount(), 1)));
        const Xapian::MSet matches = enquire.get_mset(0, window);

        std::vector<Hit> hits;
        for (auto it = matches.begin(); it != matches.end() && hits.size() < limit; ++it) {
          const Xapian::Document doc = it.get_document();
          if (doc.get_value(terms::project_slot) != project_id) continue;
          hits.push_back(Hit{doc.get_value(terms::artifact_slot), doc.get_value(terms::name_slot),
                             doc.get_value(terms::kind_slot), static_cast<float>(it.get_weight())});
        }
        return hits;
      } catch (const Xapian::DatabaseModifiedError&) {
        if (attempt == kReadAttempts) throw;
      } catch (const Xapian::DocNotFoundError&) {
        // Documents are never removed, so a matched document that cannot be fetched means
        // a commit overtook the reader between the match and the fetch (seen under load,
        // reported as this rather than as a modified database).
        if (attempt == kReadAttempts) throw;
      }
    }
  });
}

}  // namespace vok_store::index
