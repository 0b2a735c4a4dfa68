// Message-draft safety over a fake desktop: the hazard file, the recipient's seal, the
// person's review and "Check again", the draft, send and cancel road under the hazard gate,
// and a hazard that survives the process being killed while the draft is typed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "fake_screen.hpp"
#include "tool_calls.hpp"
#include "vok_computer/computer.hpp"
#include "vok_computer/messages.hpp"
#include "vok_computer/service.hpp"
#include "vok_core/json/value.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_tools/blob_resolver.hpp"

namespace safety_test {

using namespace vok_computer;
using vok_computer_test::call;
using vok_computer_test::error_of;
using vok_computer_test::FakeScreen;
using vok_computer_test::last_phase;
using Json = vok_core::json::Value;
using namespace std::chrono_literals;

// Every service gets the same 32 bytes, so a recipient's seal can be compared with a literal, and
// a service made later over the same folder seals names the same way as the one before it.
class FixedKey final : public SafetyKey {
 public:
  Text<std::array<std::uint8_t, 32>> load_or_create() override {
    std::array<std::uint8_t, 32> key;
    key.fill(7);
    return key;
  }
};

// A chat app: the conversation "Ada", a focused composer "Message"; Return sends the
// composer's text as a new row of the window, "Your message, {text}".
struct Chat {
  // Declared first because hazard_path is built from it, and because members are destroyed in
  // reverse order: the fixture lets go of its service and screen before the folder.
  vok_test::TempDir dir;
  std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
  // Tests replace this to stand for a restart or another setup. tool() passes on whichever service
  // is here at that moment, so a tool for the new service has to be made after the replacement.
  std::shared_ptr<ComputerService> service;

  std::chrono::milliseconds holder_idle;
  // Read by fresh() when it builds a service. A test that moves the hazard file changes this first
  // and then calls fresh(); the service already made keeps its old path.
  std::filesystem::path hazard_path = dir / "computer-hazard.json";

