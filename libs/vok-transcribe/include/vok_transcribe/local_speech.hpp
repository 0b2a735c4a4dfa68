// The local transcription provider: speech turned into text on this computer with
// pocketsphinx and its US English model (the one Debian ships, package pocketsphinx-en-us).
//
// The model. Its files are pinned, each by its exact size and SHA-256 digest, and installed
// on first use (`prepare`) into the store's folder `transcription/pocketsphinx-en-us`: from a
// source folder (Debian's copy, by default) or from a download address (each file fetched as
// `<address>/<name>`), every byte counted and hashed as it arrives, a file growing past its
// size refused at once ("speech model download is larger than expected"), a short or
// different one refused at its end ("speech model download did not match the pinned VOK
// release"). Each file is written under a temporary name and renamed once proved; the
// readiness record `ready.json` is written last and deleted first, so an interrupted
// installation never counts as ready. Preparations run one at a time; the state they leave
// ("not-installed", "downloading" with its byte counts, "ready", "failed") is read at once.
//
// Transcription. A recording is 1 to 7,680,000 samples (eight minutes); its language is
// none, blank or "auto" (the model's own), or one the model knows ("en", "en-us",
// "english"; "unsupported dictation language" otherwise). One read of the decoder runs at a
// time, waiting reads taking their turn in the order they came; it is loaded by the first
// transcription, shared by later ones, and released once 45 seconds have passed since one
// last took it (checked every 5 seconds, never during a read). Segments are the recognized words
// with their times, fillers and markers ("<s>", "<sil>", "[NOISE]") left out; the text is the words
// joined by one blank. The audio handed over is never kept.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vok_transcribe/provider.hpp"

namespace vok_os::sync {
class Semaphore;
}  // namespace vok_os::sync

namespace vok_transcribe {

// One file of the model: its path below the model folder, its size and its digest.
struct ModelFile {
  std::string_view name;
  std::uint64_t size;
  std::string_view sha256;
};

// The files of pocketsphinx-en-us 0.8+5prealpha+1-15, as Debian ships them.
extern const std::vector<ModelFile> kModelFiles;
// Where Debian installs them.
inline constexpr std::string_view kDebianModel = "/usr/share/pocketsphinx/model/en-us";
// The model's folder below the store's transcription folder, and its readiness record.
inline constexpr std::string_view kModelFolder = "pocketsphinx-en-us";
inline constexpr std::string_view kReadyRecord = "ready.json";

// Where `prepare` takes the model from: a folder holding the files, or an address they are
// fetched below.
struct FolderSource {
  std::filesystem::path folder;
};
struct DownloadSource {
  std::string base;  // without a trailing "/"
};
using ModelSource = std::variant<FolderSource, DownloadSource>;

struct LocalOptions {
  ModelSource source = FolderSource{std::filesystem::path(kDebianModel)};
  std::vector<ModelFile> files = kModelFiles;
  std::chrono::seconds idle = std::chrono::seconds(45);       // released after this
  std::chrono::milliseconds check = std::chrono::seconds(5);  // how often that is looked at
  // The clock the idle time is read on (the monotonic clock when none; tests give their own).
  struct Clock {
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
  };
  std::shared_ptr<const Clock> clock;
  // The one-permit gate reads wait at, first come, first served (a fresh one when none; a
  // test that shares it can take its own place in the line).
  std::shared_ptr<vok_os::sync::Semaphore> busy;
};

class LocalSpeech final : public TranscriptionProvider {
 public:
  // Over the store's `transcription` folder; nothing is loaded or installed yet.
  explicit LocalSpeech(std::filesystem::path folder, LocalOptions options = {});
  ~LocalSpeech() override;
  LocalSpeech(const LocalSpeech&) = delete;
  LocalSpeech& operator=(const LocalSpeech&) = delete;

  State state() const override;
  Outcome prepare(const vok_os::sync::CancelToken& cancel) override;
  Answer<std::string> transcribe(std::span<const std::int16_t> samples,
                                 const std::optional<std::string>& language,
                                 const vok_os::sync::CancelToken& cancel) override;
  Answer<std::vector<Segment>> segments(std::span<const std::int16_t> samples,
                                        const std::optional<std::string>& language,
                                        const vok_os::sync::CancelToken& cancel) override;

  // Whether the model is installed: its readiness record and every file at its size.
  bool installed() const;
  // Whether a decoder is loaded now (for the idle release's tests).
  bool loaded() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

// The download source the environment names (VOK_SPEECH_MODEL_URL), else Debian's folder.
ModelSource source_from_env();

}  // namespace vok_transcribe
