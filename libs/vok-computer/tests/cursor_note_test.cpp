// What the person's window is told about the agent cursor: nothing while it shows; why it is
// off when the session could not be opened (for good); why the last presentation failed, until
// one succeeds.
#include <gtest/gtest.h>

#include "desktop/cursor_session.hpp"

namespace {

using vok_computer::desktop::CursorNote;

TEST(CursorNote, SaysWhyTheCursorIsOffUntilAPresentationSucceeds) {
  CursorNote note;
  EXPECT_EQ(note.text(), std::nullopt);
  note.presented(std::nullopt);
  EXPECT_EQ(note.text(), std::nullopt);
  note.presented("Cursor overlay startup deadline elapsed");
  EXPECT_EQ(note.text(),
            "The agent cursor could not be shown: Cursor overlay startup deadline elapsed");
  note.presented(std::nullopt);
  EXPECT_EQ(note.text(), std::nullopt);

  // A session that could not be opened is the reason for good; presentations change nothing.
  note.presented("No macOS display contains the cursor overlay destination");
  note.session_failed("HOME directory not found");
  EXPECT_EQ(note.text(), "The agent cursor is off: HOME directory not found");
  note.presented(std::nullopt);
  EXPECT_EQ(note.text(), "The agent cursor is off: HOME directory not found");
}

TEST(CursorNote, TheSessionIsNamedAfterTheStoreFolder) {
  using vok_computer::desktop::CursorSession;
  const std::string id = CursorSession::id_for("/home/ada/.vok-desktop");
  EXPECT_TRUE(id.starts_with("vok-computer-"));
  EXPECT_EQ(id.size(), 13u + 16u);
  EXPECT_EQ(CursorSession::id_for("/home/ada/./.vok-desktop"), id);
  EXPECT_NE(CursorSession::id_for("/home/bob/.vok-desktop"), id);
}

}  // namespace