  // The screen is filled before the service is made. The order of the two elements matters: they
  // are numbered from 1, so "Ada" is element 1 and "Message" element 2, the numbers that
  // draft_input() gives.
  explicit Chat(std::chrono::milliseconds idle = 30'000ms) : holder_idle(idle) {
    screen->apps_list.push_back({"Chat", 4444, false});
    screen->windows["Chat"] = {{"label", "Ada"}, {"text field", "Message"}};
    screen->focused = "Message";
    // The callback is stored in the screen itself, so it holds a plain pointer. A shared pointer
    // here would make the screen own itself and it would never be freed.
    screen->on_keys = [s = screen.get()](const std::string& keys) {
      if (keys != "return") return;
      // Copied, because the composer is cleared below after the row has been added.
      const std::string sent = s->texts["Message"];
      // Return on an empty composer adds no row, so a row in the window stands for text that was
      // really there.
      if (sent.empty()) return;
      // The wording says that the message went out. A row with the bare text would not count as an
      // outgoing copy, and a send could not be confirmed from it.
      s->windows["Chat"].push_back({"row", "Your message, " + sent});
      s->texts["Message"].clear();
    };
    service = fresh();
  }
  // Makes a second service over the same screen and the same hazard path without installing it;
  // the caller assigns it to service. What the earlier service held only in memory does not come
  // along, which is what makes this a restart.
  std::shared_ptr<ComputerService> fresh(
      std::optional<std::filesystem::path> switch_file = std::nullopt) {
    return ComputerService::create(screen, {.switch_file = std::move(switch_file),
                                            .holder_idle = holder_idle,
                                            .quiet_needed = 1500ms,
                                            .hazard_file = hazard_path,
                                            .safety_key = std::make_shared<FixedKey>(),
                                            .evidence = std::make_shared<ElementMessages>()});
  }
  // The owner name is the agent's identity. Two tools with different owners act as two agents on
  // one service.
  std::unique_ptr<Computer> tool(const std::string& owner) {
    auto c = std::make_unique<Computer>(owner, service);
    c->set_settle_scale(0);
    return c;
  }
  // Reads the default place in the folder, not hazard_path, so it is of use only while a test
  // leaves that path alone.
  std::string file() { return vok_test::read_file(dir / "computer-hazard.json"); }
};

// Matches the window that Chat sets up, with each element given by number and by name. Only the
// text varies; a test that needs another field wrong changes it in the returned object.
Json draft_input(const std::string& text = "hello there") {
  return Json{{"app", "Chat"},
              {"recipient", "Ada"},
              {"text", text},
              {"conversation_ref", 1},
              {"conversation_name", "Ada"},
              {"composer_ref", 2},
              {"composer_name", "Message"}};
}

// Compares whole entries. Counting "keys return in w-1" tells how often Return was pressed in the
// chat window, which is how the tests show that nothing was sent, or sent only once.
int count_of(const std::vector<std::string>& calls, const std::string& call) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

TEST(HazardFile, FirstStartWritesAnEmptyPrivateFileAndBadFilesAreRefused) {
  {
    Chat chat;
    ASSERT_TRUE(chat.service->safety().initialize());
    // Compared byte for byte, so the order of the keys and the absence of spaces are part of what
    // is checked.
    EXPECT_EQ(chat.file(), R"({"version":1,"hazard":null})");
    struct stat st {};
    ASSERT_EQ(::stat((chat.dir / "computer-hazard.json").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // value() holds an optional, so "loaded, and there is no hazard" stays distinct from an error.
    EXPECT_EQ(chat.service->safety().message_status().value(), std::nullopt);
  }
  // Left without its closing brace on purpose. Each case below adds the remaining fields and
  // closes it, so the cases differ only in what they append.
  const std::string hazard =
      R"({"kind":"draft_present","app":"Chat","window_identifier":"w-1",)"
      R"("conversation_identifier":"label:Ada","composer_identifier":"text field:Message",)"
      R"("recipient_mac":"m")";
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
    std::string error;  // empty: loads
  };
  // Each refused case has one thing wrong: the first has valid content and only its mode differs.
  // The repeated key gives "app" a second time, which a parser that keeps the last value would
  // accept as "X". created_at is required, while effect_id may be absent.
  const std::vector<Case> cases = {
      {"loose bits", R"({"version":1,"hazard":null})", 0644,
       "Computer safety state has unsafe file permissions"},
      {"version 2", R"({"version":2,"hazard":null})", 0600,
       "Computer safety state is version 2; this VOK reads version 1"},
      {"a brace", "{", 0600, "Computer safety state is unreadable"},
      {"no created_at", R"({"version":1,"hazard":)" + hazard + "}}", 0600,
       "Computer safety state is unreadable"},
      {"a repeated key", R"({"version":1,"hazard":)" + hazard + R"(,"created_at":1,"app":"X"}})",
       0600, "Computer safety state is unreadable"},
      {"no effect_id", R"({"version":1,"hazard":)" + hazard + R"(,"created_at":5}})", 0600, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case, since a service that has loaded one file would not show how the
    // next one loads.
    Chat chat;
    // Written before initialize(), which would otherwise find no file and create an empty one.
    chat.dir.write("computer-hazard.json", c.content, c.mode);
    auto loaded = chat.service->safety().initialize();
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      auto h = chat.service->safety().hazard().value();
      ASSERT_TRUE(h);
      EXPECT_EQ(h->effect_id, std::nullopt);
      EXPECT_EQ(h->created_at, 5u);
      // Loading also updates the watched value, so an observer learns of a hazard left by an
      // earlier run without any new action.
      EXPECT_EQ(chat.service->safety().watch_message_status().borrow(),
                std::optional(HazardStatus{HazardKind::draft_present, "Chat"}));
    } else {
      EXPECT_EQ(loaded.error(), c.error);
      EXPECT_EQ(chat.file(), c.content);  // never rewritten
      // Still unloaded: the recipient cannot be sealed.
      EXPECT_EQ(chat.service->safety().recipient_mac("Ada").error(),
                "Computer safety is not initialized");
    }
  }
}

TEST(HazardFile, AnUnreadableSafetyStateKeepsTheComputerOff) {
  Chat chat;
  // The default service has no switch file. This one gets one, so the test can see whether a
  // refused start changes it.
  chat.service = chat.fresh(chat.dir / "computer.json");
  chat.dir.write("computer-hazard.json", R"({"version":1,"hazard":null})", 0644);
  // Switching on loads the safety state first, and its error is the answer.
  EXPECT_EQ(chat.service->set_on(true).error(),
            "Computer safety state has unsafe file permissions");
  EXPECT_FALSE(chat.service->is_on());
  EXPECT_EQ(vok_test::read_file(chat.dir / "computer.json"), "");  // the switch file untouched
  ::chmod((chat.dir / "computer-hazard.json").c_str(), 0600);
  // The same service succeeds once the mode is corrected. A refused load can be tried again,
  // unlike a failed write, which stays for the life of the process.
  ASSERT_TRUE(chat.service->set_on(true));
  EXPECT_TRUE(chat.service->is_on());
}

TEST(HazardFile, RecipientSealIsTheKeyedMacOfTheTrimmedName) {
  Chat chat;
  EXPECT_EQ(chat.service->safety().recipient_mac("Ada").error(),
            "Computer safety is not initialized");
  ASSERT_TRUE(chat.service->safety().initialize());
  // The literal fixes the key, the algorithm and the text encoding together. If one of them
  // changed, seals already stored in hazard files would no longer match their recipients.
  EXPECT_EQ(chat.service->safety().recipient_mac("Ada").value(),
            "KaauP+tBzZx+RtWnCxYhlzx8o1JCgNao4mlmk7Erroo=");
  // Spaces and a tab around the name do not change the seal, so the same recipient typed a little
  // differently is still the same.
  EXPECT_EQ(chat.service->safety().recipient_mac("  Ada\t").value(),
            chat.service->safety().recipient_mac("Ada").value());
}

TEST(HazardFile, NewFingerprintsAreCountedAsAMultiset) {
  using V = std::vector<std::string>;
  struct Case {
    V before, after;
    bool fresh;
  };
  // The second row is the important one: the digests of two identical messages are equal, so
  // sending the same text again shows only as one more copy. Lost entries and a changed order are
  // not news.
  const std::vector<Case> cases = {{{"a"}, {"a"}, false},
                                   {{"a"}, {"a", "a"}, true},
                                   {{}, {"x"}, true},
                                   {{"a", "b"}, {}, false},
                                   {{"a", "b"}, {"b", "a"}, false}};
  for (const Case& c : cases) EXPECT_EQ(has_new_fingerprint(c.before, c.after), c.fresh);
}

TEST(MessageRoad, DraftThenSendIsProvenAndClearsTheHazard) {
  Chat chat(0ms);  // another agent may take the computer over at once
  auto ada = chat.tool("ada");
  // A draft needs an empty composer that has the focus, which is how the fixture starts.
  auto drafted = call(*ada, "computer.draft", draft_input());
  ASSERT_TRUE(drafted) << error_of(drafted);
  EXPECT_EQ((*drafted->output)["status"], "drafted");
  EXPECT_EQ((*drafted->output)["text"], "hello there");
  EXPECT_EQ(last_phase(*chat.service), "hazardous");
  EXPECT_NE(chat.file().find(R"("kind":"draft_present","app":"Chat")"), std::string::npos);
  // The recipient is stored as its seal, the same literal as in the seal test above.
  EXPECT_NE(chat.file().find(R"("recipient_mac":"KaauP+tBzZx+RtWnCxYhlzx8o1JCgNao4mlmk7Erroo=")"),
            std::string::npos);
  // Only this field is searched for the plain name, because an element key such as "label:Ada" can
  // contain it too.
  EXPECT_EQ(chat.file().find(R"("recipient_mac":"Ada")"), std::string::npos);
  EXPECT_EQ(chat.screen->texts["Message"], "hello there");

  // While the draft stands, other acting actions are refused; looking is not.
  auto clicked = call(*ada, "computer.click", Json{{"app", "Other"}, {"ref", 1}, {"name", "x"}});
  // The click is aimed at another app and at an element that does not exist, yet the answer is the
  // hazard: the gate covers the whole computer and comes before the element is looked up.
  EXPECT_EQ(error_of(clicked),
            "tool error: a draft may still be present in Chat; clear it there, then choose Check "
            "again");
  // The refused click leaves the phase as it was, so observers still see that a draft is standing.
  EXPECT_EQ(last_phase(*chat.service), "hazardous");
  EXPECT_TRUE(call(*ada, "computer.look", Json{{"app", "Chat"}}));
  EXPECT_EQ(error_of(call(*ada, "computer.draft", draft_input("again"))),
            "tool error: a draft may still be present in Chat; clear it there, then choose Check "
            "again");

  // A send that differs by one character is refused, nothing pressed.
  EXPECT_EQ(error_of(call(*ada, "computer.send",
                          Json{{"app", "Chat"}, {"recipient", "Ada"}, {"text", "hello there!"}})),
            "invalid input for `computer.send`: the app, recipient and text must exactly match "
            "the staged draft");
  // Bob repeats Ada's draft exactly and is refused all the same: a staged draft belongs to the
  // agent that made it. With the idle time of 0 he is not turned away merely because Ada holds the
  // computer.
  auto bob = chat.tool("bob");
  EXPECT_EQ(error_of(call(*bob, "computer.send",
                          Json{{"app", "Chat"}, {"recipient", "Ada"}, {"text", "hello there"}})),
            "invalid input for `computer.send`: the app, recipient and text must exactly match "
            "the staged draft");
  EXPECT_EQ(count_of(chat.screen->calls(), "keys return in w-1"), 0);

  // The refused attempts above did not use up the draft, so the exact one still goes through.
  auto sent = call(*ada, "computer.send",
                   Json{{"app", "Chat"}, {"recipient", "Ada"}, {"text", "hello there"}});
  ASSERT_TRUE(sent) << error_of(sent);
  EXPECT_EQ((*sent->output)["status"], "confirmed");
  ASSERT_TRUE(sent->effect);
  // The id in the output and the id of the recorded effect must agree, so that the answer can be
  // traced to its effect.
  EXPECT_EQ(sent->effect->id, (*sent->output)["effect_id"].get<std::string>());
  EXPECT_EQ(sent->effect->state, vok_core::invocation::ExternalEffectState::Confirmed);
  EXPECT_EQ(last_phase(*chat.service), "confirmed");
  EXPECT_EQ(chat.file(), R"({"version":1,"hazard":null})");
  // One press for the whole test: neither the two refusals nor the confirmation added another.
  EXPECT_EQ(count_of(chat.screen->calls(), "keys return in w-1"), 1);
  // With the hazard gone the gate is open again for ordinary actions.
  EXPECT_TRUE(call(*ada, "computer.keys", Json{{"app", "Chat"}, {"keys", "ctrl+a"}}));
}

TEST(MessageRoad, DraftRefusesAComposerThatHoldsTextOrIsNotTheFocusedOne) {
  Chat chat;
  auto ada = chat.tool("ada");
  // A single space is enough to count as text; the composer is not trimmed before the check.
  chat.screen->texts["Message"] = " ";
  EXPECT_EQ(error_of(call(*ada, "computer.draft", draft_input())),
            "invalid input for `computer.draft`: the composer already contains text; clear it "
            "yourself before VOK drafts a message");
  chat.screen->texts["Message"].clear();
  // Without a focused message box ElementMessages finds no context, so the draft stops for lack of
  // evidence although both references are right.
  chat.screen->focused.reset();
  EXPECT_EQ(error_of(call(*ada, "computer.draft", draft_input())),
            "invalid input for `computer.draft`: Chat does not expose enough evidence to prove "
            "the conversation and message");
  chat.screen->focused = "Message";
  struct Case {
    Json ref;
    std::string error;
  };
  // Two kinds of refusal. 0 and 9 are whole numbers, but the window has only elements 1 and 2. A
  // negative number, a fraction and a string are not element numbers at all, so no element is
  // looked for.
  const std::vector<Case> cases = {{0, "no element [0] in Chat"},
                                   {9, "no element [9] in Chat"},
                                   {-1, "`conversation_ref` is an element number"},
                                   {1.5, "`conversation_ref` is an element number"},
                                   {"1", "`conversation_ref` is an element number"}};
  for (const Case& c : cases) {
    Json input = draft_input();
    input["conversation_ref"] = c.ref;
    EXPECT_EQ(error_of(call(*ada, "computer.draft", input)),
              "invalid input for `computer.draft`: " + c.error);
  }
  Json quoted = draft_input();
  // The name is compared without regard to outer spaces, curly quotes and case, so this still
  // matches "Ada". The draft also shows that the refusals above left no hazard behind, since a
  // standing one would have refused it.
  quoted["conversation_name"] = " \u201cADA\u201d ";
  EXPECT_TRUE(call(*ada, "computer.draft", quoted));
  EXPECT_EQ(chat.service->safety().hazard().value()->kind, HazardKind::draft_present);
}

TEST(MessageRoad, TakeBackBetweenDraftAndSendStopsBeforeReturn) {
  Chat chat;
  auto ada = chat.tool("ada");
  ASSERT_TRUE(call(*ada, "computer.draft", draft_input()));
  // Happens after the text is in the composer and before anything is submitted, the last point at
  // which a send can still be stopped.
  chat.service->hold().take_back();
  auto sent = call(*ada, "computer.send",
                   Json{{"app", "Chat"}, {"recipient", "Ada"}, {"text", "hello there"}});
  EXPECT_EQ(error_of(sent),
            "tool error: the person took the computer back; stop using it and tell them what is "
            "left to do");
  EXPECT_EQ(count_of(chat.screen->calls(), "keys return in w-1"), 0);
  // Taking the computer back does not remove the text from the app, so the hazard has to stay.
  EXPECT_EQ(chat.service->safety().hazard().value()->kind, HazardKind::draft_present);
}

TEST(MessageRoad, AFailedReturnAfterSubmissionAnswersUnconfirmed) {
  Chat chat;
  auto ada = chat.tool("ada");
  ASSERT_TRUE(call(*ada, "computer.draft", draft_input()));
  // The fake reports a failure for the key press, though the press is still recorded among its
  // calls.
  chat.screen->keys_error = "the key could not be delivered";
  chat.screen->on_keys = nullptr;  // nothing arrives
  auto sent = call(*ada, "computer.send",
                   Json{{"app", "Chat"}, {"recipient", "Ada"}, {"text", "hello there"}});
  // The call itself succeeds and the doubt is carried in its output. Once Return may have reached
  // the app, a plain error would look like something to try again.
  ASSERT_TRUE(sent) << error_of(sent);
  EXPECT_EQ((*sent->output)["status"], "submitted_unconfirmed");
  EXPECT_EQ((*sent->output)["detail"], "the key could not be delivered");
  EXPECT_EQ((*sent->output)["effect"]["user_message"],
            "The message may have sent, but VOK could not confirm it. Check Chat. VOK will not "
            "retry.");
  auto h = chat.service->safety().hazard().value();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, HazardKind::submitted_unconfirmed);
  // The stored hazard carries the effect's id, which ties the block the person sees to this one
  // submission.
  EXPECT_EQ(h->effect_id, (*sent->output)["effect_id"].get<std::string>());
  EXPECT_EQ(error_of(call(*ada, "computer.click", Json{{"app", "Chat"}, {"ref", 1}})),
            "tool error: a message may already have sent in Chat; check it, then choose Check "
            "again. VOK will not retry");
  EXPECT_EQ(last_phase(*chat.service), "submitted_unconfirmed");
  // Nothing staged any more: a second send cannot resend it.
  EXPECT_EQ(error_of(call(*ada, "computer.send",
                          Json{{"app", "Chat"}, {"recipient", "Ada"}, {"text", "hello there"}})),
            "invalid input for `computer.send`: draft the message first");
  // The failed press is the only one; the second send was refused before it reached the keyboard.
  EXPECT_EQ(count_of(chat.screen->calls(), "keys return in w-1"), 1);
}

TEST(MessageRoad, ASubmissionThatStopsAnsweringIsUnconfirmedOnceReturnMayBePressed) {
  Chat chat;
  auto ada = chat.tool("ada");
  const Json send{{"app", "Chat"}, {"recipient", "Ada"}, {"text", "hello there"}};
  ASSERT_TRUE(call(*ada, "computer.draft", draft_input()));
  // The native side fails outright while Return is being pressed.
  chat.screen->on_keys = [](const std::string&) { throw std::runtime_error("worker gone"); };
  auto sent = call(*ada, "computer.send", send);
  ASSERT_TRUE(sent) << error_of(sent);
  // The exception does not leave the tool. It was thrown while Return was being pressed, so the
  // message may have gone and the answer is the same as for a failed key.
  EXPECT_EQ((*sent->output)["status"], "submitted_unconfirmed");
  // A fixed sentence, not the text of the exception.
  EXPECT_EQ((*sent->output)["detail"], "the computer stopped answering during submission");
  EXPECT_EQ(chat.service->safety().hazard().value()->kind, HazardKind::submitted_unconfirmed);
}

TEST(MessageRoad, CancelErasesTheDraftUnlessThePersonEditedIt) {
  Chat chat;
  auto ada = chat.tool("ada");
  ASSERT_TRUE(call(*ada, "computer.draft", draft_input()));
  const Json cancel{{"app", "Chat"}, {"recipient", "Ada"}, {"text", "hello there"}};
  // Stands for the person typing in the app after the draft was staged. Cancel compares the
  // composer with the staged text and erases only an exact match.
  chat.screen->texts["Message"] = "hello there, Ada";
  EXPECT_EQ(error_of(call(*ada, "computer.cancel", cancel)),
            "tool error: the draft changed; VOK will not erase it. Clear it in the app, then "
            "choose Check again");
  EXPECT_EQ(chat.screen->texts["Message"], "hello there, Ada");
  // The refused cancel kept the draft staged, so the same call works once the text matches again.
  chat.screen->texts["Message"] = "hello there";
  auto cancelled = call(*ada, "computer.cancel", cancel);
  ASSERT_TRUE(cancelled) << error_of(cancelled);
  EXPECT_EQ(*cancelled->output, (Json{{"status", "cancelled"}, {"app", "Chat"}}));
  EXPECT_EQ(chat.screen->texts["Message"], "");
  EXPECT_EQ(chat.file(), R"({"version":1,"hazard":null})");
  EXPECT_EQ(last_phase(*chat.service), "idle");
}

TEST(MessageRecovery, ReviewAcknowledgeAndCheckAgain) {
  Chat chat;
  auto ada = chat.tool("ada");
  ASSERT_TRUE(call(*ada, "computer.draft", draft_input()));

  // "Check again" while the draft is still in the composer leaves the hazard.
  EXPECT_EQ(chat.service->safety().check_message_again().error(),
            "the draft is still present in Chat; clear it there, then choose Check again");
  EXPECT_TRUE(chat.service->safety().hazard().value());
  // The failed check also ended Ada's hold on the computer.
  EXPECT_EQ(chat.service->hold().holder(), std::nullopt);  // the agent lost the computer

  // A review is worthless after a take-back; a fresh one acknowledges once.
  auto review = chat.service->safety().review_message_block();
  ASSERT_TRUE(review) << review.error();
  EXPECT_EQ(review->app, "Chat");
  EXPECT_EQ(review->token.size(), 44u);
  // Makes the token just issued stale, although the draft and the hazard are the same as before.
  chat.service->hold().take_back();
  EXPECT_EQ(chat.service->safety().acknowledge_message_block(review->token).error(),
            "the message block changed; review it again");
  review = chat.service->safety().review_message_block();
  ASSERT_TRUE(review);
  // A wrong token is refused without using up the review: the right one is accepted on the next
  // call.
  EXPECT_EQ(chat.service->safety().acknowledge_message_block("x" + review->token).error(),
            "the message block changed; review it again");
  auto cleared = chat.service->safety().acknowledge_message_block(review->token);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, (HazardStatus{HazardKind::draft_present, "Chat"}));
  // The token cannot be used twice. The error is a different one here because the hazard it
  // belonged to no longer exists.
  EXPECT_EQ(chat.service->safety().acknowledge_message_block(review->token).error(),
            "there is no message draft to review");
  EXPECT_EQ(chat.file(), R"({"version":1,"hazard":null})");
  EXPECT_EQ(chat.service->safety().watch_message_status().borrow(), std::nullopt);

