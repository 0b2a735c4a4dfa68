// The scripted mock provider: reading the script into completions, handing them out in
// order with estimated usage, streaming their text word by word, and the image it was given.
#include "vok_model/mock/mock_provider.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/token_estimate.hpp"

namespace vok_model::mock {

namespace json = vok_core::json;

// The script's records; their codecs need external linkage for the codec machinery.
namespace script {

struct Call {
  std::string name;
  json::Value arguments;
};
struct When {
  std::vector<std::string> words;
  bool after_tool = false;
};
struct Step {
  std::string content;
  std::vector<Call> tool_calls;
};
// A step read with answering rules on: "when" is read too.
struct RuledStep {
  std::string content;
  std::vector<Call> tool_calls;
  std::optional<When> when;
};

VOK_JSON_CODEC(Call);
VOK_JSON_CODEC(When);
VOK_JSON_CODEC(Step);
VOK_JSON_CODEC(RuledStep);

// Each record is a JSON object: keys it does not know are passed over, any key given twice,
// known or not, is refused, and an array in its place is a value of the wrong type.
constexpr json::Policy kPolicy{.refuse_repeated_keys = true, .accept_array_form = false};
constexpr auto kCall = json::record<Call>("struct Call", kPolicy, json::field("name", &Call::name),
                                          json::field("arguments", &Call::arguments).or_default());
constexpr auto kWhen =
    json::record<When>("struct When", kPolicy, json::field("words", &When::words).or_default(),
                       json::field("after_tool", &When::after_tool).or_default());
constexpr auto kStep =
    json::record<Step>("struct Step", kPolicy, json::field("content", &Step::content).or_default(),
                       json::field("tool_calls", &Step::tool_calls).or_default());
constexpr auto kRuledStep = json::record<RuledStep>(
    "struct Step", kPolicy, json::field("content", &RuledStep::content).or_default(),
    json::field("tool_calls", &RuledStep::tool_calls).or_default(),
    json::field("when", &RuledStep::when).optional());
VOK_JSON_CODEC_FROM(Call, kCall)
VOK_JSON_CODEC_FROM(When, kWhen)
VOK_JSON_CODEC_FROM(Step, kStep)
VOK_JSON_CODEC_FROM(RuledStep, kRuledStep)

}  // namespace script

namespace {

using script::Call;
using script::RuledStep;
using script::Step;

constexpr std::string_view kFinished = "(the mock script is finished)";

// The script's steps, each with its rule when rules are read.
Result<std::vector<RuledStep>> read_steps(std::string_view text, bool rules) {
  if (rules) return VOK_TRY(json::from_text<std::vector<RuledStep>>(text));
  std::vector<RuledStep> out;
  for (Step& s : VOK_TRY(json::from_text<std::vector<Step>>(text)))
    out.push_back(RuledStep{std::move(s.content), std::move(s.tool_calls), std::nullopt});
  return out;
}

}  // namespace

MockProvider::MockProvider(std::deque<Completion> script, std::chrono::milliseconds delay)
    : queue_(std::move(script)), delay_(delay) {}

Result<std::unique_ptr<MockProvider>> MockProvider::from_script_text(
    std::string_view text, std::chrono::milliseconds delay, bool with_rules) {
  auto steps = VOK_TRY(read_steps(text, with_rules));
  std::deque<Completion> script;
  std::vector<Rule> rules;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    RuledStep& s = steps[i];
    Completion c;
    c.text = std::move(s.content);
    for (std::size_t j = 0; j < s.tool_calls.size(); ++j) {
      Call& call = s.tool_calls[j];
      c.tool_calls.push_back(ToolCall{fmt::format("mock_{}_{}", i, j), std::move(call.name),
                                      std::move(call.arguments)});
    }
    if (s.when) {
      Rule rule{.words = {}, .after_tool = s.when->after_tool, .reply = std::move(c)};
      for (const auto& w : s.when->words) rule.words.push_back(vok_core::text::to_lower(w));
      rules.push_back(std::move(rule));
    } else {
      script.push_back(std::move(c));
    }
  }
  auto mock = std::make_unique<MockProvider>(std::move(script), delay);
  mock->rules_ = std::move(rules);
  if (!mock->rules_.empty()) mock->again_ = mock->queue_;
  return mock;
}

