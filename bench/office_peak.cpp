// The peak memory an office file costs in process, the in-process side of
// bench/office_memory.py (which measures the served program): the same hostile files, a docx
// whose main part unpacks to 250 MiB of short paragraphs and a workbook whose worksheet unpacks
// to about 116 MB, read and edited through file access, and eight reads of the docx at once.
//
// Each case resets the process's peak resident memory (/proc/self/clear_refs) before it runs;
// "growth" is the peak less the resident memory just before, "ratio" that growth over the
// largest part's unpacked size. Targets (the office issue's): ratio at most 2, growth at most
// 512 MiB whatever several calls do at once. Reports, does not gate.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "vok_core/json/value.hpp"
#include "vok_files/access.hpp"
#include "vok_files/model/edit.hpp"
#include "vok_files/package/package.hpp"
#include "vok_test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Being a 64-bit unsigned value, this keeps 250 * kMiB in 64-bit arithmetic; in `measure` it
// divides doubles, so fractions of a MiB survive.
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::string_view kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Serves twice: as the xmlns:r namespace of the workbook and worksheet, and as the start of each
// relationship type, so "{}/worksheet" expands to the full type name.
constexpr std::string_view kR =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPr = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kCt = "http://schemas.openxmlformats.org/package/2006/content-types";

// Gives one memory field in bytes, or 0 when no line starts with `name`. The kernel writes lines
// such as "VmRSS:     2048 kB"; size() + 1 steps over the name and its colon, stoull skips the
// blanks and stops before "kB", and 2048 * 1024 gives 2097152.
std::uint64_t status_field(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(name)) return std::stoull(line.substr(name.size() + 1)) * 1024;
  return 0;
}

// Writing 5 here makes the kernel set the peak (VmHWM) back to the present resident size. The
// temporary stream is flushed and closed at the end of the statement, so the reset is done before
// the caller reads the status file.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// If the package cannot be written, prints why and leaves no file at `path`; the caller is not
// told and carries on.
void save(const fs::path& path, vok_files::package::Package& p) {
  const auto bytes = p.write();
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().message().c_str());
    return;
  }
  std::ofstream(path, std::ios::binary) << *bytes;
}

// The two test files and the unpacked sizes of their largest parts, which `measure` divides by.
// `dir` must stay declared before `root`, whose initialiser uses it.
struct Files {
  vok_test::TempDir dir;
  fs::path root = dir / "project";
  std::uint64_t docx_part = 0, xlsx_part = 0;

  Files() {
    fs::create_directories(root);
    {
      // Each package lives in its own block, so its memory is released before the next one is
      // built and before any case is measured.
      vok_files::package::Package p;
      p.set("[Content_Types].xml",
            fmt::format("<Types xmlns=\"{}\"><Override PartName=\"/word/document.xml\" "
                        "ContentType=\"application/vnd.openxmlformats-officedocument."
                        "wordprocessingml.document.main+xml\"/></Types>",
                        kCt));
      p.set("_rels/.rels",
            fmt::format("<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}/"
                        "officeDocument\" Target=\"word/document.xml\"/></Relationships>",
                        kPr, kR));
      const std::string para =
          "<w:p><w:r><w:t>The same line of text, again and again.</w:t></w:r></w:p>";
      std::string doc =
          fmt::format("<?xml version=\"1.0\"?><w:document xmlns:w=\"{}\"><w:body>", kW);
      const std::string tail = "<w:sectPr/></w:body></w:document>";
      // Reserving the full size avoids regrowing a huge string. The loop counts the closing tags
      // too, so the part never passes 250 MiB and, with paragraphs of 72 bytes, ends less than 72
      // bytes short of it.
      doc.reserve(250 * kMiB);
      while (doc.size() + para.size() + tail.size() <= 250 * kMiB) doc += para;
      doc += tail;
      // Read before the move below, after which the string's size can no longer be relied on.
      docx_part = doc.size();
      p.set("word/document.xml", std::move(doc));
      save(root / "big.docx", p);
    }
    {
      vok_files::package::Package p;
      p.set("[Content_Types].xml",
            fmt::format("<Types xmlns=\"{}\"><Override PartName=\"/xl/workbook.xml\" "
                        "ContentType=\"application/vnd.openxmlformats-officedocument."
                        "spreadsheetml.sheet.main+xml\"/></Types>",
                        kCt));
      p.set("_rels/.rels",
            fmt::format("<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}/"
                        "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>",
                        kPr, kR));
      p.set("xl/workbook.xml",
            fmt::format("<workbook xmlns=\"{}\" xmlns:r=\"{}\"><sheets><sheet name=\"Data\" "
                        "sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>",
                        kS, kR));
      // Resolves the rId1 that the sheet entry in workbook.xml names; the target is relative to
      // the xl folder.
      p.set("xl/_rels/workbook.xml.rels",
            fmt::format("<Relationships xmlns=\"{}\"><Relationship Id=\"rId1\" Type=\"{}/"
                        "worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>",
                        kPr, kR));
      std::string sheet = fmt::format(
          "<?xml version=\"1.0\"?><worksheet xmlns=\"{}\" xmlns:r=\"{}\"><sheetData>", kS, kR);
      // The loop stops only after passing 116 MB, by less than one row, and the closing tags
      // follow; the spare megabyte holds both without a reallocation.
      sheet.reserve(117 * 1000 * 1000);
      // Every cell gets its own number, r * 7 + i: in row 2, column B (i = 1) holds 15.
      for (std::uint64_t r = 1; sheet.size() < 116 * 1000 * 1000; ++r) {
        sheet += fmt::format("<row r=\"{}\">", r);
        for (int i = 0; i < 10; ++i)
          sheet += fmt::format("<c r=\"{}{}\"><v>{}</v></c>", static_cast<char>('A' + i), r,
                               r * 7 + static_cast<std::uint64_t>(i));
        sheet += "</row>";
      }
      sheet += "</sheetData></worksheet>";
      xlsx_part = sheet.size();
      p.set("xl/worksheets/sheet1.xml", std::move(sheet));
      save(root / "big.xlsx", p);
    }
  }
};

