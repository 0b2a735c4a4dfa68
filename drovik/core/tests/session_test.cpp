// Sessions: identifiers, folders, manifests and the error conversion of the trace pipeline.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "drovik_core/session/ref_store.hpp"
#include "drovik_core/session/session.hpp"
#include "vok_os/log.hpp"
#include "vok_test/env_guard.hpp"
#include "vok_test/temp_dir.hpp"

namespace session_test {

using namespace drovik_core;
using namespace drovik_core::session;

// The accepted ids sit on the edges of the rule: length 1, length 64, and one id for each
// permitted punctuation mark. The refused ones cover the empty id, length 65, a space, a dot, a
// slash and a letter outside ASCII. A session id also becomes a folder name, so a dot or slash
// must never get through.
TEST(SessionIds, OneRuleForSessionsAndAgents) {
  for (const std::string& id :
       {std::string("a"), std::string("run_1"), std::string("agent-a"), std::string(64, 'x')})
    EXPECT_TRUE(validate_session_id(id)) << id;
  for (const std::string& id : {std::string(""), std::string(65, 'x'), std::string("a b"),
                                std::string("a.b"), std::string("a/b"), std::string("caf\u00e9")}) {
    const auto r = validate_session_id(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(),
              "Session id must be 1-64 chars using letters, numbers, '-' or '_'");
    // A refused id stops the work before anything reaches the desktop, so the error must say that
    // nothing was delivered.
    EXPECT_EQ(r.error().delivery(), DeliveryDisposition::not_delivered);
    EXPECT_EQ(r.error().retry(), RetryDisposition::unsafe);
  }
  // Agent ids follow the same length and character rule; the message differs just in its first
  // word.
  EXPECT_EQ(validate_agent_id(std::string(65, 'a')).error().message(),
            "Agent id must be 1-64 chars using letters, numbers, '-' or '_'");
}

// Points the state root at a fresh temporary folder for one test. The folder is declared before
// the guard because members are built in order, and the constructor body needs both of them.
struct Home {
  vok_test::TempDir dir;
  vok_test::EnvGuard env{"DROVIK_HOME"};
  Home() { env.set("DROVIK_HOME", dir.path().string()); }
  std::filesystem::path session(const std::string& id) { return dir / "sessions" / id; }
  // Writes session.json for a session, creating its folder first. The folder gets 0700 explicitly
  // because create_directories leaves the mode to the umask. Tests pass a wider file mode to make
  // the manifest unreadable.
  void manifest(const std::string& id, const std::string& text, mode_t mode = 0600) {
    std::filesystem::create_directories(session(id));
    ::chmod(session(id).c_str(), 0700);
    dir.write("sessions/" + id + "/session.json", text, mode);
  }
};

TEST(RefStore, FolderPerSession) {
  Home home;
  EXPECT_EQ(RefStore::for_session(std::string_view("run_1"))->dir, home.session("run_1"));
  // Leaving out the session id is not an error: it yields a store marked as unscoped.
  EXPECT_TRUE(RefStore::for_session(std::nullopt)->unscoped);
  EXPECT_EQ(RefStore::for_session(std::string_view(std::string(65, 'x'))).error().display(),
            "Session id must be 1-64 chars using letters, numbers, '-' or '_'");
}

TEST(Manifest, DefaultsAndEnd) {
  Home home;
  home.manifest("s1", R"({"id":"s1","created_at":1})");
  // There are two layers to unwrap: the outer result fails for a bad id, and the inner optional is
  // empty when no usable manifest exists. The manifest is copied out because the temporary ends
  // with this statement.
  const auto m = **read_manifest("s1");
  EXPECT_EQ(m.id, "s1");
  EXPECT_FALSE(m.name);
  EXPECT_FALSE(m.ended());
  EXPECT_EQ(m.trace, SessionTraceMode::off);
  EXPECT_EQ(m.artifacts, ArtifactsMode::events);
  EXPECT_FALSE(m.cursor_overlay.enabled);
  EXPECT_EQ(m.cursor_overlay.max_words, 6u);
  // An explicit null for ended_at means the same as leaving it out, and the unknown key with its
  // nested value is passed over.
  home.manifest("s2", R"({"id":"s2","created_at":1,"ended_at":null,"extra":{"a":[1]}})");
  EXPECT_FALSE((*read_manifest("s2"))->ended());
  // An enum value may also be written as an object with one key and a null payload, so
  // {"full":null} reads like "full".
  home.manifest("s3", R"({"id":"s3","created_at":1,"ended_at":5,"artifacts":{"full":null}})");
  EXPECT_TRUE((*read_manifest("s3"))->ended());
  EXPECT_EQ((*read_manifest("s3"))->artifacts, ArtifactsMode::full);
  // A manifest may also be an array with its fields in order: the id, a null in second place, then
  // created_at, here 7. The later fields can be left off.
  home.manifest("s4", R"(["s4",null,7])");
  EXPECT_EQ((*read_manifest("s4"))->created_at, 7u);
}

TEST(Manifest, UnusableFilesReadAsAbsentWithOneWarning) {
  Home home;
  struct Case {
    const char* id;
    std::string text;
    mode_t mode;
  };
  // Each row is unusable in its own way: an enum value in the wrong case, a negative time, a
  // repeated key, 65,537 blanks, and a file that others can read.
  const Case cases[] = {
      {"upper", R"({"id":"upper","created_at":1,"trace":"ON"})", 0600},
      {"negative", R"({"id":"negative","created_at":-1})", 0600},
      {"twice", R"({"id":"twice","id":"again","created_at":1})", 0600},
      {"big", std::string(65'537, ' '), 0600},
      {"shared", R"({"id":"shared","created_at":1})", 0644},
  };
  for (const Case& c : cases) {
    home.manifest(c.id, c.text, c.mode);
    // A new capture for each row keeps the event count below tied to a single read.
    vok_os::log::Capture capture;
    const auto m = read_manifest(c.id);
    // An unusable manifest is not an error for the caller: the outer result succeeds and the
    // optional inside it is empty. The trouble shows up in the log alone.
    ASSERT_TRUE(m) << c.id;
    EXPECT_FALSE(*m) << c.id;
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u) << c.id;
    EXPECT_EQ(events[0].target, "drovik_core::session");
    EXPECT_TRUE(events[0].message.starts_with("ignoring unreadable session manifest "))
        << events[0].message;
  }
  vok_os::log::Capture capture;
  // A manifest that does not exist gives the same empty answer but no warning, which is how the
  // log tells absent from unreadable.
  EXPECT_FALSE(*read_manifest("missing"));
  EXPECT_TRUE(capture.events().empty());
  // An invalid id fails in the outer result instead, before the question of a manifest arises.
  EXPECT_FALSE(read_manifest("bad id"));
}

// Any key given twice makes the manifest unreadable, one the manifest does not know included;
// a key it does not know, given once, is passed over.
TEST(Manifest, AKeyGivenTwiceMakesItUnreadable) {
  Home home;
  struct Case {
    const char* id;
    std::string text;
    std::string error;  // empty: read
  };
  // In the last row "note" appears once at the top level and twice inside "other". The repeats
  // inside a skipped value do not count, so that manifest is read.
  const Case cases[] = {
      {"listed", R"({"id":"listed","created_at":1,"created_at":2})",
       "duplicate field `created_at`"},
      {"unlisted", R"({"id":"unlisted","note":1,"created_at":1,"note":2})",
       "duplicate field `note`"},
      {"once", R"({"id":"once","note":1,"other":{"note":1,"note":2},"created_at":1})", ""},
  };
  for (const Case& c : cases) {
    home.manifest(c.id, c.text);
    vok_os::log::Capture capture;
    const auto m = read_manifest(c.id);
    ASSERT_TRUE(m) << c.id;
    const auto events = capture.events();
    if (c.error.empty()) {
      ASSERT_TRUE(*m) << c.id;
      EXPECT_EQ((*m)->id, c.id);
      EXPECT_TRUE(events.empty()) << c.id;
      continue;
    }
    EXPECT_FALSE(*m) << c.id;
    ASSERT_EQ(events.size(), 1u) << c.id;
    // The warning also carries its fixed prefix, so the duplicate-key text is searched for within
    // the message.
    EXPECT_NE(events[0].message.find(c.error), std::string::npos) << events[0].message;
  }
}

TEST(TraceErrorWithDisposition, KeepsAdapterErrorsAndWrapsTheRest) {
  const AdapterError stale =
      drovik_core::errors::stale_ref_because("gone").with_details({{"k", 1}});
  // An adapter error keeps its code and suggestion; the delivery state is replaced by the one the
  // caller passes in.
  const AdapterError kept =
      trace_error_with_disposition(AppError(stale), DeliveryDisposition::delivered_unverified);
  EXPECT_EQ(kept.code(), ErrorCode::stale_ref);
  EXPECT_EQ(kept.suggestion(), stale.suggestion());
  EXPECT_EQ(kept.delivery(), DeliveryDisposition::delivered_unverified);
  // An error of another kind has no adapter code, so it becomes an internal error with its own
  // text behind "IO error: ", and a retry is marked unsafe.
  const AdapterError io = trace_error_with_disposition(
      AppError(vok_os::IoError(vok_os::IoErrorKind::other, "disk full")),
      DeliveryDisposition::delivered_unverified);
  EXPECT_EQ(io.code(), ErrorCode::internal);
  EXPECT_EQ(io.message(), "IO error: disk full");
  EXPECT_EQ(io.retry(), RetryDisposition::unsafe);
}

}  // namespace session_test
