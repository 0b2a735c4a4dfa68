// The local transcription provider over pocketsphinx; see local_speech.hpp.
#include "vok_transcribe/local_speech.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include "vok_core/hash.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_net/http/client.hpp"
#include "vok_os/env.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/fs/replace.hpp"
#include "vok_os/shared_library.hpp"
#include "vok_os/sync/semaphore.hpp"
#include "vok_os/sync/thread_name.hpp"

namespace vok_transcribe {

const std::vector<ModelFile> kModelFiles = {
    {"cmudict-en-us.dict", 3272051,
     "9de99dd2a24b63c653c1c30ab39388d05185cae36d0875f15c319b4ad6dc43af"},
    {"en-us.lm.bin", 27114385, "db21d0642286677699e6dbc859d2e5395570222361999387ce60f6e1d01995d6"},
    {"en-us/feat.params", 230, "9f8058c107ebbc42abef6d39c67c6aedbcf60ac371332e550994e12a0392cb02"},
    {"en-us/mdef", 2959176, "2360f9a86889c1cfee8bd618a0269387911e5fb2920a594f506b18b8c79683b0"},
    {"en-us/means", 838732, "832019e32cac12eb318964f96f469034acb12d0348eeddc3831831a100cb4dd4"},
    {"en-us/noisedict", 56, "7295b07df2c204c4f87c6782b6be1a3859d7006d4e3864181c955d6dab105a33"},
    {"en-us/sendump", 1969024, "8c9564c0d5bef69ca9d9bf1014abe162f071644cf02cf1fa8a483c3dc165a7a8"},
    {"en-us/transition_matrices", 2080,
     "c1f7f28ea43177be734be1f88bd7f1b9a853d0e660f8599c67c6eaeca8bb539a"},
    {"en-us/variances", 838732, "b00d696f85e96834fc10f8e5f06428d8c4db6bffdbe5845b6f69bf6efbc48fa5"},
};

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSamples = 7'680'000;
constexpr std::size_t kDecodeStep = 16'000;  // samples between looks at the cancel token
const char* const kTooLarge = "speech model download is larger than expected";
constexpr std::string_view kMismatch = "speech model download did not match the pinned VOK release";

// The speech engine, loaded on the first recording rather than with the program: with it come
// the linear algebra and Fortran run-times, a megabyte of mapped libraries a program that
// never takes dictation would carry from its start. Debian's libpocketsphinx3 (which brings
// libsphinxbase3 with it); its native logs are quiet from the load on.
struct Sphinx {
  decltype(&::err_set_logfp) err_set_logfp;
  decltype(&::cmd_ln_init) cmd_ln_init;
  decltype(&::cmd_ln_free_r) cmd_ln_free_r;
  decltype(&::ps_args) ps_args;
  decltype(&::ps_init) ps_init;
  decltype(&::ps_free) ps_free;
  decltype(&::ps_get_feat) ps_get_feat;
  decltype(&::cmn_live_get) cmn_live_get;
  decltype(&::cmn_live_set) cmn_live_set;
  decltype(&::ps_start_utt) ps_start_utt;
  decltype(&::ps_process_raw) ps_process_raw;
  decltype(&::ps_get_in_speech) ps_get_in_speech;
  decltype(&::ps_end_utt) ps_end_utt;
  decltype(&::ps_get_hyp) ps_get_hyp;
  decltype(&::ps_seg_iter) ps_seg_iter;
  decltype(&::ps_seg_next) ps_seg_next;
  decltype(&::ps_seg_word) ps_seg_word;
  decltype(&::ps_seg_frames) ps_seg_frames;
};

constexpr const char* kSphinxLibrary = "libpocketsphinx.so.3";

std::optional<Sphinx> load_sphinx() {
  void* library = vok_os::shared_library::open(kSphinxLibrary);
  if (!library) return std::nullopt;
  using vok_os::shared_library::find;
  Sphinx api{};
  const bool bound =
      find(library, "err_set_logfp", api.err_set_logfp) &&
      find(library, "cmd_ln_init", api.cmd_ln_init) &&
      find(library, "cmd_ln_free_r", api.cmd_ln_free_r) && find(library, "ps_args", api.ps_args) &&
      find(library, "ps_init", api.ps_init) && find(library, "ps_free", api.ps_free) &&
      find(library, "ps_get_feat", api.ps_get_feat) &&
      find(library, "cmn_live_get", api.cmn_live_get) &&
      find(library, "cmn_live_set", api.cmn_live_set) &&
      find(library, "ps_start_utt", api.ps_start_utt) &&
      find(library, "ps_process_raw", api.ps_process_raw) &&
      find(library, "ps_get_in_speech", api.ps_get_in_speech) &&
      find(library, "ps_end_utt", api.ps_end_utt) && find(library, "ps_get_hyp", api.ps_get_hyp) &&
      find(library, "ps_seg_iter", api.ps_seg_iter) &&
      find(library, "ps_seg_next", api.ps_seg_next) &&
      find(library, "ps_seg_word", api.ps_seg_word) &&
      find(library, "ps_seg_frames", api.ps_seg_frames);
  if (!bound) return std::nullopt;
  (void)api.err_set_logfp(nullptr);
  return api;  // the library stays loaded for the process's life
}

// The engine, loaded at the first call; none when the library cannot be loaded.
const Sphinx* sphinx() {
  static const std::optional<Sphinx> loaded = load_sphinx();
  return loaded ? &*loaded : nullptr;
}

// A word as the person reads it: "the(2)" is "the"; fillers and markers are none.
std::optional<std::string> spoken(std::string_view word) {
  if (word.empty()) return std::nullopt;
  if ((word.front() == '<' && word.back() == '>') || (word.front() == '[' && word.back() == ']') ||
      (word.front() == '(' && word.back() == ')') || word.starts_with("++"))
    return std::nullopt;
  if (const auto open = word.find('('); open != std::string_view::npos && word.back() == ')')
    word = word.substr(0, open);
  return std::string(word);
}

// The language settled: none for the model's own; an error for one it does not know.
Answer<std::optional<std::string>> settled(const std::optional<std::string>& language) {
  if (!language) return std::optional<std::string>();
  const std::string_view trimmed = vok_core::text::trim_white_space(*language);
  if (trimmed.empty() || *language == "auto") return std::optional<std::string>();
  const std::string lower = vok_core::text::to_lower(*language);
  if (language->find('\0') == std::string::npos &&
      (lower == "en" || lower == "en-us" || lower == "english"))
    return std::optional<std::string>(lower);
  return std::unexpected("unsupported dictation language");
}

// The words of the utterance the decoder last ended, or of the one under way as far as it
// is searched, with their times from its first frame, moved on by `base_ms`; added to `out`.
Answer<std::vector<Segment>> segments_of(const Sphinx& api, ps_decoder_t* ps,
                                         std::uint64_t base_ms = 0, std::vector<Segment> out = {}) {
  // The decoder counts frames (10 ms each) on from its earlier utterances: times are taken
  // from this utterance's first frame, its first segment's.
  std::optional<int> first;
  for (ps_seg_t* seg = api.ps_seg_iter(ps); seg; seg = api.ps_seg_next(seg)) {
    const char* word = api.ps_seg_word(seg);
    if (!word) return std::unexpected("transcript segment could not be decoded");
    int start = 0;
    int end = 0;
    api.ps_seg_frames(seg, &start, &end);
    if (!first) first = start;
    auto text = spoken(word);
    if (!text) continue;
    out.push_back(Segment{
        std::move(*text), base_ms + static_cast<std::uint64_t>(std::max(start - *first, 0)) * 10,
        base_ms + static_cast<std::uint64_t>(std::max(end + 1 - *first, 0)) * 10});
  }
  return out;
}

}  // namespace

