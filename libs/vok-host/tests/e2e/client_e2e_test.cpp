// The client API of the host: a device's numbered changes taken once in order with their
// stored receipts, its chats made once per request, a send that runs the chat's turn, and the
// views it reads afterwards; then the same through the client server, as a paired phone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "../../src/client/api.hpp"
#include "../../src/roles.hpp"
#include "client.hpp"
#include "host_fixture.hpp"
#include "team_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_interact/held/held.hpp"
#include "vok_interact/links/links.hpp"
#include "vok_model/keys/api_key.hpp"
#include "vok_orchestrate/automation/run.hpp"
#include "vok_orchestrate/project/project_orchestrator.hpp"
#include "vok_orchestrate/record/task_record.hpp"
#include "vok_orchestrate/scheduling/control.hpp"
#include "vok_os/log.hpp"
#include "vok_server/access/token_file.hpp"
#include "vok_server/access/tokens.hpp"
#include "vok_server/serve/listener.hpp"
#include "vok_server/serve/route_helpers.hpp"
#include "vok_server/serve/server.hpp"
#include "vok_store/store.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/fake_server.hpp"

namespace vok_host::testing {

// Whether a client change holds the client-mutation lock now; how many stored changes the
// replay has read.
struct ClientLockAccess {
  static bool held(client::Api& api) { return !api.lock_.try_lock(); }
  static std::uint64_t replay_reads(client::Api& api) { return api.replay_reads_.exchange(0); }
};

namespace {

using vok_protocol::MutationReceipt;
using vok_protocol::MutationRequest;
using vok_server::MutationFailure;
namespace json = vok_core::json;

const std::string kPhoneDevice(64, 'd');
const std::string kPhoneEpoch(64, 'e');

MutationRequest change(std::string counter, std::string operation, std::string target, Json input,
                       std::string digest = "digest-1") {
  return MutationRequest{kPhoneEpoch,       std::move(counter), std::move(operation),
                         std::move(target), std::move(digest),  std::move(input)};
}

vok_core::Expected<MutationReceipt, MutationFailure> apply(
    vok_server::ClientApiPort& host, const MutationRequest& r,
    const std::string& device = kPhoneDevice) {
  return host.apply_client_mutation(device, r, vok_os::sync::CancelToken::never());
}

MutationFailure::Kind refusal(vok_server::ClientApiPort& host, const MutationRequest& r) {
  auto answer = apply(host, r);
  EXPECT_FALSE(answer) << (answer ? answer->status : "");
  return answer ? MutationFailure::Kind::internal : answer.error().kind;
}

// A turn of the window's chat that asks the person before it goes on.
std::string client_asking_step() {
  return step("", vok_sdk::testing::call("memory.suggest",
                                         Json{{"topic", "units"}, {"correction", "metres"}}));
}

// Puts the stored change `id` back as a process stopped during its effect leaves it: accepted,
// with its input, and marked open.
void leave_accepted(const vok_store::Store& store, const std::string& id, Json record,
                    const Json& input) {
  record["receipt"]["status"] = "accepted";
  record["receipt"]["display"] = "Accepted";
  record["input"] = input;
  const std::string device = record["device"];
  ASSERT_TRUE(store.records().put_all(
      {vok_store::RecordEntry{"client_mutation", id, device, record},
       vok_store::RecordEntry{"client_mutation_open", id, device, Json{{"change", id}}}}));
}

TEST(HostClient, ADevicesChangesAreTakenOnceInOrder) {
  HostFixture f({});
  vok_server::ClientApiPort& host = *f.served.client;
  using Kind = MutationFailure::Kind;
  // An answer to a question nobody asks any more: it settles as no longer applicable.
  const Json answer{{"choiceId", "allow"}};
  EXPECT_EQ(*host.client_mutation_counter(kPhoneDevice, kPhoneEpoch), 0u);
  EXPECT_EQ(refusal(host, change("2", "attention.answer", "77", answer)), Kind::counter_gap);
  EXPECT_EQ(refusal(host, change("0", "attention.answer", "77", answer)), Kind::already_applied);
  EXPECT_EQ(refusal(host, change("18446744073709551616", "attention.answer", "77", answer)),
            Kind::invalid_counter);
  EXPECT_EQ(refusal(host, change("1", "attention.answer", "77", Json{{"choice", "allow"}})),
            Kind::unsupported_operation);
  EXPECT_EQ(refusal(host, change("1", "chat.teleport", "77", answer)), Kind::unsupported_operation);
  // A host without orchestrators makes no agents and starts no agent conversations.
  const std::string project = f.x().picture().project()->id.str();
  EXPECT_EQ(refusal(host, change("1", "agent.create", project,
                                 Json{{"name", "ann"}, {"role", "writes"}})),
            Kind::unsupported_operation);
  EXPECT_EQ(refusal(host, change("1", "agent.conversation.start", "",
                                 Json{{"project", project}, {"agent", "ann"}})),
            Kind::unsupported_operation);
  // That is known from the request alone, before its counter is read.
  EXPECT_EQ(refusal(host, change("x", "agent.conversation.start", "",
                                 Json{{"project", project}, {"agent", "ann"}})),
            Kind::unsupported_operation);
  // None of these left a trace.
  EXPECT_EQ(*host.client_mutation_counter(kPhoneDevice, kPhoneEpoch), 0u);

  const auto first = apply(host, change("1", "attention.answer", "77", answer));
  ASSERT_TRUE(first) << first.error().error.chain();
  EXPECT_EQ(first->status, "no_longer_applicable");
  EXPECT_EQ(first->display, "Nothing changed");
  EXPECT_EQ(first->id.size(), 36u);
  EXPECT_EQ(*host.client_mutation_counter(kPhoneDevice, kPhoneEpoch), 1u);
  // The same change again is answered by its receipt as first given.
  const auto again = apply(host, change("1", "attention.answer", "77", answer));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(refusal(host, change("1", "attention.answer", "77", answer, "digest-2")),
            Kind::counter_conflict);
  EXPECT_EQ(refusal(host, change("1", "attention.answer", "78", answer)), Kind::counter_conflict);
  EXPECT_EQ(refusal(host, change("3", "attention.answer", "77", answer)), Kind::counter_gap);
  ASSERT_TRUE(apply(host, change("2", "attention.answer", "77", answer)));
  // Another device counts on its own.
  const std::string other(64, 'o');
  ASSERT_TRUE(apply(host, change("1", "attention.answer", "77", answer), other));
  EXPECT_EQ(*host.client_mutation_counter(kPhoneDevice, kPhoneEpoch), 2u);
  EXPECT_EQ(*host.client_mutation_counter(other, kPhoneEpoch), 1u);

  // A change left accepted by an earlier run blocks the next counter until it is replayed.
  auto records = f.x().engine->store()->records();
  const std::string id = kPhoneDevice + ":" + kPhoneEpoch + ":2";
  auto stored = records.get("client_mutation", id);
  ASSERT_TRUE(stored && *stored);
  ASSERT_NO_FATAL_FAILURE(leave_accepted(*f.x().engine->store(), id, **stored, answer));
  const Json left = *records.get("client_mutation", id).value();
  EXPECT_EQ(refusal(host, change("3", "attention.answer", "77", answer)), Kind::counter_gap);
  ASSERT_TRUE(host.resume_client_mutations(vok_os::sync::CancelToken::never()));
  auto settled = records.get("client_mutation", id);
  ASSERT_TRUE(settled && *settled);
  EXPECT_EQ((**settled)["receipt"]["status"], "no_longer_applicable");
  EXPECT_EQ((**settled)["receipt"]["id"], left["receipt"]["id"]);
  EXPECT_TRUE(apply(host, change("3", "attention.answer", "77", answer)));
}

// A device's settled changes keep what a repeat is answered by, not what they carried: of
// many large changes of one device the store keeps the newest 64, each without its input. A
// repeat of one of those is answered by its receipt as first given, of an older one as already
// applied; and a replay with no change open reads no stored change.
TEST(HostClient, ADevicesSettledChangesAreKeptSmallAndFew) {
  HostFixture f({});
  vok_server::ClientApiPort& host = *f.served.client;
  const auto never = vok_os::sync::CancelToken::never();
  client::Api& api = f.x().client();
  // As the client server does before it serves.
  ASSERT_TRUE(host.resume_client_mutations(never));
  const Json input{{"choiceId", "allow"}, {"note", std::string(128 << 10, 'n')}};
  constexpr int kChanges = 200;
  std::vector<MutationReceipt> receipts;
  for (int i = 1; i <= kChanges; ++i) {
    const auto settled = apply(host, change(std::to_string(i), "attention.answer", "77", input));
    ASSERT_TRUE(settled) << i << ": " << settled.error().error.chain();
    ASSERT_EQ(settled->status, "no_longer_applicable");
    receipts.push_back(*settled);
  }
  EXPECT_EQ(*host.client_mutation_counter(kPhoneDevice, kPhoneEpoch), 200u);

  auto records = f.x().engine->store()->records();
  const auto kept = records.list("client_mutation", kPhoneDevice);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 64u);
  std::size_t bytes = 0;
  for (const auto& r : *kept) {
    EXPECT_FALSE(r.contains("input")) << r.value("counter", "");
    bytes += json::dump(r).size();
  }
  EXPECT_LT(bytes, 64u << 10);
  EXPECT_EQ(*records.list("client_mutation_open", std::nullopt), std::vector<Json>{});

