// The speech transcription interface of the user-interface host's dictation: a provider
// reports how ready its speech model is (`state`), makes it ready (`prepare`: for the local
// provider, installing the model on first use), and turns a recording (signed 16-bit samples,
// 16 kHz, mono) into the whole text (`transcribe`) or into timed pieces (`segments`, for the
// previews). The host holds one provider, shared by its dictation calls and the background
// preparation that dictation begin starts; a host without one offers no dictation.
//
// Thread safety: every operation may be called from any thread; the blocking ones end early
// when their cancel token fires.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vok_core/json/declare.hpp"
#include "vok_os/sync/cancel.hpp"

namespace vok_transcribe {

// The readiness of the speech model; written as these texts, in this order.
enum class Status : std::uint8_t { not_installed, downloading, ready, failed };

// {"status", "downloaded", "total"}: the byte counts of a download, left out when not known.
struct State {
  Status status = Status::not_installed;
  std::optional<std::uint64_t> downloaded;
  std::optional<std::uint64_t> total;
  friend bool operator==(const State&, const State&) = default;
};

// One piece of a transcript, its times in milliseconds from the first sample handed over.
struct Segment {
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  friend bool operator==(const Segment&, const Segment&) = default;
};

VOK_JSON_CODEC(Status);
VOK_JSON_CODEC(State);

// A failure as the one message the person reads.
using Outcome = std::expected<void, std::string>;
template <class T>
using Answer = std::expected<T, std::string>;

class TranscriptionProvider {
 public:
  virtual ~TranscriptionProvider() = default;
  virtual State state() const = 0;
  virtual Outcome prepare(const vok_os::sync::CancelToken& cancel) = 0;
  virtual Answer<std::string> transcribe(std::span<const std::int16_t> samples,
                                         const std::optional<std::string>& language,
                                         const vok_os::sync::CancelToken& cancel) = 0;
  virtual Answer<std::vector<Segment>> segments(std::span<const std::int16_t> samples,
                                                const std::optional<std::string>& language,
                                                const vok_os::sync::CancelToken& cancel) = 0;
};

}  // namespace vok_transcribe
