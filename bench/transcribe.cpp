// Local transcription in process: the espeak-ng sentence of the dictation tests (16 kHz by
// sox) transcribed by the local provider with its decoder loaded, its time against the
// audio's length as the counter "rtf" (the real-time factor; the target is at most 0.5 on one
// core) and the word error rate of the text as "wer". It runs on the sentence once (/1) and
// on one recording of it eight times over with a second's pause before each again (/8, about
// 31 s).
// bench/dictation_served.py gives the same through the served program.
//
//     build/default/bench/vok_bench_transcribe
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vok_test/speech.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_transcribe/local_speech.hpp"

namespace {

const vok_os::sync::CancelToken kNever = vok_os::sync::CancelToken::never();

// The words of the run's recording: the sentence as many times over as its argument.
std::string said(const benchmark::State& state) {
  std::string text = vok_test::speech::kSentence;
  for (std::int64_t i = 1; i < state.range(0); ++i)
    text += std::string(" ") + vok_test::speech::kSentence;
  return text;
}

// The run's speech, and the provider's model installed and its decoder loaded; none (the run
// skipped) when either fails.
std::optional<std::vector<std::int16_t>> ready(benchmark::State& state,
                                               vok_transcribe::LocalSpeech& speech) {
  auto once = vok_test::speech::spoken(vok_test::speech::kSentence);
  if (!once) {
    state.SkipWithError(once.error().c_str());
    return std::nullopt;
  }
  std::vector<std::int16_t> samples = *once;
  for (std::int64_t i = 1; i < state.range(0); ++i) {  // a second's pause before each again
    samples.resize(samples.size() + 16'000, 0);
    samples.insert(samples.end(), once->begin(), once->end());
  }
  if (auto prepared = speech.prepare(kNever); !prepared) {
    state.SkipWithError(prepared.error().c_str());
    return std::nullopt;
  }
  if (auto first = speech.transcribe(samples, "en", kNever))  // loads the decoder
    std::fprintf(stderr, "first: %s\n", first->c_str());
  return samples;
}

// The counters of a run over the sentence that heard `text`.
void count(benchmark::State& state, std::size_t samples, const std::string& text) {
  const double seconds = static_cast<double>(samples) / 16000.0;
  state.counters["audio_s"] = seconds;
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * seconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["wer"] = vok_test::speech::word_error_rate(said(state), text);
  state.SetLabel(text);
}

void BM_TranscribeSentence(benchmark::State& state) {
  vok_test::TempDir tmp;
  vok_transcribe::LocalSpeech speech(tmp / "transcription");
  const auto samples = ready(state, speech);
  if (!samples) return;
  const auto never = kNever;
  std::string text;
  for (auto _ : state) {
    auto got = speech.transcribe(*samples, "en", never);
    if (!got) {
      state.SkipWithError(got.error().c_str());
      return;
    }
    text = std::move(*got);
  }
  count(state, samples->size(), text);
}
BENCHMARK(BM_TranscribeSentence)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