  // The newest 64 repeat their receipts; an older one is already applied.
  for (const int counter : {200, 137}) {
    const auto again =
        apply(host, change(std::to_string(counter), "attention.answer", "77", input));
    ASSERT_TRUE(again) << counter;
    EXPECT_EQ(*again, receipts[static_cast<std::size_t>(counter - 1)]) << counter;
  }
  EXPECT_EQ(refusal(host, change("137", "attention.answer", "78", input)),
            MutationFailure::Kind::counter_conflict);
  for (const int counter : {136, 1})
    EXPECT_EQ(refusal(host, change(std::to_string(counter), "attention.answer", "77", input)),
              MutationFailure::Kind::already_applied)
        << counter;

  // The server's tick with nothing open.
  (void)ClientLockAccess::replay_reads(api);
  ASSERT_TRUE(host.resume_client_mutations(never));
  ASSERT_TRUE(host.resume_client_mutations(never));
  EXPECT_EQ(ClientLockAccess::replay_reads(api), 0u);
  // The next change is taken as before.
  ASSERT_TRUE(apply(host, change("201", "attention.answer", "77", input)));
}

// A store an earlier version wrote keeps every settled change whole and marks none open: the
// first replay over it leaves each device its newest 64 without their input and reads no
// other, and no later replay does that again.
TEST(HostClient, TheFirstReplayTrimsTheChangesAnEarlierVersionKept) {
  HostFixture f({});
  vok_server::ClientApiPort& host = *f.served.client;
  const auto never = vok_os::sync::CancelToken::never();
  client::Api& api = f.x().client();
  auto records = f.x().engine->store()->records();
  const Json input{{"choiceId", "allow"}, {"note", std::string(8 << 10, 'n')}};
  for (int i = 1; i <= 100; ++i) {
    const std::string counter = std::to_string(i);
    const Json record{{"device", kPhoneDevice},
                      {"epoch", kPhoneEpoch},
                      {"counter", counter},
                      {"operation", "attention.answer"},
                      {"target", "77"},
                      {"inputDigest", "digest-1"},
                      {"input", input},
                      {"receipt",
                       {{"id", fmt::format("00000000-0000-4000-8000-{:012}", i)},
                        {"status", "no_longer_applicable"},
                        {"acceptedAt", "2026-01-01T00:00:00Z"},
                        {"display", "Nothing changed"}}}};
    ASSERT_TRUE(records.put_all(
        {vok_store::RecordEntry{"client_mutation", kPhoneDevice + ":" + kPhoneEpoch + ":" + counter,
                                kPhoneDevice, record},
         vok_store::RecordEntry{"client_mutation_highwater", kPhoneDevice + ":" + kPhoneEpoch,
                                kPhoneDevice, Json{{"counter", counter}}}}));
  }
  (void)ClientLockAccess::replay_reads(api);
  ASSERT_TRUE(host.resume_client_mutations(never));
  EXPECT_EQ(ClientLockAccess::replay_reads(api), 64u);
  const auto kept = records.list("client_mutation", kPhoneDevice);
  ASSERT_TRUE(kept);
  std::vector<std::string> counters;
  for (const auto& r : *kept) {
    EXPECT_FALSE(r.contains("input")) << r["counter"];
    counters.push_back(r["counter"]);
  }
  std::ranges::sort(counters, {}, [](const std::string& c) { return std::stoi(c); });
  ASSERT_EQ(counters.size(), 64u);
  EXPECT_EQ(counters.front(), "37");
  EXPECT_EQ(counters.back(), "100");
  const auto again = apply(host, change("100", "attention.answer", "77", input));
  ASSERT_TRUE(again) << again.error().error.chain();
  EXPECT_EQ(again->id, "00000000-0000-4000-8000-000000000100");
  EXPECT_EQ(refusal(host, change("36", "attention.answer", "77", input)),
            MutationFailure::Kind::already_applied);
  ASSERT_TRUE(host.resume_client_mutations(never));
  EXPECT_EQ(ClientLockAccess::replay_reads(api), 0u);
}

// A change left accepted (its chat was answering when it came) is replayed when the program
// starts again, whether this program left it, marked open, or an earlier one that marked none;
// replayed, it settles and keeps no input.
TEST(HostClient, AnAcceptedChangeIsReplayedAfterARestart) {
  const auto never = vok_os::sync::CancelToken::never();
  const std::string id = kPhoneDevice + ":" + kPhoneEpoch + ":1";
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "left by an earlier version" : "left by this program");
    vok_test::TempDir keep;
    auto same_store = [&](vok_interact::interaction::App& app, const std::filesystem::path&) {
      app.builder = vok_sdk::Vok::builder().store_root(keep.path()).critic(false);
    };
    std::string chat;
    {
      HostFixture f({client_asking_step(), step("I will use metres.")}, {}, same_store);
      vok_server::ClientApiPort& host = *f.served.client;
      chat = f.conv().session_id();
      ASSERT_TRUE(host.resume_client_mutations(never));
      Subscriber feed(*f.host);
      ASSERT_EQ(answer_of(*f.host, "send", Json{{"text", "Remember that I use metres"}}),
                R"({"started":true})");
      (void)feed.wait_for_kind("approval");
      const auto sent =
          apply(host, change("1", "chat.send", chat, Json{{"body", "And the width?"}}));
      ASSERT_TRUE(sent) << sent.error().error.chain();
      EXPECT_EQ(sent->status, "accepted");
      ASSERT_TRUE(f.conv().turns().cancel(f.conv().cur()));
      (void)feed.wait_for_kind("turn_finished");
    }
    HostFixture g({step("It is 4 m wide.")}, {}, same_store);
    auto records = g.x().engine->store()->records();
    if (earlier) {
      ASSERT_TRUE(*records.remove("client_mutation_open", id));
      ASSERT_TRUE(*records.remove("client_mutation_layout", "open"));
    }
    Subscriber feed(*g.host);
    ASSERT_TRUE(g.served.client->resume_client_mutations(never));
    const auto settled = records.get("client_mutation", id);
    ASSERT_TRUE(settled && *settled);
    EXPECT_EQ((**settled)["receipt"]["status"], "completed");
    EXPECT_EQ((**settled)["receipt"]["display"], "Sent");
    EXPECT_FALSE((**settled).contains("input"));
    EXPECT_EQ(*records.list("client_mutation_open", std::nullopt), std::vector<Json>{});
    const auto done = feed.wait_for_kind("turn_finished");
    EXPECT_EQ(last_of(done, "turn_finished")["answer"], "It is 4 m wide.");
    const Json turns = Json::parse(answer_of(*g.host, "transcript", Json{{"session", chat}}));
    ASSERT_EQ(turns.size(), 2u) << turns.dump();
    EXPECT_EQ(turns.back()["input"], "And the width?");
  }
}

