// Dictation: the person's speech uploaded in numbered chunks, previewed while they speak and
// turned into the final text by the host's transcription provider (vok_transcribe).
//
// `Desk` keeps the table of uploads, one per owner (the `_dictation_owner` the transport
// writes), behind one plain lock that is never held across a transcription. A recording lives
// in an unnamed temporary file (O_TMPFILE), so its bytes are gone when the upload is dropped
// (finish, cancel, the sweep of uploads idle for 600 seconds) and also when the program stops
// halfway; nothing of the audio is kept after its transcription. Previews transcribe only what
// no earlier preview settled (at most 30 s of it), settling the words of segments that end
// more than 3 s before the end once 12 s have piled up; a finish transcribes only what the
// previews left.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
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
