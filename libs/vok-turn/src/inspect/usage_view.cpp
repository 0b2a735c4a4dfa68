// The usage view, prices and the usage report (see usage_view.hpp).
#include "vok_turn/inspect/usage_view.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "vok_core/json/record.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_runtime/session/usage.hpp"
#include "vok_turn/fmt.hpp"
#include "vok_turn/inspect/usage_view_records.hpp"
#include "vok_turn/report/report.hpp"

namespace vok_turn::inspect {

namespace {

// A number in the usual decimal syntax: an optional sign, digits with an optional fraction,
// an optional exponent. The words for infinity and not-a-number are not prices.
std::optional<double> decimal(std::string_view piece) {
  // The sign is taken off by hand because std::from_chars accepts a leading minus but not a plus.
  std::string_view body = piece;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // After the sign a digit or a point must follow. This turns away an empty piece, a second sign
  // as in "+-5", and "inf" or "nan", which from_chars would read. The cast is needed because
  // std::isdigit is undefined for negative char values.
  if (body.empty() ||
      !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.'))
    return std::nullopt;
  double value = 0;
  // The whole piece must be used up: "3.5x" stops at the x and gives nothing. A number too large
  // for a double, such as "1e999", comes back as an error.
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(value))
    return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

VOK_JSON_CODEC_FROM(UsageView, records::kUsageView)

double Pricing::cost(std::uint64_t prompt_tokens, std::uint64_t cached_tokens,
                     std::uint64_t completion_tokens) const {
  // Cached tokens are part of the prompt count, so they are taken out before the full input price
  // is applied. If more are reported as cached than were in the prompt, the fresh part is 0 and
  // does not wrap.
  const std::uint64_t fresh = prompt_tokens > cached_tokens ? prompt_tokens - cached_tokens : 0;
  // Prices are per million tokens. With input 3, output 15 and cached 0.3, a prompt of 100,000 of
  // which 40,000 are cached and 2,000 tokens out give (180,000 + 12,000 + 30,000) / 1,000,000 =
  // 0.222. Without a cached price, cached tokens cost the same as fresh ones.
  return (input * static_cast<double>(fresh) +
          cached.value_or(input) * static_cast<double>(cached_tokens) +
          output * static_cast<double>(completion_tokens)) /
         1'000'000.0;
}

std::optional<Pricing> Pricing::parse(std::string_view text) {
  // Collects the numbers of a comma-separated list. A piece that is not a number is passed over
  // without failing the rest, so "3,,15" gives 3 and 15. A number's place therefore counts among
  // those that were read, not among the commas.
  std::vector<double> numbers;
  std::size_t start = 0;
  while (true) {
    // The last piece has no comma after it and runs to the end of the text. An empty text is one
    // empty piece, so the loop ends after one round.
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto n = decimal(vok_core::text::trim_white_space(piece))) numbers.push_back(*n);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Input and output prices are both required. A third number is the price of cached input, and
  // numbers after it are ignored.
  if (numbers.size() < 2) return std::nullopt;
  Pricing p{.input = numbers[0], .output = numbers[1], .cached = std::nullopt};
  if (numbers.size() >= 3) p.cached = numbers[2];
  return p;
}

std::optional<Pricing> Pricing::from_env() {
  const char* value = std::getenv("VOK_PRICE");  // NOLINT(concurrency-mt-unsafe): read once
  // An unset variable and one whose bytes are not valid UTF-8 both mean that no prices are known.
  // The null test comes first because a null pointer cannot be turned into a string view.
  if (!value || !vok_core::text::valid_utf8(value)) return std::nullopt;
  return parse(value);
}

UsageView UsageView::of(const vok_runtime::session::SessionUsage& usage, std::string model,
                        std::optional<std::pair<std::uint32_t, std::uint32_t>> context,
                        const std::optional<Pricing>& pricing) {
  UsageView v;
  v.model = std::move(model);
  v.turns = usage.turns;
  v.prompt_tokens = usage.prompt_tokens;
  v.completion_tokens = usage.completion_tokens;
  v.cached_tokens = usage.cached_tokens;
  // Cached tokens are left out of the sum, since the prompt count already includes them.
  v.total_tokens = usage.prompt_tokens + usage.completion_tokens;
  v.model_calls = usage.model_calls;
  v.tool_calls = usage.tool_calls;
  v.duplicate_tool_calls = usage.duplicate_tool_calls;
  v.peak_prompt_tokens = usage.peak_prompt_tokens;
  v.elapsed_ms = usage.elapsed_ms;
  // A session without turns has nothing to estimate, so it counts as measured whatever the usage
  // record says.
  v.measured = usage.turns == 0 || usage.measured;
  v.context = context;
  // Without prices the cost stays unset, and the report then has no cost line at all, which is not
  // the same as a cost of 0.
  if (pricing)
    v.cost = pricing->cost(usage.prompt_tokens, usage.cached_tokens, usage.completion_tokens);
  return v;
}

report::Report UsageView::to_report() const {
  // One flag controls both the "~" before the figures and the line below that explains it, so the
  // sign does not appear without its explanation.
  const bool estimated = turns != 0 && !measured;
  const std::string_view mark = estimated ? "~" : "";
  report::Report r("Usage \u00b7 this session");
  // An estimated session reads "~12k (~11k in / ~1.2k out)". The parts are rounded separately, so
  // the printed figures need not add up exactly.
  r.field("model", model)
      .field("turns", ::fmt::format("{}", turns))
      .field("tokens",
             ::fmt::format("{}{} ({}{} in / {}{} out)", mark, fmt::tokens(total_tokens), mark,
                           fmt::tokens(prompt_tokens), mark, fmt::tokens(completion_tokens)));
  if (cached_tokens != 0) r.field("cached input", fmt::tokens(cached_tokens));
  r.field("largest request", ::fmt::format("{} tokens", fmt::tokens(peak_prompt_tokens)))
      .field("model calls", ::fmt::format("{}", model_calls))
      .field("tool calls",
             ::fmt::format("{} ({} repeats avoided)", tool_calls, duplicate_tool_calls))
      .field("time", fmt::millis(elapsed_ms));
  if (context)
    r.field("context",
            ::fmt::format("{} / {}", fmt::tokens(context->first), fmt::tokens(context->second)));
  // Four decimals keep small sums visible: 0.0031 prints as "$0.0031", where two decimals would
  // show zero.
  if (cost) r.field("cost", ::fmt::format("{}${:.4f}", mark, *cost));
  if (estimated)
    r.say(report::Tone::Muted, "~ some numbers are estimates (the provider did not report usage)");
  r.with_data("usage", *this);
  return r;
}

}  // namespace vok_turn::inspect
