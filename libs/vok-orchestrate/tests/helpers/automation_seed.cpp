// Saves an automation into a program's store for the page's tests against the program, as an
// automation saved before would be (its definition and first revision), until the page has an
// editor of its own:
//
//   vok_orchestrate_test_automation_seed <store root> <project> <report chat> [agent]
//
// The automation "Weekly digest" takes the text input "topic"; its result step makes the
// digest of the topic (with "agent", the general agent's step writes it from the topic: the
// run's first model call), then its approval step asks "Post the digest?" showing it. Its runs
// report their result into the chat <report chat>, as an automation adopted from a schedule
// that reported there does. Prints the automation's id.
#include <chrono>
#include <iostream>
#include <string>
#include <string_view>

#include "vok_core/json/codec.hpp"
#include "vok_orchestrate/automation/definition.hpp"
#include "vok_orchestrate/automation/draft.hpp"
#include "vok_orchestrate/automation/revision.hpp"
#include "vok_store/records/transaction.hpp"
#include "vok_store/store.hpp"

int main(int argc, char** argv) {
  const bool agent = argc == 5 && std::string_view(argv[4]) == "agent";
  if (argc != 4 && !agent) {
    std::cerr << "usage: vok_orchestrate_test_automation_seed <store root> <project> <report "
                 "chat> [agent]\n";
    return 2;
  }
  namespace automation = vok_orchestrate::automation;
  using vok_store::records::RecordTransaction;
  auto store = vok_store::Store::open(argv[1]);
  if (!store) {
    std::cout << "error: " << store.error().message() << std::endl;
    return 1;
  }
  const std::string project = argv[2];
  const std::string id = "a-" + std::string(64, 'd');
  const auto now =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());

  automation::Draft draft;
  draft.name = "Weekly digest";
  draft.trigger = automation::trigger::Manual{};
  draft.inputs = {automation::Input{.name = "topic", .port = automation::Port::text}};
  const automation::binding::Input topic{"topic", automation::Port::text};
  draft.steps = {
      automation::Step{
          .id = "draft",
          .name = "Draft",
          .action = agent
                        ? automation::StepAction{automation::action::Agent{
                              .prompt = "Write the digest of the topic", .inputs = {topic}}}
                        : automation::StepAction{automation::action::Result{
                              .inputs = {automation::binding::Literal{"The digest of:"}, topic}}}},
      automation::Step{
          .id = "review",
          .name = "Review",
          .action = automation::action::Approval{.title = "Post the digest?",
                                                 .inputs = {automation::binding::Step{
                                                     "draft", automation::Port::text}}}},
  };
  automation::Revision revision{
      .legacy = automation::LegacyPolicies{.step = "draft", .report_to = argv[3]},
      .automation = id,
      .number = 1,
      .draft = std::move(draft),
      .created_ms = now};
  auto digest = revision.computed_digest();
  if (!digest) {
    std::cout << "error: " << digest.error().message() << std::endl;
    return 1;
  }
  revision.digest = std::move(*digest);
  const auto saved =
      store->records().transact(project, [&](RecordTransaction& tx) -> vok_orchestrate::Status {
        VOK_TRY(automation::insert_revision(tx, revision));
        return automation::put_definition(
            tx,
            automation::Definition{
                .id = id, .project = project, .revision = 1, .created_ms = now, .updated_ms = now});
      });
  if (!saved) {
    std::cout << "error: " << saved.error().message() << std::endl;
    return 1;
  }
  std::cout << id << std::endl;
  return 0;
}
