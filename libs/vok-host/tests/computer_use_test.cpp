// What the computer-use rows answer, written through the tables they declare: the same bytes as
// the computer layer's own JSON of a context and of a message hazard, each text left out or
// given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../src/computer_use.hpp"
#include "vok_computer/safety.hpp"
#include "vok_computer/service.hpp"

namespace {

// The computer is named in any letter case, with the white space around it trimmed, as the
// switch itself reads the id; white space inside it or anything more is no name.
TEST(ComputerUseAnswers, TheComputerIsNamedInAnyCaseTrimmed) {
  for (const std::string_view id : {"computer", "Computer", "COMPUTER", "cOmPuTeR", " COMPUTER\t",
                                    "\ncomputer ", " computer", "computer "})
    EXPECT_TRUE(vok_host::names_the_computer(id)) << id;
  for (const std::string_view id :
       {"com puter", "computers", "", "  ", "c o m p u t e r", "computer_", "the computer"})
    EXPECT_FALSE(vok_host::names_the_computer(id)) << id;
}

// The context the page reads: every member written, a text that is not there as null.
TEST(ComputerUseAnswers, AContextWritesEveryMemberAndNoMore) {
  const struct {
    vok_computer::ComputerContext context;
    std::string_view written;
  } cases[] = {
      {{},
       R"({"on":false,"app":null,"permission":"not_yet","permission_help":null,"sample_failed":false})"},
      {{.on = true,
        .app = "gedit",
        .permission = "allowed",
        .permission_help = std::nullopt,
        .sample_failed = true},
       R"({"on":true,"app":"gedit","permission":"allowed","permission_help":null,"sample_failed":true})"},
      {{.on = false,
        .app = std::nullopt,
        .permission = "not_yet",
        .permission_help = "start it from a desktop whose DISPLAY it can reach",
        .sample_failed = false},
       R"({"on":false,"app":null,"permission":"not_yet","permission_help":"start it from a desktop whose DISPLAY it can reach","sample_failed":false})"},
      {{.on = true,
        .app = "Chat \xff",
        .permission = "allowed",
        .permission_help = "",
        .sample_failed = false},
       "{\"on\":true,\"app\":\"Chat "
       "\xef\xbf\xbd\",\"permission\":\"allowed\",\"permission_help\":\"\","
       "\"sample_failed\":false}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vok_host::computer_context_json(c.context).dump(), c.written);
}

TEST(ComputerUseAnswers, AMessageHazardIsItsKindAndApp) {
  for (const auto kind :
       {vok_computer::HazardKind::draft_present, vok_computer::HazardKind::submitted_unconfirmed}) {
    const vok_computer::HazardStatus status{.kind = kind, .app = "gedit"};
    EXPECT_EQ(vok_host::computer_hazard_json(status).dump(), vok_computer::to_json(status).dump());
  }
  EXPECT_EQ(vok_host::computer_hazard_json(
                {.kind = vok_computer::HazardKind::submitted_unconfirmed, .app = "Chat"})
                .dump(),
            R"({"kind":"submitted_unconfirmed","app":"Chat"})");
}

}  // namespace