TEST(HostClient, APhonesChatIsMadeOnceAndItsSendRunsTheTurn) {
  HostFixture f({step("The hall is 12.5 m long.")});
  vok_server::ClientApiPort& host = *f.served.client;
  Subscriber feed(*f.host);
  const std::string project = f.x().picture().project()->id.str();
  const auto never = vok_os::sync::CancelToken::never();

  auto made = host.create_client_chat(kPhoneDevice, project, "req-1", std::nullopt, never);
  ASSERT_TRUE(made) << made.error().error.chain();
  const std::string chat = (*made)["id"];
  EXPECT_TRUE(chat.starts_with("client-"));
  auto same = host.create_client_chat(kPhoneDevice, project, "req-1", std::nullopt, never);
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)["id"], chat);
  auto other = host.create_client_chat(kPhoneDevice, project, "req-2", std::nullopt, never);
  ASSERT_TRUE(other);
  EXPECT_NE((*other)["id"], chat);
  // The same request id in another project is a conflict, never a second chat.
  auto conflict = host.create_client_chat(kPhoneDevice, "elsewhere", "req-1", std::nullopt, never);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, vok_server::ChatCreateFailure::Kind::request_conflict);

  // A body of white space alone, Unicode's included, is refused before anything is stored.
  for (const char* blank : {"  ", "\u3000", "\u00a0", " \u2003\n\u3000\t"})
    EXPECT_EQ(refusal(host, change("1", "chat.send", chat, Json{{"body", blank}})),
              MutationFailure::Kind::unsupported_operation)
        << blank;
  EXPECT_EQ(*host.client_mutation_counter(kPhoneDevice, kPhoneEpoch), 0u);
  const auto sent = apply(host, change("1", "chat.send", chat, Json{{"body", "How long?"}}));
  ASSERT_TRUE(sent) << sent.error().error.chain();
  EXPECT_EQ(sent->status, "completed");
  EXPECT_EQ(sent->display, "Sent");
  // The turn's index is recorded after the acceptance, behind its receipt.
  const auto stored = f.x().engine->store()->records().get("client_mutation",
                                                           kPhoneDevice + ":" + kPhoneEpoch + ":1");
  ASSERT_TRUE(stored && *stored);
  std::vector<std::string> members;
  for (const auto& [key, value] : (**stored).items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"device", "epoch", "counter", "operation", "target",
                                               "inputDigest", "receipt", "effect"}));
  EXPECT_EQ((**stored)["effect"], (Json{{"turnIndex", 0}}));
  const auto seen = feed.wait([&](const std::vector<Json>& events) {
    return std::ranges::any_of(events, [&](const Json& e) {
      return e.value("kind", "") == "turn_finished" && e.value("session", "") == chat;
    });
  });
  const auto finished = std::ranges::find_if(seen, [&](const Json& e) {
    return e.value("kind", "") == "turn_finished" && e.value("session", "") == chat;
  });
  ASSERT_NE(finished, seen.end());
  EXPECT_EQ((*finished)["answer"], "The hall is 12.5 m long.");
  // The same send again runs nothing.
  const auto resent = apply(host, change("1", "chat.send", chat, Json{{"body", "How long?"}}));
  ASSERT_TRUE(resent);
  EXPECT_EQ(*resent, *sent);

  const auto view = host.client_view(vok_server::ClientView::conversation, chat, never);
  ASSERT_TRUE(view) << view.error().chain();
  const Json& messages = (*view)["messages"];
  ASSERT_EQ(messages.size(), 2u) << view->dump();
  EXPECT_EQ(messages[0]["role"], "person");
  EXPECT_EQ(messages[0]["body"], "How long?");
  EXPECT_EQ(messages[1]["role"], "teammate");
  EXPECT_EQ(messages[1]["body"], "The hall is 12.5 m long.");
  EXPECT_EQ((*view)["activeTurnId"], nullptr);

  const auto home = host.client_view(vok_server::ClientView::home, "", never);
  ASSERT_TRUE(home) << home.error().chain();
  EXPECT_EQ((*home)["attention"], Json::array());
  EXPECT_EQ((*home)["working"], Json::array());
  EXPECT_EQ((*home)["mostRecentChat"]["id"], chat) << home->dump();
  EXPECT_EQ((*home)["mostRecentChat"]["title"], "How long?");
  EXPECT_EQ(
      host.client_view(vok_server::ClientView::conversation, "no-such-chat", never).has_value(),
      false);
}

// A send whose turn takes no message (too long for the chat: its turn ends before it stores
// anything) is settled as no longer applicable, on its first run and when it is replayed, so it
// never holds the device's next change, and no replay starts its turn again.
TEST(HostClient, ASendWhoseTurnTakesNoMessageIsSettledAndNeverRunAgain) {
  const auto never = vok_os::sync::CancelToken::never();
  auto short_messages = [](vok_interact::interaction::App& app, const std::filesystem::path&) {
    app.builder = std::move(*app.builder).turn_rules(vok_sdk::TurnRules{.max_message_bytes = 64});
  };
  HostFixture f({step("Noted."), step("Noted again.")}, {}, short_messages);
  vok_server::ClientApiPort& host = *f.served.client;
  const std::string project = f.x().picture().project()->id.str();
  auto made = host.create_client_chat(kPhoneDevice, project, "req-1", std::nullopt, never);
  ASSERT_TRUE(made) << made.error().error.chain();
  const std::string chat = (*made)["id"];
  const Json too_long{{"body", std::string(100, 'x')}};
  auto records = f.x().engine->store()->records();
  const std::string id = kPhoneDevice + ":" + kPhoneEpoch + ":1";

  Subscriber feed(*f.host);
  const auto sent = apply(host, change("1", "chat.send", chat, too_long));
  ASSERT_TRUE(sent) << sent.error().error.chain();
  EXPECT_EQ(sent->status, "no_longer_applicable");
  EXPECT_EQ(sent->display, "Nothing changed");
  (void)feed.wait_for_kind("turn_finished");
  // Left accepted by a run that ended before it heard the turn (its process stopped), it is
  // settled so by the replay too.
  const auto settled = records.get("client_mutation", id);
  ASSERT_TRUE(settled && *settled);
  ASSERT_NO_FATAL_FAILURE(leave_accepted(*f.x().engine->store(), id, **settled, too_long));
  ASSERT_TRUE(host.resume_client_mutations(never));
  const auto replayed = records.get("client_mutation", id);
  ASSERT_TRUE(replayed && *replayed);
  EXPECT_EQ((**replayed)["receipt"]["status"], "no_longer_applicable");
  EXPECT_EQ(*records.list("client_mutation_open", std::nullopt), std::vector<Json>{});

  // The device's next change is taken, and its message is the chat's first turn.
  const auto next = apply(host, change("2", "chat.send", chat, Json{{"body", "Short."}}));
  ASSERT_TRUE(next) << "refused as kind " << static_cast<int>(next.error().kind);
  EXPECT_EQ(next->status, "completed");
  auto turns = f.x().engine->store()->sessions().list_turn_texts(chat, 10);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 1u);
  EXPECT_EQ(turns->front().input, "Short.");
}

// A send holds the client-mutation lock until its confirmation ends: the same device's next
// change, sent while the send waits, waits too and is then admitted with the next counter,
// never answered as a gap while the send still reads "accepted". The send is kept at the host's
// send lock (held here) until the next change is on its way, so that change comes while the
// send starts its turn and confirms it.
TEST(HostClient, ADevicesNextChangeWaitsForASendsConfirmationAndIsAdmitted) {
  HostFixture f({step("The door is 90 cm wide.")});
  vok_server::ClientApiPort& host = *f.served.client;
  const std::string project = f.x().picture().project()->id.str();
  const auto never = vok_os::sync::CancelToken::never();
  auto made = host.create_client_chat(kPhoneDevice, project, "req-1", std::nullopt, never);
  ASSERT_TRUE(made) << made.error().error.chain();
  const std::string chat = (*made)["id"];

  using Answer = vok_core::Expected<MutationReceipt, MutationFailure>;
  std::future<Answer> send;  // waited for after the send lock below is let go, however this ends
  std::optional<vok_os::sync::Mutex<>::Guard> sending(VOK_MUST(f.x().send_lock().lock(never)));
  send = std::async(std::launch::async, [&] {
    return apply(host, change("1", "chat.send", chat, Json{{"body", "How wide?"}}));
  });
  // The send takes the client-mutation lock, then waits here for the send lock.
  const auto deadline = vok_os::sync::Clock::now() + std::chrono::minutes(1);
  while (!ClientLockAccess::held(f.x().client())) {
    ASSERT_LT(vok_os::sync::Clock::now(), deadline) << "the send never took the lock";
    std::this_thread::yield();
  }
  std::promise<void> on_its_way;
  auto next = std::async(std::launch::async, [&] {
    on_its_way.set_value();
    return apply(host, change("2", "attention.answer", "77", Json{{"choiceId", "allow"}}));
  });
  on_its_way.get_future().wait();
  sending.reset();

  const auto sent = send.get();
  ASSERT_TRUE(sent) << sent.error().error.chain();
  EXPECT_EQ(sent->status, "completed");
  const auto answered = next.get();
  ASSERT_TRUE(answered) << "refused as kind " << static_cast<int>(answered.error().kind) << ": "
                        << answered.error().error.chain();
  EXPECT_EQ(answered->status, "no_longer_applicable");
  EXPECT_EQ(*host.client_mutation_counter(kPhoneDevice, kPhoneEpoch), 2u);
}

