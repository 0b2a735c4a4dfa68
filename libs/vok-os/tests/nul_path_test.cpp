// Strings holding a NUL byte never reach the system, where they would be cut at the NUL and
// name another file or pass another argument.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <string>

#include "vok_os/dirs.hpp"
#include "vok_os/find.hpp"
#include "vok_os/fs/bounded.hpp"
#include "vok_os/fs/contained.hpp"
#include "vok_os/fs/file.hpp"
#include "vok_os/fs/private_dir.hpp"
#include "vok_os/fs/replace.hpp"
#include "vok_os/process/command.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_os {
namespace {

// The outcome without the value.
template <class T>
IoResult<void> outcome(IoResult<T> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

std::filesystem::path with_nul(const std::filesystem::path& before, std::string_view after) {
  std::string text = before.native();
  text.push_back('\0');
  text.append(after);
  return text;
}

TEST(NulBytes, PathsHoldingOneAreRefusedBeforeTheSystemSeesThem) {
  vok_test::TempDir dir;
  const auto file = dir.write("file", "data");  // what the path would name when cut
  const auto cut = with_nul(file, "more");
  const auto cut_dir = with_nul(dir.path(), "sub");
  struct Case {
    const char* what;
    std::function<IoResult<void>()> call;
  };
  const Case cases[] = {
      {"canonicalize", [&] { return outcome(dirs::canonicalize(cut)); }},
      {"File::open", [&] { return outcome(fs::File::open(cut, O_RDONLY)); }},
      {"open_within root", [&] { return outcome(fs::open_within(cut_dir, cut_dir / "file")); }},
      {"copy_bounded",
       [&]() -> IoResult<void> {
         auto source = VOK_TRY(fs::File::open(file, O_RDONLY));
         return outcome(fs::copy_bounded(std::move(source), with_nul(dir / "copy", "x"), 100));
       }},
      {"private_dir", [&] { return fs::private_dir(cut_dir); }},
      {"create_private_dir", [&] { return fs::create_private_dir(with_nul(dir / "new", "x")); }},
      {"owner_only", [&] { return fs::owner_only(cut); }},
      {"replace source", [&] { return fs::replace(cut, dir / "target"); }},
      {"replace target", [&] { return fs::replace(file, with_nul(dir / "target", "x")); }},
      {"program", [&] { return outcome(process::std_command(with_nul("/bin/sh", "x")).spawn()); }},
      {"current folder",
       [&] { return outcome(process::std_command("/bin/true").current_dir(cut_dir).spawn()); }},
  };
  for (const auto& c : cases) {
    const auto r = c.call();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), IoErrorKind::invalid_input) << c.what;
    EXPECT_EQ(r.error().message(), "path contained an unexpected NUL byte") << c.what;
  }
  // Nothing was made or changed under the cut names.
  EXPECT_FALSE(std::filesystem::exists(dir / "copy"));
  EXPECT_FALSE(std::filesystem::exists(dir / "new"));
  EXPECT_FALSE(std::filesystem::exists(dir / "target"));
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(NulBytes, ArgumentsAndEnvironmentHoldingOneAreRefused) {
  const auto spawned = [](process::Command c) { return outcome(c.spawn()); };
  const std::string nul("a\0b", 3);
  struct Case {
    IoResult<void> result;
    const char* message;
  };
  const Case cases[] = {
      {spawned(process::std_command("/bin/true").arg(nul)),
       "argument contained an unexpected NUL byte"},
      {spawned(process::std_command("/bin/true").env("KEY", nul)),
       "environment variable contained an unexpected NUL byte"},
      {spawned(process::std_command("/bin/true").env(nul, "v")),
       "environment variable contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.message;
    EXPECT_EQ(c.result.error().kind(), IoErrorKind::invalid_input);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
}

TEST(NulBytes, LookupsFindNothingForNamesHoldingOne) {
  vok_test::TempDir dir;
  const auto tool = dir.write("tool", "#!/bin/sh\n", 0755);
  ASSERT_TRUE(find::program(tool));
  EXPECT_FALSE(find::program(with_nul(tool, "x")));
  EXPECT_FALSE(find::program_in(std::string("tool\0x", 6), {dir.path()}));
  EXPECT_TRUE(find::program_in("tool", {dir.path()}));
  EXPECT_FALSE(find::detail::is_executable(with_nul(tool, "")));
}

}  // namespace
}  // namespace vok_os