const Completion* MockProvider::rule_for(std::span<const Message> messages) const {
  if (rules_.empty() || messages.empty()) return nullptr;
  // After the model's last reply: the results of the tools it asked for, or a new message.
  std::size_t from = 0;
  for (std::size_t i = messages.size(); i-- > 0;)
    if (messages[i].role == Role::Assistant) {
      from = i + 1;
      break;
    }
  bool after_tool = false;
  for (std::size_t i = from; i < messages.size(); ++i)
    after_tool = after_tool || messages[i].role == Role::Tool;
  // The words are looked for in the last paragraph of the first user message after it: a
  // caller puts the request after the context it gives (which may quote earlier turns).
  std::string asked;
  for (std::size_t i = from; i < messages.size(); ++i)
    if (messages[i].role == Role::User) {
      const std::string_view text = vok_core::text::trim_end_white_space(messages[i].content);
      const auto blank = text.rfind("\n\n");
      asked = vok_core::text::to_lower(blank == std::string_view::npos ? text : text.substr(blank));
      break;
    }
  for (const Rule& rule : rules_) {
    if (rule.after_tool) {
      if (after_tool) return &rule.reply;
      continue;
    }
    if (after_tool) continue;
    for (const auto& word : rule.words)
      if (!word.empty() && asked.find(word) != std::string::npos) return &rule.reply;
  }
  return nullptr;
}

Result<std::unique_ptr<MockProvider>> MockProvider::create(const MockOptions& options) {
  const std::filesystem::path& path = options.script;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    return std::unexpected(ProviderError::api(
        "mock", fmt::format("reading {}: {}", path.string(), std::strerror(err))));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    const int err = errno;
    return std::unexpected(ProviderError::api(
        "mock", fmt::format("reading {}: {}", path.string(), std::strerror(err))));
  }
  std::string text = std::move(buf).str();
  if (!vok_core::text::valid_utf8(text))
    return std::unexpected(ProviderError::api(
        "mock", fmt::format("reading {}: stream did not contain valid UTF-8", path.string())));
  return from_script_text(text, options.delay, options.rules);
}

Completion MockProvider::next(std::string_view system, std::span<const Message> messages,
                              std::span<const ToolDef>) const {
  Completion c;
  if (const Completion* rule = rule_for(messages)) {
    c = *rule;
  } else {
    std::lock_guard lock(mutex_);
    // A script with rules never runs dry: its plain steps start again.
    if (queue_.empty()) queue_ = again_;
    if (!queue_.empty()) {
      c = std::move(queue_.front());
      queue_.pop_front();
    } else {
      c.text = std::string(kFinished);
    }
  }
  if (c.usage.unknown()) {
    std::uint64_t chars = count_chars(system);
    for (const auto& m : messages) chars += count_chars(m.content);
    c.usage.prompt_tokens = estimate_tokens_for_chars(chars);
    c.usage.completion_tokens = std::max<std::uint32_t>(estimate_tokens(c.text), 1);
    c.usage.cached_tokens = 0;
    c.usage.cache_write_tokens = 0;
    c.usage.measured = true;
  }
  return c;
}

Result<Completion> MockProvider::complete(std::string_view system,
                                          std::span<const Message> messages,
                                          std::span<const ToolDef> tools,
                                          const CancelToken&) const {
  return next(system, messages, tools);
}

void MockProvider::answer_images_for_testing(GeneratedImage image) {
  image_ = std::move(image);
}

bool MockProvider::generates_images() const {
  return image_.has_value();
}

Result<std::optional<GeneratedImage>> MockProvider::generate_image(std::string_view,
                                                                   const CancelToken&) const {
  return image_;
}

std::vector<std::string_view> MockProvider::pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') {
      out.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

Result<Completion> MockProvider::complete_streaming(std::string_view system,
                                                    std::span<const Message> messages,
                                                    std::span<const ToolDef> tools,
                                                    const OnText& on_text,
                                                    const CancelToken& cancel) const {
  Completion c = next(system, messages, tools);
  // A stop ends the reply at once: otherwise a stopped turn would wait for every piece first,
  // as long as VOK_MOCK_DELAY_MS makes each wait.
  for (std::string_view piece : pieces(c.text)) {
    if (delay_.count() != 0 && cancel.sleep_for(delay_))
      return std::unexpected(ProviderError::cancelled());
    if (cancel.cancelled()) return std::unexpected(ProviderError::cancelled());
    if (on_text) on_text(piece);
  }
  return c;
}

}  // namespace vok_model::mock
