// Local transcription in process: the espeak-ng sentence of the dictation tests (16 kHz by
// sox) transcribed by the local provider with its decoder loaded, its time against the
// audio's length as the counter "rtf" (the real-time factor; the target is at most 0.5 on one
// core) and the word error rate of the text as "wer". bench/dictation_served.py gives the
// same through the served program.
#include <cstdio>

#include <benchmark/benchmark.h>

#include "vok_test/speech.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_transcribe/local_speech.hpp"

namespace {

void BM_TranscribeSentence(benchmark::State& state) {
  auto samples = vok_test::speech::spoken(vok_test::speech::kSentence);
  if (!samples) {
    state.SkipWithError(samples.error().c_str());
    return;
  }
  vok_test::TempDir tmp;
  vok_transcribe::LocalSpeech speech(tmp / "transcription");
  const auto never = vok_os::sync::CancelToken::never();
  if (auto ready = speech.prepare(never); !ready) {
    state.SkipWithError(ready.error().c_str());
    return;
  }
  if (auto first = speech.transcribe(*samples, "en", never))  // loads the decoder
    std::fprintf(stderr, "first: %s\n", first->c_str());
  std::string text;
  for (auto _ : state) {
    auto got = speech.transcribe(*samples, "en", never);
    if (!got) {
      state.SkipWithError(got.error().c_str());
      return;
    }
    text = std::move(*got);
  }
  const double seconds = static_cast<double>(samples->size()) / 16000.0;
  state.counters["audio_s"] = seconds;
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * seconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["wer"] = vok_test::speech::word_error_rate(vok_test::speech::kSentence, text);
  state.SetLabel(text);
}
BENCHMARK(BM_TranscribeSentence)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