struct LocalSpeech::Inner {
  fs::path model;  // the model folder
  LocalOptions options;

  mutable std::mutex state_mutex;
  State state;
  std::mutex install_mutex;
  vok_os::sync::Semaphore busy{1};  // one decoder run at a time, in arrival order

  mutable std::mutex loaded_mutex;
  ps_decoder_t* decoder = nullptr;
  std::vector<mfcc_t> first_mean;  // the cepstral mean the decoder starts from
  std::chrono::steady_clock::time_point last_use{};

  vok_os::sync::CancelToken stop;
  std::jthread releaser;

  ~Inner() {
    stop.cancel();
    if (releaser.joinable()) releaser.join();
    if (decoder) sphinx()->ps_free(decoder);
  }

  void set_state(State s) {
    std::lock_guard held(state_mutex);
    state = std::move(s);
  }

  bool installed() const {
    std::error_code ec;
    if (!fs::is_regular_file(model / kReadyRecord, ec)) return false;
    return std::ranges::all_of(options.files, [&](const ModelFile& f) {
      std::error_code e;
      return fs::is_regular_file(model / f.name, e) && fs::file_size(model / f.name, e) == f.size;
    });
  }

  // One file into `temp`, proved by its size and digest while it is written.
  Outcome fetch(const ModelFile& file, const fs::path& temp, std::uint64_t& done,
                std::uint64_t total, const vok_os::sync::CancelToken& cancel) {
    std::error_code ec;
    fs::create_directories(temp.parent_path(), ec);
    if (ec)
      return std::unexpected(fmt::format("{}: {}", temp.parent_path().string(), ec.message()));
    auto out = vok_os::fs::File::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (!out) return std::unexpected(fmt::format("{}: {}", temp.string(), out.error().message()));
    vok_core::hash::Sha256 hash;  // over the bytes as they pass
    std::uint64_t count = 0;
    std::optional<std::string> failure;
    const auto take = [&](std::string_view piece) -> bool {
      count += piece.size();
      if (count > file.size) {
        failure.emplace(kTooLarge);
        return false;
      }
      hash.update(piece);
      if (auto written = out->write_all(piece); !written) {
        failure = fmt::format("{}: {}", temp.string(), written.error().message());
        return false;
      }
      done += piece.size();
      set_state({Status::downloading, done, total});
      return !cancel.cancelled();
    };

    if (const auto* folder = std::get_if<FolderSource>(&options.source)) {
      std::ifstream in(folder->folder / file.name, std::ios::binary);
      if (!in)
        return std::unexpected(
            fmt::format("{}: could not be read", (folder->folder / file.name).string()));
      std::string chunk(64 * 1024, '\0');
      while (in && !failure) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        if (n == 0) break;
        if (!take(std::string_view(chunk.data(), n))) break;
      }
    } else {
      const auto& source = std::get<DownloadSource>(options.source);
      vok_net::http::ClientOptions o;
      o.connect_timeout = std::chrono::seconds(15);
      o.timeout = std::chrono::seconds(300);
      o.redirects = vok_net::http::Redirects::followed;
      const vok_net::http::Client client(o);
      vok_net::http::Request request;
      request.url = fmt::format("{}/{}", source.base, file.name);
      auto response = client.send(std::move(request), cancel);
      if (!response) return std::unexpected(response.error().text());
      if (response->status() < 200 || response->status() > 299)
        return std::unexpected(fmt::format("the model download answered HTTP {} for {}",
                                           response->status(), response->url()));
      auto read = response->read_each(take);
      if (!read && !failure) return std::unexpected(read.error().text());
    }
    if (failure) return std::unexpected(*failure);
    if (cancel.cancelled()) return std::unexpected("cancelled");
    if (auto closed = out->close(); !closed) return std::unexpected(closed.error().message());
    if (count != file.size || hash.finalize_hex() != file.sha256)
      return std::unexpected(std::string(kMismatch));
    return {};
  }

  Outcome install(const vok_os::sync::CancelToken& cancel) {
    std::lock_guard held(install_mutex);
    if (installed()) {
      set_state({Status::ready, {}, {}});
      return {};
    }
    std::error_code ec;
    fs::remove(model / kReadyRecord, ec);  // deleted first
    fs::create_directories(model, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", model.string(), ec.message()));
    std::uint64_t total = 0;
    for (const ModelFile& f : options.files) total += f.size;
    std::uint64_t done = 0;
    set_state({Status::downloading, 0, total});
    for (const ModelFile& f : options.files) {
      const fs::path target = model / f.name;
      const fs::path temp = target.parent_path() /
                            fmt::format(".{}.{}.download", target.filename().string(), ::getpid());
      auto fetched = fetch(f, temp, done, total, cancel);
      if (fetched) {
        if (auto moved = vok_os::fs::replace(temp, target); !moved)
          fetched =
              std::unexpected(fmt::format("{}: {}", target.string(), moved.error().message()));
      }
      if (!fetched) {
        fs::remove(temp, ec);
        set_state({Status::failed, {}, {}});
        return fetched;
      }
    }
    {
      // The readiness record, written last.
      std::ofstream ready(model / kReadyRecord, std::ios::binary | std::ios::trunc);
      ready << R"({"model":"pocketsphinx-en-us","version":"0.8+5prealpha+1-15","files":)"
            << options.files.size() << "}\n";
      ready.close();
      if (!ready) {
        set_state({Status::failed, {}, {}});
        return std::unexpected(
            fmt::format("{}: could not be written", (model / kReadyRecord).string()));
      }
    }
    set_state({Status::ready, {}, {}});
    return {};
  }

  std::chrono::steady_clock::time_point now() const {
    return options.clock ? options.clock->now() : std::chrono::steady_clock::now();
  }

  // The loaded decoder, loading it first; none when the model cannot be loaded. The idle time
  // counts from here.
  ps_decoder_t* take_decoder(const Sphinx& api) {
    std::lock_guard held(loaded_mutex);
    last_use = now();
    if (!decoder) decoder = make_decoder(api, first_mean);
    return decoder;
  }

  // A new decoder and the cepstral mean it starts from; none when the model cannot be loaded.
  ps_decoder_t* make_decoder(const Sphinx& api, std::vector<mfcc_t>& mean) const {
    if (!installed()) return nullptr;
    const std::string hmm = (model / "en-us").string();
    const std::string lm = (model / "en-us.lm.bin").string();
    const std::string dict = (model / "cmudict-en-us.dict").string();
    // No noise estimate carried from one recording to the next. A recording is fed in
    // pieces, which the decoder normalises with a running cepstral mean whatever "-cmn"
    // asks; `begin` puts that mean back before each recording. Silent frames are decoded,
    // not dropped, so that a segment's frames count from the first sample handed over (the
    // dictation's previews move their offset on by a segment's end).
    cmd_ln_t* config =
        api.cmd_ln_init(nullptr, api.ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                        "-dict", dict.c_str(), "-cmn", "batch", "-remove_noise", "no",
                        "-remove_silence", "no", "-logfn", "/dev/null", nullptr);
    if (!config) return nullptr;
    ps_decoder_t* made = api.ps_init(config);
    api.cmd_ln_free_r(config);
    if (!made) return nullptr;
    cmn_t* cmn = api.ps_get_feat(made)->cmn_struct;
    mean.assign(static_cast<std::size_t>(cmn->veclen), 0);
    api.cmn_live_get(cmn, mean.data());
    return made;
  }

  // Starts a recording from the decoder's first state, so that a transcript never depends on
  // what the decoder heard before it: the running mean ends each recording moved towards it.
  static bool begin(const Sphinx& api, ps_decoder_t* ps, std::vector<mfcc_t>& mean) {
    api.cmn_live_set(api.ps_get_feat(ps)->cmn_struct, mean.data());
    return api.ps_start_utt(ps) >= 0;
  }

  // Never while a recording is being read: the read holds the decoder without the loaded
  // lock, and a long recording outlasts the idle time.
  void release_idle() {
    const auto running = busy.try_acquire();  // never ahead of a read waiting in line
    if (!running) return;
    std::lock_guard held(loaded_mutex);
    if (decoder && now() - last_use >= options.idle) {
      sphinx()->ps_free(decoder);
      decoder = nullptr;
      first_mean.clear();
    }
  }

  Answer<std::vector<Segment>> read(std::span<const std::int16_t> samples,
                                    const std::optional<std::string>& language,
                                    const vok_os::sync::CancelToken& cancel) {
    if (samples.empty() || samples.size() > kMaxSamples)
      return std::unexpected("recording is empty or longer than eight minutes");
    auto lang = settled(language);
    if (!lang) return std::unexpected(std::move(lang.error()));
    const auto running = busy.acquire(cancel);
    if (!running) return std::unexpected("cancelled");
    const Sphinx* api = sphinx();
    if (!api) return std::unexpected("speech engine could not be loaded");
    ps_decoder_t* ps = take_decoder(*api);
    if (!ps) return std::unexpected("speech model could not be loaded");
    if (!begin(*api, ps, first_mean)) return std::unexpected("speech engine could not start");
    for (std::size_t at = 0; at < samples.size(); at += kDecodeStep) {
      if (cancel.cancelled()) {
        api->ps_end_utt(ps);
        return std::unexpected("cancelled");
      }
      const std::size_t n = std::min(kDecodeStep, samples.size() - at);
      if (api->ps_process_raw(ps, samples.data() + at, n, FALSE, FALSE) < 0) {
        api->ps_end_utt(ps);
        return std::unexpected("recording could not be transcribed");
      }
    }
    if (api->ps_end_utt(ps) < 0) return std::unexpected("recording could not be transcribed");
    if (cancel.cancelled()) return std::unexpected("cancelled");
    return segments_of(*api, ps);
  }
};

