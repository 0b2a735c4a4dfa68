// Code runs and project processes through the facade, from end to end: a facade built with
// both switched on, the scripted mock model starting a project command and running a
// contained program in one turn, the person granting each change once. Checks what the model
// read back, what the project holds afterwards and what the process service lists.

#include <gtest/gtest.h>

#include "../sdk_fixtures.hpp"
#include "vok_exec/sandbox.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_sdk {
namespace {

using testing::call;
using testing::Facade;
using testing::Recorded;
using testing::step;
namespace json = vok_core::json;

TEST(CodeAndProcessesEndToEnd, AProjectCommandAndAContainedRunInOneTurn) {
  const bool contained = vok_exec::Sandbox::native().has_value();
  std::vector<std::string> steps = {
      step("", call("process.start",
                    json::Value{{"command", "echo hello from the project"}, {"wait", 20}}))};
  if (contained)
    steps.push_back(step("", call("code.run", json::Value{{"purpose", "write the answer"},
                                                          {"code",
                                                           "open('answer.txt', 'w').write('42')\n"
                                                           "print('written')\n"}})));
  steps.push_back(step("The project said hello and the answer is in answer.txt."));
  std::string script = "[";
  for (const auto& s : steps) script += (script.size() > 1 ? "," : "") + s;
  script += "]";
  // The person's shell: a plain one, so the test does not depend on this computer's login files.
  vok_test::EnvGuard shell;
  shell.set("SHELL", "/bin/sh");
  Facade f(std::make_shared<Recorded>(script),
           testing::builder().features({.code = {.on = true}, .processes = {.on = true}}));
  ASSERT_TRUE(f.vok.parts().processes.has_value());
  const auto project = f.project("hello");
  const auto folder = VOK_MUST(vok_runtime::workspace::workspace_dir(f.store(), project.id.str()));

  Session s = VOK_MUST(f.vok.start_session(project.id));
  auto person = std::make_shared<testing::Person>();
  TurnOptions options;
  options.approvals = std::make_shared<vok_runtime::approval::ApprovalGate>(person);
  const auto outcome = VOK_MUST(f.vok.ask_session(s, "Say hello and write the answer", options,
                                                  [](vok_runtime::events::HarnessEvent) {}));
  EXPECT_EQ(outcome.answer, "The project said hello and the answer is in answer.txt.");

  // The model read the distilled results of both calls.
  const auto requests = f.model->requests();
  ASSERT_EQ(requests.size(), steps.size());
  std::string read;
  for (const auto& m : requests.back().messages) read += m.content + "\n";
  EXPECT_NE(
      read.find("p1 echo hello from the project: ended, exit 0\noutput:\nhello from the project"),
      std::string::npos)
      << read;
  const auto listed = f.vok.parts().processes->list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].state, vok_proc::State::exited);
  EXPECT_EQ(listed[0].code, 0);
  if (!contained) GTEST_SKIP() << "bubblewrap does not work here: the code tool is not offered";
  EXPECT_NE(read.find("exit 0\nwrote answer.txt\nstdout:\nwritten"), std::string::npos) << read;
  EXPECT_EQ(vok_test::read_file(folder / "answer.txt"), "42");
  EXPECT_EQ(person->asked, (std::vector<std::string>{"process.start", "code.run"}));
}

}  // namespace
}  // namespace vok_sdk
