// Dictation over the local provider with the real pocketsphinx and the model Debian ships:
// speech made by espeak-ng, uploaded at once, previewed and finished.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../src/dictation.hpp"
#include "vok_net/base64.hpp"
#include "vok_test/speech.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_transcribe/local_speech.hpp"

namespace {

using vok_host::dictation::Desk;
using Value = vok_core::json::Value;
const vok_os::sync::CancelToken kNever = vok_os::sync::CancelToken::never();

Value params(const std::string& id, Value extra = Value::object()) {
  extra["_dictation_owner"] = "window:main";
  if (!id.empty()) extra["id"] = id;
  return extra;
}

// The sentence said four times, a second's pause before each again (15 s): the preview
// settles the words of the first 12 s, and the finish transcribes only the tail it left,
// adding each later word once.
TEST(DictationSpeech, APreviewBeforeTheFinishLeavesEveryWordOnce) {
  if (!std::filesystem::exists(std::filesystem::path(vok_transcribe::kDebianModel) /
                               "en-us.lm.bin"))
    GTEST_SKIP() << "pocketsphinx-en-us is not installed";
  vok_test::TempDir tmp;
  Desk desk(std::make_shared<vok_transcribe::LocalSpeech>(tmp / "transcription"));
  auto once = vok_test::speech::spoken(vok_test::speech::kSentence);
  ASSERT_TRUE(once.has_value()) << once.error();
  std::string audio;
  std::string said;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) audio.append(32'000, '\0');
    for (const std::int16_t s : *once) {
      audio.push_back(static_cast<char>(static_cast<std::uint16_t>(s) & 0xff));
      audio.push_back(static_cast<char>(static_cast<std::uint16_t>(s) >> 8));
    }
    said += std::string(i > 0 ? " " : "") + vok_test::speech::kSentence;
  }
  ASSERT_GE(audio.size(), 2u * 192'000);  // long enough for the preview to settle words

  const std::string id = (*desk.begin(params(""), "rt"))["id"];
  for (std::size_t at = 0, index = 0; at < audio.size(); at += 262'144, ++index) {
    Value chunk = Value::object();
    chunk["index"] = index;
    chunk["data"] = vok_net::base64(audio.substr(at, 262'144));
    ASSERT_TRUE(desk.chunk(params(id, chunk)).has_value());
  }
  for (int i = 0; i < 600 && desk.status("rt")["status"] != "ready"; ++i)
    (void)kNever.sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(desk.status("rt")["status"], "ready");

  auto preview = desk.preview(params(id), kNever);
  ASSERT_TRUE(preview.has_value()) << preview.error().message();
  Value language = Value::object();
  language["language"] = "en";
  auto final = desk.finish(params(id, language), kNever);
  ASSERT_TRUE(final.has_value()) << final.error().message();
  const std::string text = (*final)["text"];
  EXPECT_LE(vok_test::speech::word_error_rate(said, text), 0.1)
      << text << " | preview: " << (*preview)["text"].get<std::string>();
}

}  // namespace