LocalSpeech::LocalSpeech(fs::path folder, LocalOptions options)
    : inner_(std::make_shared<Inner>()) {
  inner_->model = std::move(folder) / kModelFolder;
  inner_->options = std::move(options);
  if (inner_->options.busy) inner_->busy = *inner_->options.busy;
  inner_->state = {inner_->installed() ? Status::ready : Status::not_installed, {}, {}};
  // The idle release: the decoder goes at the first look after `idle` without use.
  inner_->releaser = vok_os::sync::spawn_named("speech-idle", [inner = inner_.get()] {
    while (!inner->stop.sleep_for(inner->options.check)) inner->release_idle();
  });
}

LocalSpeech::~LocalSpeech() = default;

State LocalSpeech::state() const {
  std::lock_guard held(inner_->state_mutex);
  return inner_->state;
}

Outcome LocalSpeech::prepare(const vok_os::sync::CancelToken& cancel) {
  if (auto installed = inner_->install(cancel); !installed) return installed;
  if (cancel.cancelled()) return std::unexpected("cancelled");
  return {};
}

Answer<std::vector<Segment>> LocalSpeech::segments(std::span<const std::int16_t> samples,
                                                   const std::optional<std::string>& language,
                                                   const vok_os::sync::CancelToken& cancel) {
  return inner_->read(samples, language, cancel);
}

Answer<std::string> LocalSpeech::transcribe(std::span<const std::int16_t> samples,
                                            const std::optional<std::string>& language,
                                            const vok_os::sync::CancelToken& cancel) {
  auto segs = inner_->read(samples, language, cancel);
  if (!segs) return std::unexpected(std::move(segs.error()));
  std::string text;
  for (const Segment& s : *segs) {
    if (!text.empty()) text += ' ';
    text += s.text;
  }
  return text;
}

bool LocalSpeech::installed() const {
  return inner_->installed();
}

bool LocalSpeech::loaded() const {
  std::lock_guard held(inner_->loaded_mutex);
  return inner_->decoder != nullptr;
}

ModelSource source_from_env() {
  if (auto url = vok_os::env::get("VOK_SPEECH_MODEL_URL")) {
    std::string base(vok_core::text::trim_white_space(*url));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.empty()) return DownloadSource{std::move(base)};
  }
  return FolderSource{fs::path(kDebianModel)};
}

}  // namespace vok_transcribe