// A project's name is not empty after trimming white space (Unicode's), has none at either end
// and no control character; a refused name stores nothing and takes no counter.
TEST(HostClient, ADevicesProjectNamesAreCheckedFromATable) {
  HostFixture f({});
  vok_server::ClientApiPort& host = *f.served.client;
  struct Case {
    std::string name;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"Garden", true},        {"Gar den", true},
      {"Gar\u00a0den", true},  {"", false},
      {"   ", false},          {"\u2003", false},
      {"\u3000\u00a0", false}, {"\u00a0Nbsp", false},
      {"Nbsp\u00a0", false},   {" Garden", false},
      {"Garden\u2028", false}, {"Gar\u0001den", false},
      {"Gar\u0085den", false}, {std::string(121, 'n'), false},
  };
  std::uint64_t counter = 0;
  for (const Case& c : cases) {
    const MutationRequest request =
        change(std::to_string(counter + 1), "project.create", "", Json{{"name", c.name}});
    if (!c.taken) {
      EXPECT_EQ(refusal(host, request), MutationFailure::Kind::unsupported_operation) << c.name;
      continue;
    }
    const auto made = apply(host, request);
    ASSERT_TRUE(made) << c.name << ": " << made.error().error.chain();
    EXPECT_EQ(made->status, "completed") << c.name;
    ++counter;
  }
  EXPECT_EQ(*host.client_mutation_counter(kPhoneDevice, kPhoneEpoch), counter);
}

// A chat's own question waits in its conversation view, not on the home view (whose questions
// are the waiting list's), and a phone answers it there.
TEST(HostClient, AChatsQuestionWaitsInItsConversationAndAPhoneAnswersIt) {
  HostFixture f({client_asking_step(), step("I will use metres.")});
  vok_server::ClientApiPort& host = *f.served.client;
  Subscriber feed(*f.host);
  const auto never = vok_os::sync::CancelToken::never();
  ASSERT_EQ(answer_of(*f.host, "send", Json{{"text", "Remember that I use metres"}}),
            R"({"started":true})");
  (void)feed.wait_for_kind("approval");

  const auto home = host.client_view(vok_server::ClientView::home, "", never);
  ASSERT_TRUE(home) << home.error().chain();
  EXPECT_EQ((*home)["attention"], Json::array()) << home->dump();
  const auto view =
      host.client_view(vok_server::ClientView::conversation, f.conv().session_id(), never);
  ASSERT_TRUE(view) << view.error().chain();
  ASSERT_EQ((*view)["approvals"].size(), 1u) << view->dump();
  const Json question = (*view)["approvals"][0];
  EXPECT_EQ(question["kind"], "approval");
  EXPECT_EQ(question["detail"].get<std::string>().empty(), false);
  ASSERT_FALSE(question["choices"].empty());
  ASSERT_EQ((*home)["working"].size(), 1u);
  EXPECT_EQ((*home)["working"][0]["step"], "Remember that I use metres");

  const auto answered =
      apply(host, change("1", "attention.answer", question["id"].get<std::string>(),
                         Json{{"choiceId", "allow_once"}}));
  ASSERT_TRUE(answered) << answered.error().error.chain();
  EXPECT_EQ(answered->status, "completed");
  EXPECT_EQ(answered->display, "Recorded");
  const auto done = feed.wait_for_kind("turn_finished");
  EXPECT_EQ(last_of(done, "turn_finished")["answer"], "I will use metres.");
  // Answered once: the same question again is no longer waiting.
  const auto late = apply(host, change("2", "attention.answer", question["id"].get<std::string>(),
                                       Json{{"choiceId", "allow_once"}}));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, "no_longer_applicable");
  const auto after =
      host.client_view(vok_server::ClientView::conversation, f.conv().session_id(), never);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["approvals"], Json::array());
}

// The window's project gets the real orchestrator.
void client_team(vok_interact::interaction::App& app) {
  app = std::move(app).with_orchestrate(
      std::make_shared<vok_orchestrate::core::ProjectOrchestratorFactory>());
}

// Puts the process's key source back as it was; the test runs with none (the environment's).
struct ClientKeySource {
  ClientKeySource() { vok_model::keys::set_source(nullptr); }
  ~ClientKeySource() { vok_model::keys::set_source(before); }
  vok_model::keys::SharedKeySource before = vok_model::keys::source();
};

// A device switches an idle agent's model: once per change, "Model changed", the agent's
// record carrying the model; the same change again answers the same. The one model offered
// is a key vendor's, a stand-in on loopback that lists "gpt-5".
TEST(HostClient, APhoneSwitchesAnIdleAgentsModelOnce) {
  ClientKeySource source;
  vok_test::fake::Server vendor;
  for (int i = 0; i < 32; ++i)
    vendor.reply(vok_test::fake::whole(200, "application/json", R"({"data":[{"id":"gpt-5"}]})"));
  vok_test::EnvGuard env;
  env.set("VOK_CLAUDE_BIN", "/nonexistent/claude")
      .set("VOK_CODEX_BIN", "/nonexistent/codex")
      .set("OLLAMA_HOST", fmt::format("http://127.0.0.1:{}", vok_test::fake::refused_port()))
      .set("VOK_OPENCODE_GO_ORIGIN", vendor.base())
      .set("OPENAI_BASE_URL", vendor.base("/v1"))
      .set("ANTHROPIC_BASE_URL", vendor.base("/v1"))
      .set("OPENAI_API_KEY", "sk-client-e2e-0123456789abcdef")
      .unset("VOK_ENDPOINTS")
      .unset("ANTHROPIC_API_KEY")
      .unset("OPENCODE_GO_API_KEY");
  HostFixture f({}, {}, [](vok_interact::interaction::App& app, const std::filesystem::path&) {
    client_team(app);
  });
  vok_server::ClientApiPort& host = *f.served.client;
  const std::string project = f.x().picture().project()->id.str();
  auto team = [&]() -> vok_orchestrate::TeamRole& {
    return context(*f.host).agents().roles(project).value().team();
  };
  ASSERT_TRUE(team().spawn(vok_orchestrate::spec::AgentSpec("ann")));
  const auto never = vok_os::sync::CancelToken::never();
  const auto models = host.client_models("", never);
  ASSERT_TRUE(models) << models.error().chain();
  const Json& providers = (*models)["providers"];
  ASSERT_EQ(providers.size(), 1u) << models->dump();
  EXPECT_EQ(providers[0]["id"], "openai") << models->dump();
  const Json model = providers.back()["models"].back();
  const Json input{{"model", Json{{"spec", model["spec"]}}}};
  const std::string target = "agent:" + project + ":ann";
  const auto changed = apply(host, change("1", "chat.model", target, input));
  ASSERT_TRUE(changed) << changed.error().error.chain();
  EXPECT_EQ(changed->status, "completed");
  EXPECT_EQ(changed->display, "Model changed");
  EXPECT_EQ(team().agent("ann")->spec.model, model["spec"].get<std::string>());
  const auto again = apply(host, change("1", "chat.model", target, input));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->display, "Model changed");
}