  // "Check again" clears a hazard once the app shows the conversation with an empty composer.
  auto again = chat.tool("ada2");
  // Acknowledging concerns the hazard record. The composer must be empty as well, or the next
  // draft would be refused for the text it holds.
  chat.screen->texts["Message"].clear();
  ASSERT_TRUE(call(*again, "computer.draft", draft_input("second")));
  // The person clears the message in the app; the record still stands until the check looks at the
  // window.
  chat.screen->texts["Message"].clear();
  auto checked = chat.service->safety().check_message_again();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(chat.service->safety().hazard().value(), std::nullopt);
  EXPECT_EQ(chat.service->safety().check_message_again().error(),
            "there is no message draft to check");
}

TEST(MessageRecovery, AFailedWritePoisonsSafetyForTheProcess) {
  Chat chat;
  // A subfolder, so that it can be taken away later without removing the test's own folder.
  chat.hazard_path = chat.dir / "safety" / "computer-hazard.json";
  chat.service = chat.fresh();
  auto ada = chat.tool("ada");
  // Loading has to succeed first, so that the failure below comes from a write and not from the
  // start.
  ASSERT_TRUE(chat.service->safety().initialize());
  // The folder becomes a file: the next durable write cannot make its temporary file.
  std::filesystem::remove_all(chat.dir / "safety");
  chat.dir.write("safety", "not a folder");
  auto drafted = call(*ada, "computer.draft", draft_input());
  // Only the beginning is compared, because the rest of the message comes from the system.
  EXPECT_NE(error_of(drafted).find("create Computer safety folder: "), std::string::npos)
      << error_of(drafted);
  // The hazard is written before the first character is typed. If it cannot be recorded, the app
  // must not be touched, or a draft could stand there with no record of it.
  EXPECT_EQ(chat.screen->texts["Message"], "");  // nothing typed
  // The first write error is kept and returned from here on, by reading the hazard, by
  // initialize() and by other actions. After a failed write the file can no longer be relied on to
  // match what the process did.
  const std::string poisoned = chat.service->safety().hazard().error();
  EXPECT_NE(poisoned.find("create Computer safety folder: "), std::string::npos);
  EXPECT_EQ(chat.service->safety().initialize().error(), poisoned);
  EXPECT_EQ(error_of(call(*ada, "computer.keys", Json{{"app", "Chat"}, {"keys", "a"}})),
            "tool error: " + poisoned);
}

