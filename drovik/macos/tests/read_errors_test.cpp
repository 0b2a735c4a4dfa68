// The errors a failed accessibility read ends an observation or a live read with: a refused
// child-label read, the semantic-read errors, a parent that cannot be read.
#include <gtest/gtest.h>

#include "atspi/node_evidence.hpp"
#include "drovik_macos/atspi/traversal.hpp"
#include "drovik_macos/system/observe.hpp"
#include "vok_core/json/value.hpp"

namespace read_errors_test {

using namespace drovik_macos;
using atspi::CallStatus;
using drovik_core::ErrorCode;
using Json = vok_core::json::Value;

// Pins the errors that failed accessibility calls are turned into. A CallStatus, together with the
// phase or attribute being read, decides the code, message and details, so a caller can tell a
// refused bus from a read that may be tried again. The statuses are passed in directly or set on a
// RawNode, so the tests need no running application.
TEST(SemanticRead, ARefusedBusIsThePermission) {
  const auto e = atspi::semantic_read_error(CallStatus::disabled, "child_label.text");
  EXPECT_EQ(e.code(), ErrorCode::perm_denied);
  EXPECT_EQ(e.message(), "Accessibility API was disabled during observation");
  EXPECT_EQ(e.suggestion(), "Grant Accessibility permission, then retry");
  ASSERT_TRUE(e.details());
  // The details are compared as dumped text, so the order of the members is fixed as well as their
  // values.
  EXPECT_EQ(
      e.details()->dump(),
      R"({"status":"disabled","kind":"observation_semantic_read","phase":"child_label.text"})");
}

TEST(SemanticRead, AnyOtherFailureIsAReadThatDidNotComplete) {
  const auto e = atspi::semantic_read_error(CallStatus::cannot_complete, "hit_test.role");
  EXPECT_EQ(e.code(), ErrorCode::app_unresponsive);
  EXPECT_EQ(e.message(), "Accessibility evidence read did not complete");
  EXPECT_EQ(e.suggestion(), "Retry within the existing operation deadline");
  ASSERT_TRUE(e.details());
  EXPECT_EQ(e.details()->dump(),
            R"({"status":"cannot_complete","complete":false,"kind":"observation_semantic_read",)"
            R"("phase":"hit_test.role","retryable":true})");
  // The retry disposition and the retryable member of the details are separate outputs and have to
  // agree.
  EXPECT_EQ(e.retry(), drovik_core::RetryDisposition::safe);
}

TEST(ReadRefusal, TheNodesOwnCallsBeforeItsChildLabels) {
  atspi::RawNode raw;
  // A node on which nothing was refused gives no error.
  EXPECT_FALSE(atspi::read_refusal(raw));
  raw.label_refused = "child_label.children";
  auto labels = atspi::read_refusal(raw);
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->message(), "Accessibility API was disabled during observation");
  EXPECT_EQ((*labels->details())["phase"], "child_label.children");
  // label_refused is still set here, so this shows precedence: the reported phase changes from
  // child_label.children to children, and the message changes with it.
  raw.children_s = CallStatus::disabled;
  auto own = atspi::read_refusal(raw);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->message(), "Accessibility API is disabled while reading live locator evidence");
  EXPECT_EQ((*own->details())["phase"], "children");
}

TEST(ParentRead, TheCodeIsTheOneTheFailureCallsFor) {
  // The mapping belongs to this read: cannot_complete is a timeout here, while semantic_read_error
  // makes it app_unresponsive.
  const std::pair<CallStatus, ErrorCode> table[] = {
      {CallStatus::disabled, ErrorCode::perm_denied},
      {CallStatus::invalid_element, ErrorCode::stale_ref},
      {CallStatus::cannot_complete, ErrorCode::timeout},
      {CallStatus::failure, ErrorCode::action_failed},
      {CallStatus::unsupported, ErrorCode::action_failed},
  };
  for (const auto& [status, code] : table) {
    const auto e = observe::parent_read_error(status);
    EXPECT_EQ(e.code(), code) << atspi::call_status_name(status);
    EXPECT_EQ(e.message(), "Could not read Parent for live state");
    EXPECT_EQ(e.details()->dump(), Json({{"attribute", "Parent"},
                                         {"status", std::string(atspi::call_status_name(status))}})
                                       .dump());
  }
}

}  // namespace read_errors_test