// Built on the first call. Each case calls this before `measure`, so generating the files falls
// outside the measured growth.
const Files& files() {
  static const Files f;
  return f;
}

// The parse result is dereferenced unchecked, so pass only text that forms a valid edit.
vok_files::model::Edit edit(std::string_view json) {
  return *vok_files::model::Edit::parse(vok_core::json::Value::parse(json));
}

// Runs one case and reports its memory; the string `run` returns becomes the label. Peak and
// baseline belong to the whole process, so memory used by threads that `run` starts is counted as
// well.
template <class Run>
void measure(benchmark::State& state, std::uint64_t part, Run run) {
  std::string outcome;
  for (auto _ : state) {
    reset_peak();
    // The baseline must be read after the reset and before the run. With 300 MiB before, a peak of
    // 700 MiB and a part of 250 MiB, growth is 400 MiB and the ratio 1.6.
    const std::uint64_t before = status_field("VmRSS");
    outcome = run();
    const std::uint64_t peak = status_field("VmHWM");
    // The values are unsigned, so a peak below the baseline would wrap to a huge number; it counts
    // as no growth instead.
    const double growth = peak > before ? static_cast<double>(peak - before) : 0.0;
    state.counters["growth_MiB"] = growth / kMiB;
    state.counters["ratio"] = growth / static_cast<double>(part);
    state.counters["part_MiB"] = static_cast<double>(part) / kMiB;
  }
  state.SetLabel(outcome);
}

// A refusal does not fail the benchmark: the label shows the first 80 bytes of its message beside
// the memory used up to that point.
std::string outcome_of(const vok_files::Result<vok_files::File>& r) {
  return r ? std::string("ok") : "refused: " + r.error().message().substr(0, 80);
}

void BM_DocxRead(benchmark::State& state) {
  const Files& f = files();
  measure(state, f.docx_part, [&] { return outcome_of(vok_files::open(f.root, "big.docx")); });
}

void BM_DocxEditBlock1(benchmark::State& state) {
  const Files& f = files();
  measure(state, f.docx_part, [&] {
    return outcome_of(vok_files::edit(f.root, "big.docx",
                                      {edit(R"({"block": 1, "text": "Changed."})")}, std::nullopt));
  });
}

void BM_XlsxEditOneCell(benchmark::State& state) {
  const Files& f = files();
  measure(state, f.xlsx_part, [&] {
    return outcome_of(
        vok_files::edit(f.root, "big.xlsx", {edit(R"({"cell": "B2", "value": 5})")}, std::nullopt));
  });
}

// The ratio still divides by one part, so it covers all eight reads together: eight copies of the
// part held at once would show about 8.
void BM_DocxEightReadsAtOnce(benchmark::State& state) {
  const Files& f = files();
  measure(state, f.docx_part, [&] {
    // Sized before the threads start and not resized after, so each thread can write its own
    // element without a lock; the joins come before the count.
    std::vector<std::string> outcomes(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < outcomes.size(); ++i)
      threads.emplace_back(
          [&, i] { outcomes[i] = outcome_of(vok_files::open(f.root, "big.docx")); });
    for (auto& t : threads) t.join();
    std::size_t ok = 0;
    for (const auto& o : outcomes) ok += o == "ok";
    return fmt::format("{} of 8 ok", ok);
  });
}

// One iteration each, because `measure` overwrites its counters on every pass and would otherwise
// report only the last.
BENCHMARK(BM_DocxRead)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DocxEditBlock1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_XlsxEditOneCell)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DocxEightReadsAtOnce)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
