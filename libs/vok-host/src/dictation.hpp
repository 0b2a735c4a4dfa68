// Dictation: the person's speech uploaded in numbered chunks, previewed while they speak and
// turned into the final text by the host's transcription provider (vok_transcribe).
//
// `Desk` keeps the table of uploads, one per owner (the `_dictation_owner` the transport
// writes), behind one plain lock that is never held across a transcription. A recording lives
// in an unnamed temporary file (O_TMPFILE), so its bytes are gone when the upload is dropped
// (finish, cancel, the sweep of uploads idle for 600 seconds) and also when the program stops
// halfway; nothing of the audio is kept after its transcription. Previews transcribe only what
// no earlier preview settled (at most 30 s of it), settling the words of segments that end
// more than 3 s before the end once 12 s have piled up. Where the provider decodes piece by
// piece, each upload's recording is decoded as its chunks arrive, on a thread of the upload's
// own (`Feed`), so that previews read its words so far and a finish ends the decoding and
// answers.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vok_core/json/value.hpp"
#include "vok_host/error.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/sync/cancel.hpp"
#include "vok_transcribe/provider.hpp"

namespace vok_host::dictation {

inline constexpr std::uint64_t kMaxBytes = 15'360'000;
inline constexpr std::uint64_t kChunkBytes = 262'144;
inline constexpr std::chrono::seconds kExpiry{600};

// One recording decoded as it is written, on a thread of its own: the provider's decoding is
// opened once the model is ready and fed every whole sample the recording holds; `heard`
// reads its words so far, `finish` waits for the rest and ends it. Destroying the feed stops
// its thread (a decode in progress ends at its next step) and gives the decoding, and its
// decoder, up.
class Feed {
 public:
  // Over its own descriptor of the upload's recording.
  Feed(std::shared_ptr<vok_transcribe::TranscriptionProvider> provider, vok_os::fs::File recording);
  ~Feed();
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // The recording now holds `bytes` bytes.
  void grew(std::uint64_t bytes);
  // The model may have become ready.
  void wake();
  // The segments of the recording's first `bytes` bytes as the running decoding hears them,
  // their times from its start, once it has decoded that far (on the feed's thread, which
  // decodes up to there and reads the words before it goes on). None where it cannot tell: no
  // decoding, one that failed or that tells its words only at its finish, a feed that ended
  // meanwhile, or another read waiting. "cancelled" when `cancel` fires first.
  std::optional<vok_transcribe::Answer<std::vector<vok_transcribe::Segment>>> heard(
      std::uint64_t bytes, const std::optional<std::string>& language,
      const vok_os::sync::CancelToken& cancel);
  // Every sample decoded and the decoding ended: the segments of the whole recording, their
  // times from its start. None where it was not decoded as it came (no decoding, or one that
  // failed): the recording is then read whole. "cancelled" when `cancel` fires first.
  std::optional<vok_transcribe::Answer<std::vector<vok_transcribe::Segment>>> finish(
      const std::optional<std::string>& language, const vok_os::sync::CancelToken& cancel);

 private:
  // A read of the words so far, waiting for the feed's thread.
  struct Asked {
    std::uint64_t serial = 0;
    std::uint64_t bytes = 0;  // even
    std::optional<std::string> language;
  };
  using Words = std::optional<vok_transcribe::Answer<std::vector<vok_transcribe::Segment>>>;

  void run();
  void halt();
  void tell(std::uint64_t serial, Words words);

  std::shared_ptr<vok_transcribe::TranscriptionProvider> provider_;
  vok_os::fs::File recording_;
  vok_os::sync::CancelToken stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t written_ = 0;      // under mutex_
  bool closing_ = false;           // under mutex_
  bool woken_ = false;             // under mutex_
  bool ended_ = false;             // under mutex_: the thread has gone
  std::uint64_t asks_ = 0;         // under mutex_: reads asked so far
  std::optional<Asked> asked_;     // under mutex_
  std::uint64_t told_serial_ = 0;  // under mutex_: the read last answered, and its answer
  Words told_;
  // The worker's alone until it has been joined.
  std::unique_ptr<vok_transcribe::Decoding> decoding_;
  bool broken_ = false;
  std::jthread worker_;
};

struct Upload {
  std::string owner;
  std::string committed;  // text settled by previews
  std::string preview;    // the last preview's answer
  std::chrono::steady_clock::time_point touched;
  vok_os::fs::File recording;
  std::map<std::uint64_t, std::pair<std::uint64_t, std::string>> chunks;  // length, SHA-256
  std::uint64_t next = 0;
  std::uint64_t bytes = 0;
  std::uint64_t previewed = 0;  // samples settled
  bool previewing = false;
  // None where the provider reads whole recordings only; shared with a preview reading it.
  std::shared_ptr<Feed> feed;
};

class Desk {
 public:
  explicit Desk(std::shared_ptr<vok_transcribe::TranscriptionProvider> provider);
  ~Desk();
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  using Value = vok_core::json::Value;
  Result<Value> begin(const Value& params, const std::string& runtime);
  Result<Value> chunk(const Value& params);
  Result<Value> cancel(const Value& params);
  Result<Value> preview(const Value& params, const vok_os::sync::CancelToken& cancel);
  Result<Value> finish(const Value& params, const vok_os::sync::CancelToken& cancel);
  Value status(const std::string& runtime) const;
  // Drops every upload untouched for 600 seconds (by `now`).
  void sweep();
  void sweep(std::chrono::steady_clock::time_point now);
  std::size_t size() const;

 private:
  std::shared_ptr<vok_transcribe::TranscriptionProvider> provider_;
  mutable std::mutex mutex_;
  std::map<std::string, Upload, std::less<>> uploads_;
  std::atomic<bool> preparing_{false};
  std::jthread preparer_;
  vok_os::sync::CancelToken stop_;
  std::jthread sweeper_;
};

// join_words: both trimmed; one alone when the other is empty; else joined by one blank.
std::string join_words(std::string_view a, std::string_view b);

}  // namespace vok_host::dictation
