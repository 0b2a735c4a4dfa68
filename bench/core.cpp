// The shared vocabulary's hot paths: records through the JSON codec against plain
// nlohmann::ordered_json on the same values, and BLAKE3 throughput.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "vok_core/artifact.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/invocation.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"

namespace {

namespace json = vok_core::json;
using json::Value;

// Two sample records, an invocation and an artifact, are built once at startup and passed by
// reference to four templates that time writing and reading them. The codec templates work between
// a typed record and text, while the plain ones work between a generic JSON tree and text, so the
// plain figures leave out the conversion to or from the record type. Every benchmark reports
// throughput from the size of the text or buffer it handled. Hashing is timed separately on a
// fixed buffer.
vok_core::Invocation sample_invocation() {
  // Braced pairs that start with a string become objects, while the three tags become an array.
  // The 512-byte content makes one long string the bulk of the input.
  Value input = {{"path", "src/main/very/long/path/to/the/file.cpp"},
                 {"content", std::string(512, 'x')},
                 {"options", {{"create", true}, {"mode", 420}, {"tags", {"a", "b", "c"}}}}};
  auto inv = vok_core::Invocation::create("files.write", vok_core::RiskTier::Mutate, input);
  inv.descriptor = std::string(64, 'd');
  inv.output = {{"written", 512}, {"artifact", std::string(64, 'a')}, {"note", "done\n"}};
  inv.produced = {vok_core::ArtifactId(std::string(64, 'a'))};
  inv.mark_ok(inv.output);
  inv.pid = 4242;
  inv.pid_start = 1700000000000000ULL;
  inv.work = "work-0001";
  return inv;
}

vok_core::Artifact sample_artifact() {
  auto a = vok_core::Artifact::create(
      vok_core::ArtifactId::of_bytes("content"), vok_core::ArtifactKind::other("markdown"),
      "notes.md", 4096, vok_core::artifact::Produced{vok_core::InvocationId::create()});
  a.meta = {{"path", "docs/notes.md"}, {"lines", 120}, {"encoding", "utf-8"}};
  return a;
}

// The text is appended, so `out` must be cleared each time; otherwise it would grow and its final
// size would no longer be that of one record. Clearing keeps the capacity, so later passes can
// reuse the buffer.
template <class T>
void CodecWrite(benchmark::State& state, const T& record) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto s = json::append_text(out, record);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}

// The record is encoded once outside the loop, so only decoding into T is timed.
template <class T>
void CodecRead(benchmark::State& state, const T& record) {
  const std::string text = *json::to_text(record);
  for (auto _ : state) {
    auto r = json::from_text<T>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// The tree is built before timing starts. Unlike CodecWrite, each pass receives a newly made
// string from dump().
template <class T>
void PlainDump(benchmark::State& state, const T& record) {
  const Value value = *json::to_value(record);
  std::string out;
  for (auto _ : state) {
    out = value.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}

// Parses the same text as CodecRead but stops at the generic tree, without filling a T.
template <class T>
void PlainParse(benchmark::State& state, const T& record) {
  const std::string text = *json::to_text(record);
  for (auto _ : state) {
    auto v = Value::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void Blake3OneMiB(benchmark::State& state) {
  std::string buffer(1 << 20, '\0');
  // The bytes repeat every 256 positions, since 7 is odd: i = 37 gives 259, which is stored as 3.
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(i * 7);
  for (auto _ : state) {
    // A new hasher per pass keeps state from carrying over, so setup and finalisation count
    // towards the time for the 1,048,576 bytes.
    vok_core::hash::Blake3 h;
    h.update(buffer);
    auto d = h.finalize();
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(buffer.size()));
}

// Built during static initialisation, before main runs any benchmark, so creating ids and filling
// fields is never timed.
const auto kInvocation = sample_invocation();
const auto kArtifact = sample_artifact();

BENCHMARK_CAPTURE(CodecWrite, invocation, kInvocation);
BENCHMARK_CAPTURE(PlainDump, invocation, kInvocation);
BENCHMARK_CAPTURE(CodecRead, invocation, kInvocation);
BENCHMARK_CAPTURE(PlainParse, invocation, kInvocation);
BENCHMARK_CAPTURE(CodecWrite, artifact, kArtifact);
BENCHMARK_CAPTURE(PlainDump, artifact, kArtifact);
BENCHMARK_CAPTURE(CodecRead, artifact, kArtifact);
BENCHMARK_CAPTURE(PlainParse, artifact, kArtifact);
BENCHMARK(Blake3OneMiB);

}  // namespace

BENCHMARK_MAIN();