// A device's model change of a chat takes the lock that a switch and a turn's start hold: a
// turn that is starting in the chat starts first, and the change then finds the chat working
// instead of switching it under that turn.
TEST(HostClient, APhonesModelChangeOfAChatWaitsForATurnStartingThere) {
  ClientKeySource source;
  vok_test::fake::Server vendor;
  for (int i = 0; i < 32; ++i)
    vendor.reply(vok_test::fake::whole(200, "application/json", R"({"data":[{"id":"gpt-5"}]})"));
  vok_test::EnvGuard env;
  env.set("VOK_CLAUDE_BIN", "/nonexistent/claude")
      .set("VOK_CODEX_BIN", "/nonexistent/codex")
      .set("OLLAMA_HOST", fmt::format("http://127.0.0.1:{}", vok_test::fake::refused_port()))
      .set("VOK_OPENCODE_GO_ORIGIN", vendor.base())
      .set("OPENAI_BASE_URL", vendor.base("/v1"))
      .set("ANTHROPIC_BASE_URL", vendor.base("/v1"))
      .set("OPENAI_API_KEY", "sk-client-e2e-0123456789abcdef")
      .unset("VOK_ENDPOINTS")
      .unset("ANTHROPIC_API_KEY")
      .unset("OPENCODE_GO_API_KEY");
  HostFixture f({client_asking_step(), step("I will use metres.")});
  vok_server::ClientApiPort& host = *f.served.client;
  Subscriber feed(*f.host);
  const auto never = vok_os::sync::CancelToken::never();
  const auto models = host.client_models("", never);
  ASSERT_TRUE(models) << models.error().chain();
  ASSERT_FALSE((*models)["providers"].empty()) << models->dump();
  const Json model = (*models)["providers"].back()["models"].back();
  const Json input{{"model", Json{{"spec", model["spec"]}}}};
  const std::string chat = f.conv().session_id();

  // A turn's start is under way: its lock is held until the turn runs.
  auto locked = f.x().send_lock().lock(never);
  ASSERT_TRUE(locked);
  std::optional<vok_os::sync::Mutex<>::Guard> starting(std::move(*locked));
  auto changing = std::async(std::launch::async,
                             [&] { return apply(host, change("1", "chat.model", chat, input)); });
  // Time for a change that did not wait to switch the chat, still idle, at once.
  (void)changing.wait_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(f.conv().turns().start("Remember that I use metres", true));
  (void)feed.wait_for_kind("approval");
  starting.reset();

  const auto changed = changing.get();
  ASSERT_TRUE(changed) << changed.error().error.chain();
  EXPECT_EQ(changed->status, "refused");
  EXPECT_EQ(changed->display, "Wait for this reply to finish");
  ASSERT_TRUE(f.conv().turns().cancel(f.conv().cur()));
  (void)feed.wait_for_kind("turn_finished");
  auto stored = f.x().engine->store()->sessions().get(chat);
  ASSERT_TRUE(stored && *stored);
  EXPECT_NE((**stored).value("model", ""), model["spec"].get<std::string>());
  // Idle again, the chat takes the next change.
  const auto later = apply(host, change("2", "chat.model", chat, input));
  ASSERT_TRUE(later) << later.error().error.chain();
  EXPECT_EQ(later->status, "completed");
  EXPECT_EQ(later->display, "Model changed");
  stored = f.x().engine->store()->sessions().get(chat);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored).value("model", ""), model["spec"].get<std::string>());
}

TEST(HostClient, APairedPhoneSendsThroughTheClientServer) {
  HostFixture f({step("Four doors.")});
  vok_test::TempDir dir;
  const auto tokens = vok_server::access::Tokens::in_store(dir.path());
  ASSERT_TRUE(tokens.create("Desk"));
  const auto code =
      tokens.pair_code("Desk", std::chrono::minutes(10), std::chrono::hours(1), std::nullopt);
  ASSERT_TRUE(code);
  const auto phone = tokens.redeem_as(*code, "Phone");
  ASSERT_TRUE(phone && *phone);
  const std::string token = (*phone)->token;
  auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", true, true);
  ASSERT_TRUE(listener);
  vok_server::serve::ServeOptions options;
  options.host = f.served;
  options.check = tokens;
  auto server = vok_server::serve::ClientServer::start(std::move(*listener), std::move(options));
  ASSERT_TRUE(server) << server.error().message();
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  const std::vector<std::string> headers = {"Authorization: Bearer " + token,
                                            "Content-Type: application/json"};
  auto post = [&](const std::string& path, const std::string& body) {
    return vok_server::testing::curl_request({"POST", base + path, headers, body, {}});
  };
  auto get = [&](const std::string& path) {
    return vok_server::testing::curl_request({"GET", base + path, headers, std::nullopt, {}});
  };

  const std::string project = f.x().picture().project()->id.str();
  const auto made =
      post("/client/v1/chats", R"({"project":")" + project + R"(","requestId":"r1"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string chat = Json::parse(made.body)["id"];

  const Json hello = Json::parse(get("/client/v1/hello").body);
  EXPECT_EQ(hello["nextMutationCounter"], "1");
  const std::string input = R"({"body":"How many doors?"})";
  const std::string body = json::dump(Json{{"epoch", hello["mutationEpoch"]},
                                           {"counter", "1"},
                                           {"operation", "chat.send"},
                                           {"target", chat},
                                           {"inputDigest", vok_server::access::hash(input)},
                                           {"input", Json::parse(input)}});
  Subscriber feed(*f.host);
  const auto sent = post("/client/v1/mutations", body);
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(Json::parse(sent.body)["status"], "completed");
  (void)feed.wait([&](const std::vector<Json>& events) {
    return std::ranges::any_of(events, [&](const Json& e) {
      return e.value("kind", "") == "turn_finished" && e.value("session", "") == chat;
    });
  });
  const Json view = Json::parse(get("/client/v1/chats/" + chat).body);
  ASSERT_EQ(view["messages"].size(), 2u) << view.dump();
  EXPECT_EQ(view["messages"][1]["body"], "Four doors.");
  EXPECT_EQ(Json::parse(get("/client/v1/hello").body)["nextMutationCounter"], "2");
  // A result that was never made is not there to download.
  EXPECT_EQ(get("/client/v1/chats/" + chat + "/results/" + std::string(64, 'a')).status, 404);
}

// A client listener that serves with the token file hands it to the host before it serves,
// though the host was opened without one: the devices paired through that file are the ones
// the owner sees signed in (and those native notifications reach).
TEST(HostClient, AClientListenersTokenFileListsItsDevicesSignedIn) {
  HostFixture f({});
  vok_test::TempDir dir;
  const auto tokens = vok_server::access::Tokens::in_store(dir.path());
  ASSERT_TRUE(tokens.create("Desk"));
  const auto code =
      tokens.pair_code("Desk", std::chrono::minutes(10), std::chrono::hours(1), std::nullopt);
  ASSERT_TRUE(code);
  const auto phone = tokens.redeem_as(*code, "Phone");
  ASSERT_TRUE(phone && *phone);
  EXPECT_EQ(answer_of(*f.host, "devices_signed_in"), "[]");

  auto server =
      vok_server::serve::ClientListener{"127.0.0.1:0", std::nullopt}.serve(f.served, tokens);
  ASSERT_TRUE(server) << server.error().message();
  const Json listed = Json::parse(answer_of(*f.host, "devices_signed_in"));
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "Desk \u203a Phone");
  EXPECT_EQ(listed[0]["device"], "Phone");
}

