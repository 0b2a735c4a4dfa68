// The error model's builders and texts, the dispositions' JSON, and AppError's display.
#include <gtest/gtest.h>

#include "drovik_core/response/adapter_error.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/value.hpp"

namespace error_test {

using namespace drovik_core;
namespace json = vok_core::json;

TEST(AdapterError, BuildersCarryTheirFixedTexts) {
  struct Case {
    AdapterError error;
    ErrorCode code;
    const char* message;
    const char* suggestion;
    DeliveryDisposition delivery;
  };
  const Case cases[] = {
      {drovik_core::errors::element_not_found("@e3"), ErrorCode::element_not_found,
       "Element @e3 could not be resolved",
       "Re-run a snapshot to obtain fresh refs, then retry with the new ref",
       DeliveryDisposition::not_delivered},
      {drovik_core::errors::not_supported("hit_test"), ErrorCode::platform_not_supported,
       "hit_test is not supported on this platform",
       "Use a platform/build that advertises this capability or choose a supported command",
       DeliveryDisposition::not_delivered},
      {drovik_core::errors::app_unresponsive("Files"), ErrorCode::app_unresponsive,
       "Application 'Files' is not responding",
       "Wait for the app to recover or force-quit it before retrying automation",
       DeliveryDisposition::not_delivered},
      {drovik_core::errors::notification_not_found(3), ErrorCode::notification_not_found,
       "Notification at index 3 not found",
       "Notification may have been dismissed or expired. Re-run a notification list to see "
       "current notifications (CLI: list-notifications; FFI: rv_list_notifications)",
       DeliveryDisposition::not_delivered},
      {drovik_core::errors::stale_ref_because("gone"), ErrorCode::stale_ref, "gone",
       "Run 'snapshot' to refresh, then retry with the updated ref.",
       DeliveryDisposition::not_delivered},
      {drovik_core::errors::ambiguous_target("two"), ErrorCode::ambiguous_target, "two",
       "Re-run a snapshot to refresh refs, then retry with a more specific ref",
       DeliveryDisposition::not_delivered},
      {drovik_core::errors::timeout("late"), ErrorCode::timeout, "late",
       "The target application may be busy or unresponsive", DeliveryDisposition::unknown},
      {drovik_core::errors::permission_denied(), ErrorCode::perm_denied,
       "Accessibility permission not granted",
       "Run drovik permissions to see which permission is denied and how to grant it. On macOS, "
       "drovik permissions --guide opens System Settings with a guide",
       DeliveryDisposition::not_delivered},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.suggestion(), std::optional<std::string>(c.suggestion));
    EXPECT_EQ(c.error.delivery(), c.delivery) << c.message;
    EXPECT_EQ(c.error.retry(), RetryDisposition::unknown) << c.message;
    EXPECT_EQ(c.error.details(), nullptr);
  }
}

TEST(AdapterError, CodeNamesAreTheSixteenTexts) {
  const char* names[] = {"PERM_DENIED",
                         "ELEMENT_NOT_FOUND",
                         "APP_NOT_FOUND",
                         "ACTION_FAILED",
                         "ACTION_NOT_SUPPORTED",
                         "STALE_REF",
                         "AMBIGUOUS_TARGET",
                         "WINDOW_NOT_FOUND",
                         "PLATFORM_NOT_SUPPORTED",
                         "TIMEOUT",
                         "INVALID_ARGS",
                         "NOTIFICATION_NOT_FOUND",
                         "SNAPSHOT_NOT_FOUND",
                         "POLICY_DENIED",
                         "APP_UNRESPONSIVE",
                         "INTERNAL"};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(code_name(static_cast<ErrorCode>(i)), names[i]);
}

