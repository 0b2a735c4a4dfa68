// Classification and wording of the command-line agents' failures.
#include "vok_model/cli/failures.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "vok_core/text/ascii.hpp"
#include "vok_core/text/unicode.hpp"
#include "vok_core/text/utf8.hpp"
#include "vok_model/cli/program.hpp"

namespace vok_model::cli {

namespace {

// Turns the failure texts of the command-line agents into provider errors by searching them for
// known words. stopped and app_error put a text together, let signed_out_hint add the sign-in
// command where it fits, and hand the result to classify_with. That one tests for usage limits
// first, then for overload, and otherwise keeps the text as a plain api error.
constexpr std::array<std::string_view, 6> kSignInWords = {"login",   "log in",      "logged in",
                                                          "sign in", "authenticat", "unauthorized"};
// Entries in these lists must be lower case, because they are searched for in text that
// ascii_lower has already lowered.
constexpr std::array<std::string_view, 2> kLimitWords = {"usage limit", "limit reached"};
constexpr std::array<std::string_view, 3> kOverloadWords = {"rate limit", "too many requests",
                                                            "overloaded"};
constexpr std::array<std::string_view, 2> kOverloadCodes = {"429", "529"};

bool alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool has_any(std::string_view lower, std::span<const std::string_view> words) {
  for (auto w : words)
    if (lower.find(w) != std::string_view::npos) return true;
  return false;
}

// A word that begins a word of the text (not the tail of a longer one).
bool has_word_start(std::string_view lower, std::span<const std::string_view> words) {
  // Goes on to later matches when one is only the tail of a longer word: `rate limit` is not found
  // in `corporate limit`, but is in `corporate limit, rate limit`.
  for (auto w : words)
    for (auto at = lower.find(w); at != std::string_view::npos; at = lower.find(w, at + 1))
      if (at == 0 || !alnum(lower[at - 1])) return true;
  return false;
}

// A status code standing alone: no letter or digit right before or after it.
bool has_code(std::string_view lower, std::span<const std::string_view> codes) {
  for (auto c : codes)
    for (auto at = lower.find(c); at != std::string_view::npos; at = lower.find(c, at + 1)) {
      const auto end = at + c.size();
      // `429` is found in `http 429:` but not in `1429` or `429ms`. The tests for the ends of the
      // text come first, so no character outside it is read.
      if ((at == 0 || !alnum(lower[at - 1])) && (end == lower.size() || !alnum(lower[end])))
        return true;
    }
  return false;
}

std::string_view subscription_label(Cli cli) {
  return program_of(cli).facts().subscription;
}

std::string_view sign_in_command(Cli cli) {
  return program_of(cli).facts().sign_in_hint;
}

// Accepts decimal digits with at most one leading `+`; anything else, an empty text included,
// gives none.
std::optional<std::uint64_t> reset_seconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // The largest 64-bit value has 20 digits, so a longer text is refused unread, even one padded
  // with zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. After
    // 1844674407370955161 a digit 5 still fits, while a 6 gives none.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::string when_text(std::uint64_t left) {
  const std::uint64_t hours = left / 3600;
  const std::uint64_t minutes = (left % 3600 + 59) / 60;
  if (left >= 3600) {
    if (minutes != 0) return fmt::format("{} h {} min", hours, minutes);
    return fmt::format("{} h", hours);
  }
  if (minutes != 0) return fmt::format("{} min", minutes);
  return "under a minute";
}

}  // namespace

std::string signed_out_hint(Cli cli, std::string_view text) {
  const std::string lower = vok_core::text::ascii_lower(text);
  // Without a sign-in word the text comes back unchanged. The match may lie inside a word, so
  // `authenticat` covers both `authenticate` and `authentication`.
  if (!has_any(lower, kSignInWords)) return std::string(text);
  return fmt::format("{}. Sign in with `{}`", text, sign_in_command(cli));
}

ProviderError classify_with(Cli cli, std::string_view text, bool rejected,
                            std::optional<std::uint64_t> reset_at,
                            std::optional<std::int64_t> now) {
  const std::string provider(provider_name(cli));
  const std::string lower = vok_core::text::ascii_lower(text);
  if (has_any(lower, kLimitWords)) {
    std::string_view head = text;
    std::optional<std::uint64_t> from_text;
    // A limit text may carry its reset time after the last bar: `Usage limit reached.|1700000000`
    // gives the head `Usage limit reached` and the time 1700000000. The head is cut at the bar
    // even when no number follows. Closing full stops are dropped because the sentences added
    // below bring their own.
    if (const auto bar = text.rfind('|'); bar != std::string_view::npos) {
      head = text.substr(0, bar);
      from_text = reset_seconds(vok_core::text::trim_white_space(text.substr(bar + 1)));
    }
    head = vok_core::text::trim_white_space(head);
    while (head.ends_with('.')) head.remove_suffix(1);
    std::string message = fmt::format("{}: {}", subscription_label(cli), head);
    // A time found in the text wins over `reset_at`, which counts only when the request was
    // rejected.
    if (from_text || rejected) {
      const auto reset = from_text ? from_text : reset_at;
      const std::int64_t current = now ? *now
                                       : std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count();
      // A reset already past is left out; without this test the unsigned subtraction would wrap to
      // a huge wait. With a reset at 1000 and the clock at 940, 60 seconds are left and the text
      // says `1 min`.
      if (reset && current >= 0 && *reset >= static_cast<std::uint64_t>(current))
        message += fmt::format(". It resets in {}",
                               when_text(*reset - static_cast<std::uint64_t>(current)));
    }
    message += ". Use another model meanwhile (/model).";
    return ProviderError::api(provider, std::move(message));
  }
  // Comes after the limit test, so a text that names both a usage limit and 429 is reported as the
  // limit, not as an overload.
  if (has_word_start(lower, kOverloadWords) || has_code(lower, kOverloadCodes))
    return ProviderError::Overloaded{provider, std::string(text)};
  return ProviderError::api(provider, std::string(text));
}

// A positive `settle` waits up to that long for the error output to close, so the last line of a
// dying program is not missed; zero takes what has been read so far.
ProviderError stopped(Cli cli, const LiveProcess& process, std::string_view detail,
                      std::chrono::milliseconds settle) {
  const std::string tail =
      settle.count() > 0 ? process.stderr_tail_after_exit(settle) : process.stderr_tail();
  const std::string text = tail.empty()
                               ? fmt::format("{} {}", provider_name(cli), detail)
                               : fmt::format("{} {} ({})", provider_name(cli), detail, tail);
  return classify_with(cli, signed_out_hint(cli, text), false, std::nullopt);
}

ProviderError app_error(const codex_app::AppError& error, std::optional<std::string> stderr_text) {
  std::string text;
  switch (error.kind) {
    case codex_app::AppError::Kind::Transport:
      // Only a transport failure quotes the error output, and only when there is some, so the
      // message never ends in empty brackets.
      text = stderr_text && !stderr_text->empty()
                 ? fmt::format("codex app-server: {} ({})", error.text, *stderr_text)
                 : fmt::format("codex app-server: {}", error.text);
      break;
    case codex_app::AppError::Kind::Failed:
      text = error.text;
      break;
    case codex_app::AppError::Kind::TimedOut:
      text = "no reply within 600s";
      break;
  }
  return classify_with(Cli::Codex, signed_out_hint(Cli::Codex, text), false, std::nullopt);
}

}  // namespace vok_model::cli