// The process is killed while the draft is being typed: the next start finds the hazard, keeps
// refusing other actions and has nothing staged that a send could submit again.
TEST(MessageRecovery, AHazardSurvivesAKilledProcessAndIsNeverResent) {
  // SIGKILL cannot be caught by a process and SIGTERM can. The record must survive both, so it
  // cannot depend on any cleanup at exit.
  for (int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    Chat chat;
    // Lets the parent wait until the child is really typing, with no guess about timing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child works on its own copy of the screen and the service but in the same folder, so the
    // hazard file is all that passes from it to the parent, apart from the byte on the pipe.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // Reports that typing has begun and then never returns, so the signal finds the child in the
      // middle of the draft.
      chat.screen->on_type = [fd = ready[1]](const std::string&, const std::string&) {
        const char byte = 1;
        (void)::write(fd, &byte, 1);
        while (true) ::pause();
      };
      auto ada = chat.tool("ada");
      (void)call(*ada, "computer.draft", draft_input());
      ::_exit(3);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own writing end, so if the child ends without typing this reads 0
    // bytes and the test fails instead of waiting forever.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(child, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False if the child came back from the draft and left through _exit(3), in which case the
    // kill would have proved nothing.
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_NE(chat.file().find(R"("kind":"draft_present")"), std::string::npos);
    chat.service = chat.fresh();  // the next start
    // No initialize() is needed before this: asking for the status loads the file.
    auto status_now = chat.service->safety().message_status();
    ASSERT_TRUE(status_now) << status_now.error();
    EXPECT_EQ(*status_now, std::optional(HazardStatus{HazardKind::draft_present, "Chat"}));
    auto ada = chat.tool("ada");
    // The file records that a draft exists but not its text, and the staged draft was in the
    // memory of the dead process. Even the exact app, recipient and text have nothing to match.
    EXPECT_EQ(error_of(call(*ada, "computer.send",
                            Json{{"app", "Chat"}, {"recipient", "Ada"}, {"text", "hello there"}})),
              "invalid input for `computer.send`: draft the message first");
    EXPECT_EQ(error_of(call(*ada, "computer.type",
                            Json{{"app", "Chat"}, {"ref", 2}, {"name", "Message"}, {"text", "x"}})),
              "tool error: a draft may still be present in Chat; clear it there, then choose "
              "Check again");
    // Counts the parent's screen only, that is, what happened after the restart.
    EXPECT_EQ(count_of(chat.screen->calls(), "keys return in w-1"), 0);
    EXPECT_NE(chat.file().find(R"("kind":"draft_present")"), std::string::npos);
  }
}

