// HTTP settings from the environment, the retry decision, the jittered delay and the
// server's requested wait.
#include <gtest/gtest.h>

#include "vok_model/resilience/http_config.hpp"
#include "vok_model/resilience/retry_after.hpp"
#include "vok_model/resilience/retry_policy.hpp"
#include "vok_os/env.hpp"
#include "vok_test/env_guard.hpp"

using vok_test::EnvGuard;

namespace vok_model::resilience {
namespace {

using namespace std::chrono_literals;
using S = vok_net::http::TransportError::Stage;

TEST(HttpConfig, DefaultsAndStrictNumbers) {
  {
    EnvGuard env;
    // Cleared first, so that values set in the shell running the tests can't hide the defaults.
    for (auto v : {"VOK_MAX_OUTPUT_TOKENS", "VOK_HTTP_CONNECT_TIMEOUT_S", "VOK_HTTP_IDLE_TIMEOUT_S",
                   "VOK_HTTP_TIMEOUT_S"})
      env.unset(v);
    const auto c = HttpConfig::from_env();
    EXPECT_EQ(c.connect_timeout, 10s);
    EXPECT_EQ(c.idle_timeout, 120s);
    EXPECT_EQ(c.request_timeout, 600s);
    EXPECT_FALSE(c.max_output_tokens);
    EXPECT_EQ(c.request_limit(false), std::chrono::milliseconds(600s));
    // Passing true lifts the limit on the whole request, even though request_timeout holds 600 s.
    EXPECT_FALSE(c.request_limit(true));
  }
  struct Case {
    std::string value;
    std::chrono::seconds expected;
  };
  // A value is read whole or not at all: "30s" gives the default of 600 s, not 30. A leading plus
  // is accepted, a leading blank is not. Zero is a value of its own and does not mean the default.
  // The last number is 2^64, one more than 64 bits can hold.
  const Case cases[] = {
      {"+30", 30s},  {" 30", 600s}, {"30s", 600s}, {"-30", 600s},
      {"3.5", 600s}, {"0", 0s},     {"", 600s},    {"18446744073709551616", 600s}};
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("VOK_HTTP_TIMEOUT_S", c.value);
    EXPECT_EQ(HttpConfig::from_env().request_timeout, c.expected) << c.value;
  }
  EnvGuard env;
  env.set("VOK_MAX_OUTPUT_TOKENS", "16000").set("VOK_HTTP_IDLE_TIMEOUT_S", "7");
  EXPECT_EQ(HttpConfig::from_env().max_output_tokens, 16000u);
  EXPECT_EQ(HttpConfig::from_env().idle_timeout, 7s);
  env.set("VOK_MAX_OUTPUT_TOKENS", "lots");
  // Text that is no number leaves the setting empty, as if the variable were unset.
  EXPECT_FALSE(HttpConfig::from_env().max_output_tokens);
}

TEST(RetryPolicy, FromEnvironment) {
  using vok_os::env::Vars;
  auto p = RetryPolicy::from(Vars::of({}));
  EXPECT_EQ(p.max_retries, 4u);
  EXPECT_EQ(p.offline_window, 60s);
  // 4294967296 is 2^32, one too many for 32 bits; it gives the default of 4 instead of wrapping
  // round to 0.
  EXPECT_EQ(RetryPolicy::from(Vars::of({{"VOK_MODEL_RETRIES", "4294967296"}})).max_retries, 4u);
  const auto set = Vars::of({{"VOK_MODEL_RETRIES", "0"}, {"VOK_MODEL_OFFLINE_S", "5"}});
  EXPECT_EQ(RetryPolicy::from(set).max_retries, 0u);
  EXPECT_EQ(RetryPolicy::from(set).offline_window, 5s);
}

// The error stores the wait as a bare count of nanoseconds, so 12s is passed on as 12000000000.
// Without a wait the field stays empty.
ProviderError status(std::uint16_t code, std::optional<std::chrono::nanoseconds> wait = {}) {
  return ProviderError::Status{"p", code, "d", wait ? std::optional(wait->count()) : std::nullopt};
}
// The address matters to the retry decision, which treats localhost differently from a remote
// host; the default is a remote one.
ProviderError transport(S stage, bool timeout, std::string url = "https://api.example.com") {
  return ProviderError::http({stage, timeout, false, std::move(url), "x"});
}

TEST(RetryPolicy, TransientErrorsByVariant) {
  struct Case {
    ProviderError error;
    bool transient;
  };
  // Of the 4xx codes listed, 408, 425 and 429 are worth another try, and so are the listed 5xx
  // codes. For transport errors the stage decides, and in the body stage the timeout flag as well.
  const Case cases[] = {
      {status(400), false},
      {status(401), false},
      {status(403), false},
      {status(404), false},
      {status(422), false},
      {status(408), true},
      {status(425), true},
      {status(429), true},
      {status(500), true},
      {status(502), true},
      {status(503), true},
      {status(529), true},
      {status(599), true},
      {ProviderError::Overloaded{"p", "d"}, true},
      {ProviderError::Malformed{"p", "d"}, true},
      {ProviderError::Refused{"p", "d"}, true},
      {ProviderError::OutOfCredit{"p", "d"}, false},
      {ProviderError::Retired{"p", "m"}, false},
      {ProviderError::missing_credential("K"), false},
      {ProviderError::api("p", "d"), false},
      {ProviderError::json(vok_core::json::Error::syntax("x")), false},
      {transport(S::connect, false), true},
      {transport(S::exchange, false), true},
      {transport(S::body, true), true},    // idle time-out while reading the body
      {transport(S::body, false), false},  // connection broke off mid-body
      {transport(S::build, false), false},
      {ProviderError::cancelled(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient(c.error), c.transient) << c.error.debug();
}

TEST(RetryPolicy, RetryCountThenOfflineWindow) {
  RetryPolicy p;
  // The count is of retries already made: with the default of 4, a fourth is allowed after 3 and a
  // fifth is refused.
  EXPECT_TRUE(p.should_retry_for(status(429), 3, 0s));
  EXPECT_FALSE(p.should_retry_for(status(429), 4, 0s));
  EXPECT_FALSE(p.should_retry_for(ProviderError::OutOfCredit{"p", "d"}, 0, 0s));
  const auto remote = transport(S::connect, true);
  // A remote host that can't be reached is judged by elapsed time as well: 9 retries are past the
  // limit of 4, but 59 s is still inside the 60 s window.
  EXPECT_TRUE(p.should_retry_for(remote, 9, 59s));
  EXPECT_FALSE(p.should_retry_for(remote, 9, 60s));
  // The window does not apply to localhost, so the retry count decides and 9 is too many.
  EXPECT_FALSE(p.should_retry_for(transport(S::connect, true, "http://localhost:11434"), 9, 1s));
  p.max_retries = 0;
  // Setting the retries to 0 does not switch off the offline window.
  EXPECT_TRUE(p.should_retry_for(remote, 0, 1s));
}

TEST(RetryPolicy, DelayRangesAndRequestedWait) {
  RetryPolicy p;
  const auto err = ProviderError::Overloaded{"p", "d"};
  // The delay is random between half of an upper bound and that bound, so it is sampled
  // repeatedly. The bound is 500 ms at attempt 0 and has reached its ceiling of 30 s by attempt
  // 20.
  for (int i = 0; i < 50; ++i) {
    const auto d0 = p.delay(0, err);
    EXPECT_GE(d0, 250ms);
    EXPECT_LT(d0, 500ms);
    const auto d20 = p.delay(20, err);
    EXPECT_GE(d20, 15s);
    EXPECT_LT(d20, 30s);
  }
  // A wait requested by the server replaces the computed delay exactly, without jitter, but is cut
  // to the same 30 s ceiling.
  EXPECT_EQ(p.delay(0, status(429, 12s)), 12s);
  EXPECT_EQ(p.delay(0, status(429, 120s)), 30s);
  // The largest attempt number must not overflow into a delay above the ceiling.
  EXPECT_EQ(p.delay(std::numeric_limits<std::uint32_t>::max(), err) <= 30s, true);
  for (int i = 0; i < 100; ++i) {
    const double r = unit_random();
    EXPECT_GE(r, 0.0);
    EXPECT_LT(r, 1.0);
  }
}

TEST(RetryAfter, MillisecondsFirstNumbersOnly) {
  using H = vok_net::http::Headers;
  struct Case {
    H headers;
    std::optional<std::chrono::nanoseconds> wait;
  };
  // The millisecond header wins if it holds a number; otherwise the header in seconds is tried.
  // Fractions, exponents and surrounding blanks are accepted, so "  2.5 " gives 2500 ms. Dates,
  // negative numbers and infinity give no wait. Header names match in any case, and of two equal
  // headers the first counts.
  const Case cases[] = {
      {H{{"retry-after-ms", "1500"}, {"retry-after", "9"}}, 1500ms},
      {H{{"retry-after-ms", "soon"}, {"retry-after", "9"}}, 9s},
      {H{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, std::nullopt},
      {H{{"retry-after", "  2.5 "}}, 2500ms},
      {H{{"retry-after-ms", "250"}}, 250ms},
      {H{{"Retry-After", "20"}}, 20s},
      {H{{"retry-after", "1e1"}}, 10s},
      {H{{"retry-after", "-3"}}, std::nullopt},
      {H{{"retry-after", "inf"}}, std::nullopt},
      {H{{"retry-after", "3"}, {"retry-after", "4"}}, 3s},
      {H{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after(c.headers), c.wait);
}

}  // namespace
}  // namespace vok_model::resilience
