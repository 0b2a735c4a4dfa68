// StoreError: the fixed display texts, causes and diagnostic forms of every variant.
#include "vok_store/error.hpp"

#include <gtest/gtest.h>

namespace {

using vok_store::SqliteError;
using vok_store::StoreError;
using Kind = vok_os::IoErrorKind;

TEST(StoreError, DisplaysTheFixedTexts) {
  struct Case {
    StoreError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {StoreError(StoreError::ProjectNameConflict{}), "a project with that name already exists"},
      {StoreError::memory("project not found"), "memory: project not found"},
      {StoreError(StoreError::RecordTooLarge{}), "record exceeds its read limit"},
      {StoreError(StoreError::ImmutableConflict{}),
       "immutable record conflicts with existing data"},
      {StoreError(StoreError::RecordEpochExhausted{}), "record mutation clock is exhausted"},
      {StoreError(StoreError::ProjectBusy{}), "project storage is busy; try again"},
      {StoreError(StoreError::ProjectLocationChanged{}),
       "project location changed; reload and try again"},
      {StoreError::io(Kind::other, "store location changed"), "io: store location changed"},
      {StoreError(SqliteError{19, "UNIQUE constraint failed: sessions.id"}),
       "sqlite: UNIQUE constraint failed: sessions.id"},
      {StoreError(vok_core::json::Error::data("missing field `id`")), "json: missing field `id`"},
      {StoreError(vok_core::CoreError::not_found("project x")), "not found: project x"},
      {StoreError(StoreError::Busy{"/home/a/.vok", 4242}),
       "another VOK runtime (pid 4242) is using the store at /home/a/.vok; stop the other "
       "writer before opening it"},
      {StoreError(StoreError::Busy{"/s", std::nullopt}),
       "another VOK runtime is using the store at /s; stop the other writer before opening it"},
      // A folder's name that is not UTF-8 reads with U+FFFD in place of its bad bytes.
      {StoreError(StoreError::Busy{"/s\xff", std::nullopt}),
       "another VOK runtime is using the store at /s\xEF\xBF\xBD; stop the other writer before "
       "opening it"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(StoreError, CausesAreTheWrappedErrorsOnly) {
  EXPECT_EQ(StoreError::io(Kind::other, "x").source(), "x");
  EXPECT_EQ(StoreError(SqliteError{5, "database is locked"}).source(), "database is locked");
  EXPECT_EQ(StoreError(vok_core::json::Error::syntax("trailing characters")).source(),
            "trailing characters");
  EXPECT_EQ(StoreError(vok_core::CoreError(vok_core::json::Error::data("bad"))).source(), "bad");
  EXPECT_EQ(StoreError(vok_core::CoreError::invalid_input("y")).source(), std::nullopt);
  EXPECT_EQ(StoreError(StoreError::ProjectBusy{}).source(), std::nullopt);
  EXPECT_EQ(StoreError::memory("m").source(), std::nullopt);
}

TEST(StoreError, DiagnosticFormNamesTheVariant) {
  EXPECT_EQ(StoreError(StoreError::Busy{"/s", 7}).debug(), "Busy { root: \"/s\", pid: Some(7) }");
  EXPECT_EQ(StoreError(StoreError::Busy{"/s", std::nullopt}).debug(),
            "Busy { root: \"/s\", pid: None }");
  EXPECT_EQ(StoreError::memory("x").debug(), "Memory(\"x\")");
  EXPECT_EQ(StoreError(StoreError::RecordTooLarge{}).debug(), "RecordTooLarge");
}

TEST(StoreError, KeepsTheIoKind) {
  auto e = StoreError::io(Kind::permission_denied, "record belongs to another project");
  ASSERT_NE(e.io_error(), nullptr);
  EXPECT_EQ(e.io_error()->kind(), Kind::permission_denied);
  EXPECT_EQ(e.kind().index(), 7u);
}

}  // namespace
