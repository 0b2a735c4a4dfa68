// A large design as Design Studio keeps it: 4 screens holding 200 instances of a 40-node
// component and 1,200 texts (about 9,400 expanded nodes, under the 10,000 limit). Measures the
// strict read plus the whole-document check against nlohmann's plain parse of the same bytes,
// the resolution of all screens, the canonical encoding, recording a 100-operation command in
// the design's journal with its delta, and loading a journal of 128 undo entries; publishing
// the design's file (staged durably, swapped, read back) beside plain POSIX writes and flushes
// of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "design_large.hpp"
#include "vok_design/atomic/project_files.hpp"
#include "vok_design/auth_map/maps.hpp"
#include "vok_design/components/resolve.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/history/journal.hpp"
#include "vok_design/html_import/html_import.hpp"
#include "vok_design/model/unique_json.hpp"
#include "vok_design/svg_import/svg_import.hpp"

namespace {

using namespace vok_design::model;
using design_bench::large_design;
using design_bench::plain;

const std::string& large_bytes() {
  static const std::string bytes = *canonical_text(large_design());
  return bytes;
}

void BM_DesignReadAndValidate(benchmark::State& state) {
  const std::string& bytes = large_bytes();
  for (auto _ : state) {
    auto doc = read_strict<Document>(bytes);
    auto valid = doc->validate();
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DesignReadAndValidate)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& bytes = large_bytes();
  for (auto _ : state) {
    auto v = nlohmann::ordered_json::parse(bytes);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_DesignResolveAllScreens(benchmark::State& state) {
  const Document d = large_design();
  std::size_t screens = 0;
  for (auto _ : state) {
    auto all = vok_design::components::resolve_all_screens(d);
    screens = all->size();
    benchmark::DoNotOptimize(all);
  }
  state.counters["screens"] = static_cast<double>(screens);
}
BENCHMARK(BM_DesignResolveAllScreens)->Unit(benchmark::kMillisecond);

void BM_DesignEncode(benchmark::State& state) {
  const Document d = large_design();
  for (auto _ : state) {
    auto bytes = vok_design::encoding::encode(d);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(large_bytes().size()));
}
BENCHMARK(BM_DesignEncode)->Unit(benchmark::kMillisecond);

// A command of 100 text edits, recorded in the journal of the large design with its delta.
vok_design::model::Command hundred_edits(const Document& d, const std::string& id, int round) {
  vok_design::model::Command c{id, d.document_id, d.revision, {}};
  for (int i = 0; i < 100; ++i)
    c.operations.push_back(Operation{vok_design::model::operations::SetText{
        "screen-" + std::to_string(i % 4) + "-text-" + std::to_string(i),
        "Edited " + std::to_string(round)}});
  return c;
}

const Actor kBenchPerson{vok_design::model::actors::Person{}};

void BM_DesignJournalApply100(benchmark::State& state) {
  const auto journal = *vok_design::history::Journal::create(large_design());
  int round = 0;
  for (auto _ : state) {
    auto recorded =
        journal.apply(hundred_edits(journal.document, "bench-cmd", ++round), kBenchPerson);
    benchmark::DoNotOptimize(recorded);
  }
}
BENCHMARK(BM_DesignJournalApply100)->Unit(benchmark::kMillisecond);

void BM_DesignJournalLoad128(benchmark::State& state) {
  auto journal = *vok_design::history::Journal::create(large_design());
  for (int i = 0; i < 128; ++i) {
    vok_design::model::Command c{
        "edit-" + std::to_string(i),
        journal.document.document_id,
        journal.document.revision,
        {Operation{vok_design::model::operations::SetText{
            "screen-0-text-" + std::to_string(i % 300), "Revision " + std::to_string(i)}}}};
    journal = journal.apply(c, kBenchPerson)->first;
  }
  const std::string stored = *canonical_text(journal);
  for (auto _ : state) {
    auto loaded = vok_design::history::Journal::from_bytes(stored);
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["undo_entries"] = static_cast<double>(journal.undo.size());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stored.size()));
}
BENCHMARK(BM_DesignJournalLoad128)->Unit(benchmark::kMillisecond);

// The largest SVG the import accepts: 512 shapes, 64 KiB of path data among them, read and
// turned into its insert command proven against the large design.
std::string largest_svg() {
  std::string out = R"(<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1000">)";
  std::string segment = "M0 0";
  while (segment.size() + 8 <= 65'536 / 256) segment += " L10 10";
  for (int i = 0; i < 256; ++i) out += R"(<path d=")" + segment + R"(" fill="#336699"/>)";
  for (int i = 0; i < 256; ++i)
    out += R"(<rect x=")" + std::to_string(i) + R"(" y="4" width="8" height="8"/>)";
  return out + "</svg>";
}

// A design of one screen, so the figure is the import's own.
Document small_design() {
  Document d = empty_document("small-doc", "Small design");
  d.page_ids = {"page"};
  d.pages["page"] = Page{"Page", {"screen-0"}};
  d.styles["brand"] = Style{Style::Color{"#335eb7", "#8fb0ff"}};
  d.nodes["screen-0"] = plain(NodeKind{NodeKind::Screen{}}, std::nullopt);
  return d;
}

void BM_DesignSvgImport(benchmark::State& state) {
  const std::string markup = largest_svg();
  const Document d = state.range(0) == 0 ? small_design() : large_design();
  for (auto _ : state) {
    auto fragment = vok_design::svg_import::parse_svg(markup);
    auto command = std::move(*fragment).command_for_document(
        d, "import", "screen-0", d.nodes.at("screen-0").child_ids.size(), "svg");
    if (!command) {
      state.SkipWithError(command.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(command);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(markup.size()));
}
// Argument 0: into a design of one screen; 1: into the large design.
BENCHMARK(BM_DesignSvgImport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DesignSvgParse(benchmark::State& state) {
  const std::string markup = largest_svg();
  for (auto _ : state) {
    auto fragment = vok_design::svg_import::parse_svg(markup);
    benchmark::DoNotOptimize(fragment);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(markup.size()));
}
BENCHMARK(BM_DesignSvgParse)->Unit(benchmark::kMillisecond);

// The largest HTML the import accepts: 1 MiB of input (a long comment fills what the markup
// leaves), 512 elements (a styled flex group, 255 styled paragraphs with their text and a
// merged span, a closing text) in 1,789 tokens.
std::string largest_html() {
  std::string out =
      R"(<div style="display:flex; gap:4px; padding:1px 2px 3px 4px; background-color:#112233">)";
  for (int i = 0; i < 255; ++i)
    out += R"(<p style="width:10px; height:20px; color:#445566">word &amp; <span>more</span> )"
           R"(text</p>)";
  out += "</div>closing text<!--";
  out += std::string(1'048'576 - out.size() - 3, 'c');
  out += "-->";
  return out;
}

void BM_DesignHtmlImport(benchmark::State& state) {
  const std::string markup = largest_html();
  const Document d = state.range(0) == 0 ? small_design() : large_design();
  for (auto _ : state) {
    auto fragment = vok_design::html_import::parse_html(markup);
    if (!fragment) {
      state.SkipWithError(fragment.error().message().c_str());
      break;
    }
    auto command = std::move(*fragment).command_for_document(
        d, "import", "screen-0", d.nodes.at("screen-0").child_ids.size(), "html");
    if (!command) {
      state.SkipWithError(command.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(command);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(markup.size()));
}
// Argument 0: into a design of one screen; 1: into the large design.
BENCHMARK(BM_DesignHtmlImport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DesignHtmlParse(benchmark::State& state) {
  const std::string markup = largest_html();
  for (auto _ : state) {
    auto fragment = vok_design::html_import::parse_html(markup);
    benchmark::DoNotOptimize(fragment);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(markup.size()));
}
BENCHMARK(BM_DesignHtmlParse)->Unit(benchmark::kMillisecond);

// An archive of 100,000 receipts, staged in batches and kept as a store of nodes.
struct Archive {
  std::map<std::string, std::string, std::less<>> nodes;
  std::string root;
  vok_design::auth_map::NodeReader reader() const {
    return [this](std::string_view a) -> vok_design::Result<std::optional<std::string>> {
      const auto it = nodes.find(a);
      if (it == nodes.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
  }
};

vok_design::auth_map::Key receipt_key(int i) {
  return {"project-1", "doc-1", vok_design::auth_map::Namespace::receipt,
          "receipt-" + std::to_string(i)};
}

const Archive& large_archive() {
  static const Archive archive = [] {
    Archive a;
    std::optional<std::string> root;
    for (int batch = 0; batch < 100; ++batch) {
      vok_design::auth_map::StagedMap staged;
      for (int i = batch * 1000; i < (batch + 1) * 1000; ++i)
        root = *staged.insert(root, receipt_key(i), R"({"receipt":)" + std::to_string(i) + "}",
                              a.reader());
      for (const auto& [address, bytes] : staged.staged_nodes()) a.nodes[address] = bytes;
    }
    a.root = *root;
    return a;
  }();
  return archive;
}

// One receipt among 100,000, every node of its path read and verified; argument 0: a new read
// map per lookup (cold), 1: one map for the whole run (its cache warm).
void BM_DesignArchiveVerifiedRead(benchmark::State& state) {
  const Archive& a = large_archive();
  const auto reader = a.reader();
  vok_design::auth_map::VerifiedReadMap shared;
  int i = 0;
  for (auto _ : state) {
    vok_design::auth_map::VerifiedReadMap fresh;
    auto& map = state.range(0) == 0 ? fresh : shared;
    auto value = map.get(a.root, receipt_key(i), reader);
    if (!value || !*value) {
      state.SkipWithError("receipt not found");
      break;
    }
    benchmark::DoNotOptimize(value);
    i = (i + 7919) % 100'000;
  }
}
BENCHMARK(BM_DesignArchiveVerifiedRead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A private folder for the file benchmarks, removed when the run ends.
struct BenchFolder {
  std::filesystem::path path;
  vok_os::fs::File dir;
  BenchFolder() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "vok-bench-design-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
    dir = std::move(*vok_os::fs::File::open(path, O_RDONLY | O_DIRECTORY));
  }
  ~BenchFolder() { std::filesystem::remove_all(path); }
};

// Publishing the large design's file: staged durably (written, file and folder flushed),
// checked, swapped with the published file in one step, the swap flushed and both names read
// back; the previous file is then removed, as the engine's clean-up would.
void BM_DesignStageAndExchange(benchmark::State& state) {
  BenchFolder f;
  const std::string a = large_bytes();
  std::string b = a;
  b.back() = ' ';  // the same size, another digest
  if (!vok_design::atomic::stage_candidate(f.dir, "pub", a)) state.SkipWithError("stage");
  std::string published = vok_design::atomic::hash(a);
  const std::string other[2] = {vok_design::atomic::hash(b), published};
  int n = 0;
  for (auto _ : state) {
    const std::string& next = n % 2 == 0 ? b : a;
    auto digest = vok_design::atomic::stage_candidate(f.dir, "stg", next);
    if (!digest) {
      state.SkipWithError("staging failed");
      break;
    }
    auto swapped = vok_design::atomic::exchange_staged(f.dir, "pub", "stg", published, *digest);
    if (!swapped || !std::holds_alternative<vok_design::atomic::Completed>(*swapped)) {
      state.SkipWithError("swap failed");
      break;
    }
    ::unlinkat(f.dir.fd(), "stg", 0);
    published = other[n % 2];
    ++n;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.size()));
}
BENCHMARK(BM_DesignStageAndExchange)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes with plain POSIX calls: a new file written and fsync-ed, its folder
// fsync-ed, renamed over the published file, and the folder fsync-ed again.
void BM_PlainWriteAndFsync(benchmark::State& state) {
  BenchFolder f;
  const std::string bytes = large_bytes();
  for (auto _ : state) {
    const int fd = ::openat(f.dir.fd(), "tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok =
        fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = ok && ::fsync(fd) == 0 && ::fsync(f.dir.fd()) == 0;
    if (fd >= 0) ::close(fd);
    ok = ok && ::renameat(f.dir.fd(), "tmp", f.dir.fd(), "pub") == 0 && ::fsync(f.dir.fd()) == 0;
    if (!ok) {
      state.SkipWithError("plain write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PlainWriteAndFsync)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