// Every action of the catalog is admitted and reaches its own handler; while a draft stands,
// the actions that change an app are refused by it and the reading ones and the message road
// are not; a name the tool does not have is refused before the gates and the hazard record.
TEST(ComputerActions, EveryCatalogActionIsAdmittedAndDispatchedUnderTheHazardItsRowSays) {
  Chat chat;
  // The hazard comes from a file and not from a draft, so nothing is staged: send and cancel have
  // to answer with a refusal of their own and not with the hazard's.
  chat.dir.write("computer-hazard.json",
                 R"({"version":1,"hazard":{"kind":"draft_present","app":"Chat",)"
                 R"("window_identifier":"w-1","conversation_identifier":"label:Ada",)"
                 R"("composer_identifier":"text field:Message","recipient_mac":"m",)"
                 R"("created_at":5}})",
                 0600);
  chat.service->with_state([](ComputerService::State& s) { s.front_app = "Chat"; });
  auto ada = chat.tool("ada");
  // The sequence of the last activity shown; 0 before any.
  const auto sequence = [&]() -> std::uint64_t {
    const auto shown = chat.service->watch_activity().borrow();
    return shown ? shown->sequence : 0;
  };
  const std::string hazard =
      "tool error: a draft may still be present in Chat; clear it there, then choose Check again";
  // Draft is in this set although it belongs to the message road: a second draft may not start
  // while one stands. Send and cancel are left out because they are the ways to finish the first.
  const std::set<std::string> refused_by_hazard = {
      "computer.open", "computer.click", "computer.type",   "computer.keys",
      "computer.menu", "computer.point", "computer.scroll", "computer.draft"};
  const auto catalog = computer_actions();
  // An action added to the catalog fails here until someone decides whether a hazard refuses it
  // and updates the set above.
  ASSERT_EQ(catalog.size(), 14u);
  for (const auto& action : catalog) {
    SCOPED_TRACE(action.name);
    const std::uint64_t before = sequence();
    // The app is the only input, so some actions fail for a missing field. That is enough, since
    // only the kind of refusal is checked.
    const auto answer = call(*ada, action.name, Json{{"app", "Chat"}});
    const std::string error = error_of(answer);
    EXPECT_EQ(error.find("unknown action"), std::string::npos) << error;
    if (refused_by_hazard.contains(action.name)) {
      EXPECT_EQ(error, hazard);
    } else {
      EXPECT_NE(error, hazard);
    }
    if (action.name == "computer.apps") continue;  // it passes no gate and shows no activity
    // Admitted: the gates passed and the activity names the action.
    const auto activity = chat.service->watch_activity().borrow();
    ASSERT_TRUE(activity);
    // This holds for the refused actions too: an action stopped by the hazard is still shown as
    // activity.
    EXPECT_GT(activity->sequence, before);
    EXPECT_EQ(activity->action, action.name);
    EXPECT_EQ(activity->app, "Chat");
  }
  // Each handler ran: the reading actions answered, each in its own form.
  EXPECT_TRUE(call(*ada, "computer.look", Json{{"app", "Chat"}})->output->contains("elements"));
  EXPECT_TRUE(call(*ada, "computer.see", Json{{"app", "Chat"}})->output->contains("picture"));
  // Asked without an app, since finding out which one is in front is the purpose of the call.
  EXPECT_EQ(call(*ada, "computer.active_window", Json::object())->output->at("app"), "Chat");
  EXPECT_TRUE(call(*ada, "computer.apps", Json::object())->output->contains("apps"));

  const std::uint64_t before = sequence();
  const auto calls = chat.screen->calls().size();
  // Near misses: the bare prefix, a trailing space and a name without its prefix. Names are
  // matched exactly and are not trimmed or completed.
  for (const std::string name : {"computer.nothing", "computer.", "computer.apps ", "look"}) {
    EXPECT_EQ(error_of(call(*ada, name, Json{{"app", "Chat"}})), "unknown action: " + name);
  }
  EXPECT_EQ(sequence(), before);                  // nothing published
  EXPECT_EQ(chat.screen->calls().size(), calls);  // nothing native
}

}  // namespace safety_test
