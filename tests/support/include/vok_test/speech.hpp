// Speech for the dictation tests and benchmarks: a sentence spoken by Debian's espeak-ng and
// resampled by sox to 16 kHz, mono, signed 16-bit samples (what dictation uploads carry; no dither,
// so one sentence gives the same samples on every run), and
// the word error rate of a transcript against the sentence. Header-only; needs espeak-ng and
// sox on PATH.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace vok_test::speech {

// The sentence the tests speak, and the voice: pocketsphinx's US English model recognizes
// espeak-ng's "m1" variant best of its voices.
inline constexpr const char* kSentence = "i would like to order a large pizza";
inline constexpr const char* kVoice = "en-us+m1";

// The words of a text, lower case, letters, digits and apostrophes only.
inline std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : text + " ") {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      word.clear();
    }
  }
  return out;
}

// Word-level edit distance over the reference's word count.
inline double word_error_rate(const std::string& reference, const std::string& hypothesis) {
  const auto r = words(reference);
  const auto h = words(hypothesis);
  std::vector<std::size_t> row(h.size() + 1);
  for (std::size_t j = 0; j <= h.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= r.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= h.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (r[i - 1] == h[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return r.empty() ? 0.0 : static_cast<double>(row[h.size()]) / static_cast<double>(r.size());
}

// `text` spoken at `rate` words a minute as 16 kHz samples.
inline std::expected<std::vector<std::int16_t>, std::string> spoken(const std::string& text,
                                                                    int rate = 130) {
  char folder[] = "/tmp/vok-speech-XXXXXX";
  if (!::mkdtemp(folder)) return std::unexpected("no temporary folder");
  const std::filesystem::path dir(folder);
  const std::string wav = (dir / "said.wav").string();
  const std::string raw = (dir / "said.raw").string();
  const std::string command =
      "espeak-ng -v " + std::string(kVoice) + " -s " + std::to_string(rate) + " -w '" + wav +
      "' '" + text + "' && sox -D '" + wav + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" +
      raw + "' norm -3";
  const int status = std::system(command.c_str());
  std::ifstream in(raw, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (status != 0 || bytes.size() < 2) return std::unexpected("espeak-ng or sox failed");
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                           (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
  return samples;
}

}  // namespace vok_test::speech