TEST(AdapterError, RetryableInDetailsSetsTheRetryDisposition) {
  struct Case {
    json::Value details;
    RetryDisposition retry;
  };
  const Case cases[] = {
      {{{"retryable", true}}, RetryDisposition::safe},
      {{{"retryable", false}}, RetryDisposition::unsafe},
      {{{"retryable", "yes"}}, RetryDisposition::unknown},
      {json::Value::array({1, 2}), RetryDisposition::unknown},
      {{{"kind", "x"}}, RetryDisposition::unknown},
  };
  for (const Case& c : cases) {
    const AdapterError e = AdapterError(ErrorCode::internal, "x").with_details(c.details);
    EXPECT_EQ(e.retry(), c.retry) << c.details.dump();
    EXPECT_EQ(*e.details(), c.details);
  }
  // A later call without the key keeps what an earlier one set; the details are replaced.
  const AdapterError twice = AdapterError(ErrorCode::internal, "x")
                                 .with_details({{"retryable", true}})
                                 .with_details({{"kind", "second"}});
  EXPECT_EQ(twice.retry(), RetryDisposition::safe);
  EXPECT_EQ(*twice.details(), (json::Value{{"kind", "second"}}));
}

TEST(AdapterError, ProcessTargetAmbiguityListsItsPids) {
  const AdapterError two = drovik_core::errors::ambiguous_process_target("m", {412, 977});
  EXPECT_EQ(*two.suggestion(),
            "2 running instances match (pids [412, 977]); this command selects a process by name "
            "and has no pid or instance flag to disambiguate");
  EXPECT_EQ(*two.details(), (json::Value{{"candidate_pids", {412, 977}}}));
  const AdapterError none = drovik_core::errors::ambiguous_process_target("m", {});
  EXPECT_TRUE(none.suggestion()->starts_with("0 running instances match (pids [])"));
  EXPECT_EQ(*none.details(), (json::Value{{"candidate_pids", json::Value::array()}}));
}

TEST(AdapterError, PolicyHintFollowsThePermissions) {
  EXPECT_EQ(*drovik_core::errors::policy_denied_for_policy("m", true, true).suggestion(),
            "Use an explicit mouse/focus command if physical interaction is intended");
  EXPECT_TRUE(drovik_core::errors::policy_denied_for_policy("m", true, false)
                  .suggestion()
                  ->starts_with("Enable cursor movement in the interaction policy"));
  EXPECT_TRUE(drovik_core::errors::policy_denied_for_policy("m", false, false)
                  .suggestion()
                  ->starts_with("Headless mode allows only accessibility-backed actions"));
}

TEST(AdapterError, DispositionsReadAndWriteTheirTexts) {
  EXPECT_EQ(*json::to_text(DeliveryDisposition::delivered_unverified), "\"delivered_unverified\"");
  EXPECT_EQ(*json::from_text<RetryDisposition>("{\"safe\":null}"), RetryDisposition::safe);
  const auto bad = json::from_text<RetryDisposition>("\"maybe\"");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unknown variant `maybe`, expected one of `unknown`, `safe`, `unsafe`");
}

TEST(AppError, DisplaysByKind) {
  EXPECT_EQ(AppError(drovik_core::errors::timeout("late")).display(), "late");
  EXPECT_EQ(AppError(vok_os::IoError(vok_os::IoErrorKind::other, "disk full")).display(),
            "IO error: disk full");
  EXPECT_EQ(AppError::json("trailing characters").display(), "JSON error: trailing characters");
  EXPECT_EQ(AppError::message("plain").display(), "plain");
  // A non-adapter error travels as INTERNAL with that text and unknown dispositions.
  const AdapterError e = into_adapter_error(AppError::message("trace writer lock poisoned"));
  EXPECT_EQ(e.code(), ErrorCode::internal);
  EXPECT_EQ(e.message(), "trace writer lock poisoned");
  EXPECT_EQ(e.delivery(), DeliveryDisposition::unknown);
  // An adapter error comes out unchanged.
  const AdapterError stale = drovik_core::errors::stale_ref_because("x").with_details({{"k", 1}});
  EXPECT_EQ(into_adapter_error(AppError(stale)), stale);
}

}  // namespace error_test
