// Full-text index: adding documents (one commit each) and searching one project, at 100,000
// documents, through vok_store::index::SearchIndex and through the same plain Xapian calls
// on the same data. The add benchmarks build the two indexes the search benchmarks then
// query. Indexes live under /dev/shm when it exists, so both sides pay the same, small,
// price for the per-add commit's fsync and the figures compare the code, not the disk.
#include <benchmark/benchmark.h>
#include <xapian.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vok_store/index/search_index.hpp"

namespace {

// Both the corpus size and the fixed iteration count of the two add benchmarks, so each document
// is added exactly once and the search benchmarks query the whole corpus.
constexpr int kDocs = 100000;
constexpr int kProjects = 10;
constexpr int kVocabulary = 5000;

struct Doc {
  std::string project, artifact, name, kind, body;
};

std::string word(int i) {
  return std::string("w").append(std::to_string(i));
}

// Built on the first call and kept for the process. The add benchmarks call it before their timed
// loop, so generating the text is not measured, and the fixed seed gives both indexes the same
// documents.
const std::vector<Doc>& corpus() {
  static const std::vector<Doc> docs = [] {
    std::mt19937 rng(42);
    // Zipf-like: low word numbers are common, high ones rare.
    std::vector<double> weights(kVocabulary);
    // Word 0 weighs 1, word 9 weighs 0.1 and word 4999 weighs 0.0002; discrete_distribution scales
    // the weights itself, so they need not add up to 1.
    for (int i = 0; i < kVocabulary; ++i) weights[i] = 1.0 / (i + 1);
    std::discrete_distribution<int> zipf(weights.begin(), weights.end());
    const char* kinds[] = {"text", "json", "source", "other"};
    std::vector<Doc> out;
    out.reserve(kDocs);
    for (int i = 0; i < kDocs; ++i) {
      Doc d;
      d.project = std::string("project-").append(std::to_string(i % kProjects));
      // Ten digits and 54 letters make a 64-character id, the length of a SHA-256 in hex. It is
      // unique because i is part of it: document 3 starts with 1000000003.
      d.artifact = std::to_string(1000000000 + i) + std::string(54, 'a');
      d.name = word(zipf(rng)) + " " + word(zipf(rng)) + ".txt";
      // The kind depends on i as the project does: project-3 holds documents 3, 13, 23 and so on,
      // all odd, so its kinds are only "json" and "other".
      d.kind = kinds[i % 4];
      for (int k = 0; k < 60; ++k) d.body += word(zipf(rng)) + (k % 12 == 11 ? ".\n" : " ");
      out.push_back(std::move(d));
    }
    return out;
  }();
  return docs;
}

// The same 256 two-word queries for both search benchmarks, by the fixed seed. The bounds are
// inclusive: the first word is one of w0 to w200, the second one of w0 to w2000, so the second can
// be a common word too.
std::vector<std::string> queries() {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> common(0, 200), rare(0, 2000);
  std::vector<std::string> q;
  for (int i = 0; i < 256; ++i) q.push_back(word(common(rng)) + " " + word(rare(rng)));
  return q;
}

// Answers a path where nothing exists yet: leftovers are removed and the folder is not created.
// The process id keeps two runs at the same time apart.
std::filesystem::path scratch(const char* name) {
  const std::filesystem::path base =
      std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  auto p =
      base /
      std::string("vok-bench-index-").append(name).append("-").append(std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  return p;
}

struct Built {
  std::filesystem::path folder;
  // The error_code overload is used because a destructor must not throw; a folder that cannot be
  // removed is left behind silently.
  ~Built() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};
// Destroyed in reverse order at exit, so vok_index is closed before vok_built removes the folder
// under it. Keep the index declared after its folder.
std::unique_ptr<Built> vok_built, xapian_built;
std::optional<vok_store::index::SearchIndex> vok_index;

void BM_AddVokIndex(benchmark::State& state) {
  const auto& docs = corpus();
  // Built declares a destructor and so has no move: the temporary is copied, and its destructor
  // removes the folder at the end of this statement. The index must therefore be opened only
  // afterwards.
  vok_built = std::make_unique<Built>(Built{scratch("vok")});
  vok_index.emplace(*vok_store::index::SearchIndex::open(vok_built->folder));
  std::size_t i = 0;
  for (auto _ : state) {
    const Doc& d = docs[i++ % docs.size()];
    if (!vok_index->add(d.project, d.artifact, d.name, d.kind, d.body))
      state.SkipWithError("add failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
}

void BM_AddPlainXapian(benchmark::State& state) {
  const auto& docs = corpus();
  xapian_built = std::make_unique<Built>(Built{scratch("xapian")});
  Xapian::WritableDatabase db(xapian_built->folder.string(), Xapian::DB_CREATE_OR_OPEN);
  Xapian::TermGenerator gen;
  std::size_t i = 0;
  for (auto _ : state) {
    const Doc& d = docs[i++ % docs.size()];
    Xapian::Document doc;
    // Boolean terms add nothing to a document's length or weight; they serve as exact filters. The
    // search benchmark relies on the "XP" prefix for its project.
    doc.add_boolean_term("XP" + d.project);
    doc.add_boolean_term("XA" + d.artifact);
    doc.add_boolean_term("XK" + d.kind);
    doc.add_value(0, d.project);
    doc.add_value(1, d.artifact);
    doc.add_value(2, d.name);
    doc.add_value(3, d.kind);
    // A Xapian::Document is a handle to shared data, so what the generator indexes below lands in
    // `doc` itself. Setting it also starts the term positions again for each document.
    gen.set_document(doc);
    gen.index_text(d.name, 1, "XN");
    // Leaves a gap in the positions, so a phrase cannot match across the end of the name and the
    // start of the body.
    gen.increase_termpos();
    gen.index_text(d.body);
    db.add_document(doc);
    db.commit();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
}

// Needs BM_AddVokIndex to have run earlier in the same process, as it reads the index left open in
// vok_index.
void BM_SearchVokIndex(benchmark::State& state) {
  const auto q = queries();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    auto r = vok_index->search("project-3", q[i++ % q.size()], 10);
    if (!r) state.SkipWithError("search failed");
    hits += r->size();
  }
  state.counters["hits/search"] = static_cast<double>(hits) / static_cast<double>(i);
}

void BM_SearchPlainXapian(benchmark::State& state) {
  const auto q = queries();
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    // The database is opened and the parser set up inside the timed loop, so the figure is that of
    // a whole search from a closed index, not of the query alone.
    Xapian::Database db(xapian_built->folder.string());
    Xapian::QueryParser parser;
    parser.set_default_op(Xapian::Query::OP_AND);
    // Two prefixes on the empty field make each plain word match in the body or in the name. With
    // OP_AND, "w3 w40" finds a document with w3 in its name and w40 in its body.
    parser.add_prefix("", "");
    parser.add_prefix("", "XN");
    parser.add_boolean_prefix("kind", "XK");
    // OP_FILTER keeps only the project's documents and leaves the ranking to the words.
    Xapian::Query query(Xapian::Query::OP_FILTER, parser.parse_query(q[i++ % q.size()]),
                        Xapian::Query("XPproject-3"));
    Xapian::Enquire enquire(db);
    enquire.set_query(query);
    Xapian::MSet m = enquire.get_mset(0, 10);
    for (auto it = m.begin(); it != m.end(); ++it) {
      Xapian::Document doc = it.get_document();
      benchmark::DoNotOptimize(doc.get_value(1));
      ++hits;
    }
  }
  state.counters["hits/search"] = static_cast<double>(hits) / static_cast<double>(i);
}

}  // namespace

// Benchmarks run in the order they are registered, so the add benchmarks must stay ahead of the
// searches that use their indexes.
BENCHMARK(BM_AddVokIndex)->Iterations(kDocs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddPlainXapian)->Iterations(kDocs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchVokIndex)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchPlainXapian)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
