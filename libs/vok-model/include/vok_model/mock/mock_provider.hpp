// MockProvider: a Provider that answers from a script file instead of a model service, so
// everything above the model layer runs without a network or an account. Each call takes
// the next scripted reply (text and tool calls); once the script is used up every call
// answers "(the mock script is finished)". Streamed replies arrive word by word, each piece
// after the delay given at creation (15 ms unless said otherwise). It makes no images; a
// test may give it one to answer with (`answer_images_for_testing`).
//
// The script is one JSON array of steps {"content": text, "tool_calls": [{"name": text,
// "arguments": any}]}; other keys are skipped; call j of step i gets the id "mock_<i>_<j>".
//
// Answering rules, for tests and the demo of `scripts/run` only (`rules` on, VOK_MOCK_RULES=1
// for a provider made by name): a step may carry "when": {"words": [text], "after_tool":
// bool} and is then a rule rather than a step in the order. A call whose messages after the
// model's last reply hold a tool's result answers the first rule with "after_tool" true; any
// other call answers the first rule one of whose "words" the last paragraph of the first user
// message after the model's last reply holds (where a caller puts the request after its
// context; letters compared in lower case). A call no rule answers takes the next step; in a
// script with rules the steps start again when they run out, so it never runs dry (the demo
// can be talked to for as long as the person likes). With rules off "when" is skipped like any
// other key and the step is queued in its place.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "vok_model/provider.hpp"

namespace vok_model::mock {

inline constexpr std::chrono::milliseconds kDefaultDelay{15};

struct MockOptions {
  std::filesystem::path script{};                   // read once, as UTF-8 text
  std::chrono::milliseconds delay = kDefaultDelay;  // before each streamed piece
  bool rules = false;                               // answering rules (see above)
};

class MockProvider final : public Provider {
 public:
  // Reads the script file: an unreadable file is an Api error naming the path, a script
  // that is not an array of steps a Json error.
  static Result<std::unique_ptr<MockProvider>> create(const MockOptions& options);
  // The same from script text already read.
  static Result<std::unique_ptr<MockProvider>> from_script_text(
      std::string_view text, std::chrono::milliseconds delay = kDefaultDelay,
      bool with_rules = false);

  // Takes the next reply, with usage estimated when the script gave none.
  Completion next(std::string_view system, std::span<const Message> messages,
                  std::span<const ToolDef> tools) const;

  std::chrono::milliseconds delay() const { return delay_; }

  bool host_controls_tools() const override { return true; }
  Result<Completion> complete(std::string_view system, std::span<const Message> messages,
                              std::span<const ToolDef> tools,
                              const CancelToken& cancel) const override;
  Result<Completion> complete_streaming(std::string_view system, std::span<const Message> messages,
                                        std::span<const ToolDef> tools, const OnText& on_text,
                                        const CancelToken& cancel) const override;
  // From now on every generate_image answers a copy of `image`, and generates_images is
  // true. Call it before the provider is shared.
  void answer_images_for_testing(GeneratedImage image);
  bool generates_images() const override;
  Result<std::optional<GeneratedImage>> generate_image(std::string_view prompt,
                                                       const CancelToken& cancel) const override;
  std::string describe() const override { return "mock " + model_; }
  std::string model_id() const override { return model_; }

  // The pieces a streamed reply is cut into: each ends just after a blank.
  static std::vector<std::string_view> pieces(std::string_view text);

  MockProvider(std::deque<Completion> script, std::chrono::milliseconds delay);

 private:
  struct Rule {
    std::vector<std::string> words;  // lower case
    bool after_tool = false;
    Completion reply;
  };
  // The reply of the first rule that holds for `messages`, when one does.
  const Completion* rule_for(std::span<const Message> messages) const;

  std::string model_ = "mock-script";
  std::vector<Rule> rules_;
  std::deque<Completion> again_;  // the steps, for a script with rules
  mutable std::mutex mutex_;
  mutable std::deque<Completion> queue_;
  std::chrono::milliseconds delay_;
  std::optional<GeneratedImage> image_;
};

}  // namespace vok_model::mock