// A paired phone in front of a host's client server: its token, the server and the calls it
// makes.
struct PairedPhone {
  explicit PairedPhone(HostFixture& f) {
    const auto tokens = vok_server::access::Tokens::in_store(dir.path());
    EXPECT_TRUE(tokens.create("Desk"));
    const auto code =
        tokens.pair_code("Desk", std::chrono::minutes(10), std::chrono::hours(1), std::nullopt);
    EXPECT_TRUE(code);
    const auto phone = tokens.redeem_as(*code, "Phone");
    EXPECT_TRUE(phone && *phone);
    headers = {"Authorization: Bearer " + (*phone)->token, "Content-Type: application/json"};
    auto listener = vok_server::serve::Listener::bind("127.0.0.1:0", true, true);
    EXPECT_TRUE(listener);
    vok_server::serve::ServeOptions options;
    options.host = f.served;
    options.check = tokens;
    auto started = vok_server::serve::ClientServer::start(std::move(*listener), std::move(options));
    EXPECT_TRUE(started) << started.error().message();
    server.emplace(std::move(*started));
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }
  vok_server::testing::CurlResponse post(const std::string& path, const std::string& body) {
    return vok_server::testing::curl_request({"POST", base + path, headers, body, {}});
  }
  vok_server::testing::CurlResponse get(const std::string& path) {
    return vok_server::testing::curl_request({"GET", base + path, headers, std::nullopt, {}});
  }
  // The next change of this phone, as its client sends it.
  vok_server::testing::CurlResponse send(const std::string& operation, const std::string& target,
                                         const Json& input) {
    const Json hello = Json::parse(get("/client/v1/hello").body);
    const std::string text = json::dump(input);
    return post("/client/v1/mutations",
                json::dump(Json{{"epoch", hello["mutationEpoch"]},
                                {"counter", hello["nextMutationCounter"]},
                                {"operation", operation},
                                {"target", target},
                                {"inputDigest", vok_server::access::hash(text)},
                                {"input", input}}));
  }

  vok_test::TempDir dir;
  std::vector<std::string> headers;
  std::optional<vok_server::serve::ClientServer> server;
  std::string base;
};

// A chat's result is read whole before it is answered: a file that cannot be read is the
// store's failure (500 "result_unavailable"), not an answer cut short, and a file that holds
// more than the limit (its length said less) is too large rather than served short.
TEST(HostClient, AResultIsReadWholeBeforeItIsAnswered) {
  HostFixture f({});
  PairedPhone phone(f);
  const std::string project = f.x().picture().project()->id.str();
  const auto made =
      phone.post("/client/v1/chats", R"({"project":")" + project + R"(","requestId":"r1"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string chat = Json::parse(made.body)["id"];

  const auto& store = *f.x().engine->store();
  const std::string content = "Four doors.";
  const auto blob = store.blobs().put(content);
  ASSERT_TRUE(blob) << blob.error().message();
  auto call = vok_core::Invocation::create("file.write", vok_core::RiskTier::Read, Json::object());
  call.work = "session:" + chat + "/turn-1";
  call.produced = {*blob};
  ASSERT_TRUE(store.invocations().create(project, call));
  ASSERT_TRUE(store.projects().put_artifact(
      project, vok_core::Artifact::create(*blob, vok_core::ArtifactKind::Fixed::Text, "doors.txt",
                                          content.size(), vok_core::artifact::Produced{call.id})));
  const std::string path = "/client/v1/chats/" + chat + "/results/" + blob->str();
  const auto served = phone.get(path);
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.body, content);

  // The blob's place made to lead to files whose length says nothing of their content.
  const auto file = *store.blobs().path(blob->str());
  auto lead_to = [&](const std::filesystem::path& target) {
    std::filesystem::remove(file);
    std::filesystem::create_symlink(target, file);
  };
  lead_to("/proc/self/mem");  // a regular file of length 0 whose first read fails
  const auto failed = phone.get(path);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_NE(failed.body.find("result_unavailable"), std::string::npos) << failed.body;

  lead_to("/proc/self/status");  // length 0, some hundreds of bytes to read
  auto grown = f.served.client->client_result_file(chat, blob->str(), 64);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().kind, vok_server::ResultFailure::Kind::too_large);
  auto whole = f.served.client->client_result_file(chat, blob->str(), 1'000'000);
  ASSERT_TRUE(whole);
  EXPECT_GT(whole->size, 64u);
}

using vok_orchestrate::admission::WorkReceipt;
using vok_orchestrate::admission::WorkTarget;

// Work for `agent` admitted as the person's request `request`, in a new item and chat, or
// following `followed` in its own.
WorkReceipt admitted_work(TeamHost& t, const std::string& agent, const std::string& objective,
                          const std::string& request, const WorkReceipt* followed = nullptr) {
  spec::TaskSpec task(objective);
  std::optional<std::string_view> followup;
  if (followed) {
    task = std::move(task).with_item(followed->work);
    followup = followed->id;
  }
  auto r = t.orchestrator(t.project())
               ->admission()
               .admit(WorkTarget::agent(agent), task, "manual", request, followup);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : WorkReceipt{};
}

// The id of a phone's stored change, as the client server names the device behind a token.
std::string phone_change_id(const vok_store::Store& store, const std::string& counter) {
  auto listed = store.records().list("client_mutation", std::nullopt);
  EXPECT_TRUE(listed);
  for (const auto& r : *listed)
    if (r.value("counter", "") == counter)
      return r["device"].get<std::string>() + ":" + r["epoch"].get<std::string>() + ":" + counter;
  return {};
}

