// The Terminal messages: the requests a device sends as their readers take them, and the
// answers' exact texts.
#include <gtest/gtest.h>

#include <string>

#include "vok_core/json/codec.hpp"
#include "vok_protocol/terminal.hpp"

namespace vok_protocol {
namespace {

namespace json = vok_core::json;

TEST(TerminalMessages, RequestsReadTheirMembersAndRefuseWhatDoesNotFit) {
  const auto open = json::from_text<TerminalOpenRequest>(
      R"({"projectId":"p","cols":80,"rows":24,"copyLargeProject":true,"extra":[1]})");
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, (TerminalOpenRequest{.project_id = "p",
                                        .computer = std::nullopt,
                                        .cols = 80,
                                        .rows = 24,
                                        .copy_large_project = true}));
  const char* refused[] = {
      R"({"projectId":"p","cols":70000,"rows":24,"copyLargeProject":false})",
      R"({"projectId":"p","cols":-1,"rows":24,"copyLargeProject":false})",
      R"({"projectId":"p","cols":80,"rows":24})",
      R"({"projectId":"p","projectId":"q","cols":80,"rows":24,"copyLargeProject":false})",
  };
  for (const char* body : refused) EXPECT_FALSE(json::from_text<TerminalOpenRequest>(body)) << body;
  // Positions and sequences are texts: a number is refused.
  EXPECT_FALSE(
      json::from_text<TerminalReadRequest>(R"({"handle":"h","generation":"g","after":0})"));
  const auto write = json::from_text<TerminalWriteRequest>(
      R"({"handle":"h","generation":"g","sequence":"7","data":"ls\r"})");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->sequence, "7");
  EXPECT_EQ(write->data, "ls\r");
  EXPECT_TRUE(json::from_text<TerminalResizeRequest>(
      R"({"handle":"h","generation":"g","cols":2,"rows":1000})"));
  EXPECT_FALSE(json::from_text<TerminalEndRequest>(R"({"handle":"h"})"));
}

TEST(TerminalMessages, AnswersWriteEveryMemberInOrder) {
  TerminalOpenResponse open;
  open.handle = "h";
  open.generation = "g";
  open.cwd = "/w";
  open.history = "$ ";
  open.cursor = DecimalString::of(18446744073709551615ULL);
  open.project = {.id = "p", .name = "Garden", .computer = "This computer", .has_folder = true};
  open.computer = "This computer";
  EXPECT_EQ(json::to_text(open).value_or(""),
            R"({"handle":"h","generation":"g","cwd":"/w","history":"$ ",)"
            R"("cursor":"18446744073709551615","ended":false,"reattached":false,)"
            R"("project":{"id":"p","name":"Garden","computer":"This computer","hasFolder":true},)"
            R"("computer":"This computer"})");
  TerminalReadResponse read{.generation = "g",
                            .data = "x",
                            .base = DecimalString::of(500),
                            .cursor = DecimalString::of(501),
                            .gap = true,
                            .ended = false};
  EXPECT_EQ(json::to_text(read).value_or(""),
            R"({"generation":"g","data":"x","base":"500","cursor":"501","gap":true,)"
            R"("ended":false})");
  EXPECT_EQ(json::to_text(TerminalOperationResponse{.accepted = true}).value_or(""),
            R"({"accepted":true})");
}

}  // namespace
}  // namespace vok_protocol