// A phone's message into the chat of an agent's task is more work of that task's item: admitted
// once under the change's own key, following the chat's latest receipt, and started; the chat
// runs no turn of its own, and the change run again admits nothing more.
TEST(HostClientWork, APhonesSendIntoATasksChatIsMoreWorkOfItsItem) {
  TeamHost t;
  const std::string project = t.project();
  t.spawn(project, "writer", "Writer");
  const WorkReceipt first = admitted_work(t, "writer", "Write the notes", "k-1");
  ASSERT_TRUE(first.task);
  const std::string chat = first.conversation;
  PairedPhone phone(t.f);

  const auto sent = phone.send("chat.send", chat, Json{{"body", "Add a summary"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(Json::parse(sent.body)["status"], "completed") << sent.body;
  EXPECT_EQ(Json::parse(sent.body)["display"], "Sent");

  auto& admission = t.orchestrator(project)->admission();
  const std::string id = phone_change_id(t.store(), "1");
  const auto work = admission.receipt("manual", "native:" + id);
  ASSERT_TRUE(work && *work) << id;
  const WorkReceipt& more = **work;
  EXPECT_EQ(more.conversation, chat);
  EXPECT_EQ(more.work, first.work);
  EXPECT_EQ(more.project, project);
  ASSERT_TRUE(more.task);
  EXPECT_NE(*more.task, *first.task);
  auto stored = t.store().records().get("client_mutation", id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((**stored)["effect"], (Json{{"workReceipt", more.id}, {"conversation", chat}}));
  const auto task = t.orchestrator(project)->team().task(*more.task);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->objective, "Add a summary");
  EXPECT_EQ(task->item, first.work);
  EXPECT_EQ(task->submission, more.id);
  // The chat ran no plain turn.
  auto session = t.store().sessions().get(chat);
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((**session)["turn_count"], 0) << (*session)->dump();

  // Left accepted by an earlier process, the change settles again on the same work.
  ASSERT_NO_FATAL_FAILURE(leave_accepted(t.store(), id, **stored, Json{{"body", "Add a summary"}}));
  ASSERT_TRUE(t.f.served.client->resume_client_mutations(vok_os::sync::CancelToken::never()));
  auto settled = t.store().records().get("client_mutation", id);
  ASSERT_TRUE(settled && *settled);
  EXPECT_EQ((**settled)["receipt"]["status"], "completed");
  EXPECT_EQ((**settled)["effect"]["workReceipt"], more.id);
  std::size_t made = 0;
  auto tasks = vok_orchestrate::record::load_tasks(t.store(), project);
  ASSERT_TRUE(tasks);
  for (const auto& k : tasks->records) made += k.item == first.work ? 1 : 0;
  EXPECT_EQ(made, 2U);
}

// What an earlier admission under the change's key holds decides: work of another chat is a
// conflict, and a task that went missing is the runtime's failure, the change kept accepted.
TEST(HostClientWork, AChangesKeyThatNamesOtherWorkIsRefused) {
  TeamHost t;
  const std::string project = t.project();
  t.spawn(project, "writer", "Writer");
  const WorkReceipt first = admitted_work(t, "writer", "Write the notes", "k-1");
  vok_server::ClientApiPort& host = *t.f.served.client;
  const std::string other(64, 'o');
  const auto key = [](const std::string& device) {
    return "native:" + device + ":" + kPhoneEpoch + ":1";
  };

  // The key already names work in a chat of its own.
  (void)admitted_work(t, "writer", "Draw the chart", key(kPhoneDevice));
  EXPECT_EQ(refusal(host, change("1", "chat.send", first.conversation, Json{{"body", "More"}})),
            MutationFailure::Kind::counter_conflict);

  // The key names this chat's work, whose task is gone.
  const WorkReceipt lost = admitted_work(t, "writer", "Check the notes", key(other), &first);
  ASSERT_TRUE(lost.task);
  ASSERT_TRUE(t.store().records().remove(vok_orchestrate::record::kTaskKind, *lost.task));
  const auto failed = apply(
      host, change("1", "chat.send", first.conversation, Json{{"body", "Check the notes"}}), other);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, MutationFailure::Kind::internal);
  EXPECT_EQ(failed.error().error.message(), "the admitted task is unavailable");
}

// A chat whose General turn has not started yet is busy: the phone's message waits, accepted,
// and nothing is admitted until the next run.
TEST(HostClientWork, AMessageIntoBusyWorkWaitsAccepted) {
  TeamHost t;
  auto& admission = t.orchestrator(t.project())->admission();
  const auto general = admission.admit(WorkTarget::general(), spec::TaskSpec("talk it over"),
                                       "manual", "g-1", std::nullopt);
  ASSERT_TRUE(general) << general.error().message();
  vok_server::ClientApiPort& host = *t.f.served.client;
  const auto sent =
      apply(host, change("1", "chat.send", general->conversation, Json{{"body", "And more"}}));
  ASSERT_TRUE(sent) << sent.error().error.chain();
  EXPECT_EQ(sent->status, "accepted");
  EXPECT_EQ(sent->display, "Accepted");
  const auto none =
      admission.receipt("manual", "native:" + kPhoneDevice + ":" + kPhoneEpoch + ":1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A phone makes an agent once per change: the same change again answers the same agent; a
// name another change or road made is refused, also when both ask at the same moment.
TEST(HostClientAgents, APhoneMakesAnAgentOnceAndNeverOverAnother) {
  TeamHost t;
  const std::string project = t.project();
  vok_server::ClientApiPort& host = *t.f.served.client;
  const Json ann{{"name", "ann"}, {"role", "writes the notes"}};
  const auto made = apply(host, change("1", "agent.create", project, ann));
  ASSERT_TRUE(made) << made.error().error.chain();
  EXPECT_EQ(made->status, "completed");
  EXPECT_EQ(made->display, "Agent created");
  EXPECT_EQ(made->resource_id, "agent:" + project + ":ann");
  auto& team = t.orchestrator(project)->team();
  ASSERT_TRUE(team.agent("ann"));
  EXPECT_EQ(team.agent("ann")->spec.role, "writes the notes");
  EXPECT_EQ(*apply(host, change("1", "agent.create", project, ann)), *made);
  const auto again = apply(host, change("2", "agent.create", project, ann));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, "refused");
  EXPECT_EQ(again->display, "An agent with that name already exists");
  EXPECT_FALSE(again->resource_id);

  // The phone and the page make an agent of one name at once: one of them makes it, the other
  // is refused, and the agent is the one its maker asked for.
  for (int round = 0; round < 20; ++round) {
    const std::string name = "both-" + std::to_string(round);
    std::atomic<int> ready = 0;
    const auto together = [&] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
    };
    vok_core::Expected<MutationReceipt, MutationFailure> phone =
        std::unexpected(MutationFailure{MutationFailure::Kind::internal, HostError("not run")});
    vok_orchestrate::Result<vok_orchestrate::record::AgentRecord> page =
        std::unexpected(vok_orchestrate::OrchError::not_allowed("not run"));
    {
      std::jthread by_phone([&] {
        together();
        phone = apply(host, change(std::to_string(3 + round), "agent.create", project,
                                   Json{{"name", name}, {"role", "from the phone"}}));
      });
      std::jthread by_page([&] {
        together();
        page = team.create_chat_agent(spec::AgentSpec(name).with_role("from the page"),
                                      "page-" + name, true);
      });
    }
    ASSERT_TRUE(phone) << phone.error().error.chain();
    const bool phone_made = phone->status == "completed";
    EXPECT_NE(phone_made, page.has_value()) << name << ": " << phone->status;
    const auto agent = team.agent(name);
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->spec.role, phone_made ? "from the phone" : "from the page") << name;
  }
}

// A chat the list shows but this computer does not store (one held on another computer) has
// no conversation here to read: the view reads the chat as "chat_read" does, and ends with its
// refusal.
TEST(HostClient, AListedChatThatIsNotStoredHereHasNoView) {
  HostFixture f({});
  const std::string project = f.x().picture().project()->id.str();
  vok_interact::held::HeldChat held{.session = "held-1",
                                    .place = "box",
                                    .runtime = std::string(32, 'a'),
                                    .project = project,
                                    .title = "Plans over there"};
  ASSERT_TRUE(vok_interact::held::keep(*f.x().engine, held));
  const auto never = vok_os::sync::CancelToken::never();
  const auto chats = f.served.client->client_view(vok_server::ClientView::chats, "", never);
  ASSERT_TRUE(chats) << chats.error().chain();
  ASSERT_TRUE(std::ranges::any_of((*chats)["chats"], [](const Json& c) {
    return c["id"] == "held-1";
  })) << chats->dump();
  const auto view =
      f.served.client->client_view(vok_server::ClientView::conversation, "held-1", never);
  ASSERT_FALSE(view) << view->dump();
  EXPECT_EQ(view.error().message(), "there is no chat `held-1` here");
}

// A run of an automation as stored: `phase`, made `age_ms` ago and last changed then, its
// draft's steps "gather" and "write", its step executions as given.
vok_orchestrate::automation::Run stored_run(
    const vok_store::Store& store, const std::string& project, const std::string& id,
    vok_orchestrate::automation::RunPhase phase, std::uint64_t age_ms,
    std::vector<vok_orchestrate::automation::StepExecution> steps) {
  namespace automation = vok_orchestrate::automation;
  automation::Run run;
  run.id = id;
  run.project = project;
  run.automation = "a-1";
  run.revision.automation = "a-1";
  run.revision.number = 1;
  run.revision.draft.name = "Morning digest";
  run.revision.draft.trigger = automation::trigger::Manual{};
  for (const auto& [step, name] : {std::pair{"gather", "Gather"}, std::pair{"write", ""}})
    run.revision.draft.steps.push_back(
        automation::Step{.id = step,
                         .name = name,
                         .action = automation::action::Approval{.title = "Go on?", .inputs = {}}});
  run.phase = phase;
  run.work = "w-" + id;
  run.conversation = "c-" + id;
  run.steps = std::move(steps);
  const auto now = static_cast<std::uint64_t>(vok_core::time::now_unix_ms());
  run.created_ms = now - age_ms;
  run.updated_ms = now - age_ms;
  EXPECT_TRUE(
      store.records().put(automation::kRunKind, id, project, *vok_core::json::to_value(run)));
  return run;
}

// The home view's working list ends with the open automation runs: their automation's name,
// the current step's name, how long they have run; finished runs are not working.
TEST(HostClient, TheHomeViewListsTheOpenAutomationRuns) {
  namespace automation = vok_orchestrate::automation;
  using automation::RunPhase;
  using automation::StepPhase;
  HostFixture f({});
  const auto& store = *f.x().engine->store();
  const std::string project = f.x().picture().project()->id.str();
  constexpr std::uint64_t kHour = 3'600'000;
  stored_run(store, project, "run-on", RunPhase::running, 90'000,
             {{.id = "gather", .phase = StepPhase::completed},
              {.id = "write", .phase = StepPhase::running}});
  stored_run(store, project, "run-asks", RunPhase::waiting_approval, 30 * 24 * kHour,
             {{.id = "gather", .phase = StepPhase::waiting_approval}});
  stored_run(store, project, "run-new", RunPhase::pending, 0, {{.id = "other"}});
  stored_run(store, project, "run-done", RunPhase::completed, kHour,
             {{.id = "gather", .phase = StepPhase::completed}});

  const auto home = f.served.client->client_view(vok_server::ClientView::home, "",
                                                 vok_os::sync::CancelToken::never());
  ASSERT_TRUE(home) << home.error().chain();
  std::map<std::string, Json> runs;
  for (const auto& w : (*home)["working"]) runs[w["id"].get<std::string>()] = w;
  ASSERT_EQ(runs.size(), 3U) << home->dump();
  const Json& on = runs["run-on"];
  EXPECT_EQ(on, (Json{{"id", "run-on"},
                      {"title", "Morning digest"},
                      {"step", ""},
                      {"teammate", "VOK"},
                      {"computer", "This computer"},
                      {"elapsedSeconds", on["elapsedSeconds"]},
                      {"phase", "working"},
                      {"chatId", "c-run-on"}}));
  EXPECT_GE(on["elapsedSeconds"].get<std::uint64_t>(), 89U);
  EXPECT_LE(on["elapsedSeconds"].get<std::uint64_t>(), 120U);
  EXPECT_EQ(runs["run-asks"]["step"], "Gather");
  EXPECT_EQ(runs["run-new"]["step"], "Working");
  EXPECT_EQ(runs["run-new"]["elapsedSeconds"], 0);
}

// The computers a phone sees are this computer and the runtime's places, each with why it
// cannot be used now.
TEST(HostClient, APhonesComputersAreTheRuntimesPlaces) {
  auto followed = std::make_shared<vok_interact::links::Links>();
  HostFixture f({}, {}, {}, true,
                [&](vok_interact::interaction::Interaction& ix) { ix.window().links = followed; });
  followed->set({vok_interact::links::Endpoint{
      .id = "box",
      .address = "http://127.0.0.1:" + std::to_string(vok_test::fake::refused_port()),
      .token = std::string(32, 'f')}});
  const auto never = vok_os::sync::CancelToken::never();
  const auto listed = f.served.client->client_view(vok_server::ClientView::computers, "", never);
  ASSERT_TRUE(listed) << listed.error().chain();
  EXPECT_EQ((*listed)["here"], "This computer");
  ASSERT_EQ((*listed)["computers"].size(), 2U) << listed->dump();
  EXPECT_EQ((*listed)["computers"][0], (Json{{"name", "This computer"},
                                             {"state", "ok"},
                                             {"projectTerminal", true},
                                             {"unavailableReason", nullptr}}));
  const Json& box = (*listed)["computers"][1];
  EXPECT_EQ(box["name"], "box");
  EXPECT_NE(box["state"], "ok");
  EXPECT_EQ(box["projectTerminal"], false);
  EXPECT_EQ(box["unavailableReason"], "This computer is not answering");
  const auto projects = f.served.client->client_view(vok_server::ClientView::projects, "", never);
  ASSERT_TRUE(projects) << projects.error().chain();
  ASSERT_FALSE((*projects)["projects"].empty());
  EXPECT_EQ((*projects)["projects"][0]["computer"], "This computer");
  followed->set({});
}

// An agent's conversation on a phone carries the agent's schedules.
TEST(HostClientAgents, AnAgentsConversationCarriesItsSchedules) {
  TeamHost t;
  const std::string project = t.project();
  t.spawn(project, "bob", "Bob");
  t.spawn(project, "ann", "Ann");
  const vok_core::schedule::When weekdays{
      .at = "09:00", .days = {"mon", "tue", "wed", "thu", "fri"}, .tz = "UTC"};
  const auto made = vok_orchestrate::scheduling::schedule_with(
      *t.factory->last(), "bob", spec::TaskSpec("summarise what changed in notes/"), weekdays,
      vok_orchestrate::scheduling::ScheduleChange{.overlap = true});
  ASSERT_TRUE(made) << made.error().message();
  const auto never = vok_os::sync::CancelToken::never();
  const auto bob = t.f.served.client->client_view(vok_server::ClientView::conversation,
                                                  "agent:" + project + ":bob", never);
  ASSERT_TRUE(bob) << bob.error().chain();
  const Json& schedules = (*bob)["chat"]["agent"]["schedules"];
  ASSERT_EQ(schedules.size(), 1U) << bob->dump();
  EXPECT_EQ(schedules[0]["id"], made->id);
  EXPECT_EQ(schedules[0]["title"], "summarise what changed in notes/");
  EXPECT_EQ(schedules[0]["when"], "every weekday at 09:00");
  EXPECT_TRUE(schedules[0]["next"].is_string()) << schedules.dump();
  EXPECT_TRUE(schedules[0]["state"].is_string());
  const auto ann = t.f.served.client->client_view(vok_server::ClientView::conversation,
                                                  "agent:" + project + ":ann", never);
  ASSERT_TRUE(ann) << ann.error().chain();
  EXPECT_EQ((*ann)["chat"]["agent"]["schedules"], Json::array());
}

// A phone's message to an agent is one task per change: a change replayed after its task was
// made, but before the change kept it, finds that task and makes no second one.
TEST(HostClientAgents, APhonesMessageToAnAgentIsOneTaskPerChange) {
  TeamHost t;
  const std::string project = t.project();
  t.spawn(project, "ann", "Ann");
  vok_server::ClientApiPort& host = *t.f.served.client;
  const std::string target = "agent:" + project + ":ann";
  const auto sent = apply(host, change("1", "chat.send", target, Json{{"body", "Draft the memo"}}));
  ASSERT_TRUE(sent) << sent.error().error.chain();
  EXPECT_EQ(sent->status, "completed");
  EXPECT_EQ(sent->display, "Sent");
  const std::string id = kPhoneDevice + ":" + kPhoneEpoch + ":1";
  auto stored = t.store().records().get("client_mutation", id);
  ASSERT_TRUE(stored && *stored);
  const Json made = (**stored)["effect"];
  ASSERT_TRUE(made["task"].is_string()) << (*stored)->dump();
  EXPECT_EQ(made["conversation"], target);

  // As an earlier process left it: the task made, the change not yet keeping it.
  Json left = **stored;
  left.erase("effect");
  ASSERT_NO_FATAL_FAILURE(leave_accepted(t.store(), id, left, Json{{"body", "Draft the memo"}}));
  ASSERT_TRUE(host.resume_client_mutations(vok_os::sync::CancelToken::never()));
  auto settled = t.store().records().get("client_mutation", id);
  ASSERT_TRUE(settled && *settled);
  EXPECT_EQ((**settled)["receipt"]["status"], "completed");
  EXPECT_EQ((**settled)["effect"], made);
  auto tasks = vok_orchestrate::record::load_tasks(t.store(), project);
  ASSERT_TRUE(tasks);
  EXPECT_EQ(
      std::ranges::count_if(tasks->records,
                            [](const auto& task) { return task.objective == "Draft the memo"; }),
      1);
}

// An agent record that does not read is passed over with the client's warning, naming the
// project; the project's other agents are still listed.
TEST(HostClientAgents, AnAgentRecordThatDoesNotReadIsSkippedWithAWarning) {
  TeamHost t;
  const std::string project = t.project();
  t.spawn(project, "ann", "Ann");
  ASSERT_TRUE(
      t.store().records().put("orch_agent", project + "/broken", project, Json{{"name", 7}}));
  vok_os::log::Capture logs;
  const auto chats = t.f.served.client->client_view(vok_server::ClientView::chats, "",
                                                    vok_os::sync::CancelToken::never());
  ASSERT_TRUE(chats) << chats.error().chain();
  EXPECT_TRUE(std::ranges::any_of((*chats)["chats"], [&](const Json& c) {
    return c["id"] == "agent:" + project + ":ann";
  })) << chats->dump();
  const auto events = logs.events();
  const auto skipped = std::ranges::find_if(
      events, [](const vok_os::log::Event& e) { return e.message == "skipping an agent record"; });
  ASSERT_NE(skipped, events.end());
  EXPECT_EQ(skipped->level, vok_os::log::Level::warn);
  const auto field = [&](std::string_view name) {
    const auto f =
        std::ranges::find_if(skipped->fields, [&](const auto& kv) { return kv.first == name; });
    return f == skipped->fields.end() ? std::string("(none)") : f->second;
  };
  EXPECT_EQ(field("project"), project);
  EXPECT_NE(field("error"), "(none)");
  EXPECT_FALSE(field("error").empty());
}

}  // namespace
}  // namespace vok_host::testing
