// The push key pair's file: made on first use, owner-only, as one line of unpadded base64url;
// read back the same; refused when it is no key; one key for two makers at once; and a key
// given from elsewhere (an earlier home of it) written in place of a new one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <string>

#include "../src/notify/notifier.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_host::notify {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(PushKey, AMissingFileIsMadeOwnerOnlyAsOneLineAndReadBackTheSame) {
  vok_test::TempDir dir;
  const fs::path file = dir.path() / "store" / "push-key";
  const auto made = keys_in_file(file);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(mode_of(file), 0600U);
  const std::string text = read(file);
  EXPECT_TRUE(std::regex_match(text, std::regex("[A-Za-z0-9_-]+\n"))) << text;
  EXPECT_EQ(text, made->text() + "\n");
  EXPECT_EQ(made->public_key().size(), 87U);
  // Read again (the next start): the same key; no file is left beside it.
  const auto again = keys_in_file(file);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->public_key(), made->public_key());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"push-key"});
  // Blanks around the text are no part of it.
  std::ofstream(file, std::ios::trunc) << "  " << made->text() << "\n\n";
  const auto spaced = keys_in_file(file);
  ASSERT_TRUE(spaced) << spaced.error().message();
  EXPECT_EQ(spaced->public_key(), made->public_key());
}

TEST(PushKey, AFileThatHoldsNoKeyIsRefusedAndLeftAsItIs) {
  vok_test::TempDir dir;
  const fs::path file = dir.path() / "push-key";
  for (const std::string text : {"", "bm90IGEga2V5", "not base64url!", "AAAA=\n"}) {
    std::ofstream(file, std::ios::trunc) << text;
    const auto read_back = keys_in_file(file);
    ASSERT_FALSE(read_back) << text;
    EXPECT_EQ(read_back.error().message(), "the push key in " + file.string() + " is not usable");
    EXPECT_EQ(read(file), text);
  }
}

// Two makers at once: the second finds the file missing, and the first makes it before the
// second's exclusive creation; the second then reads the first's key and uses it.
TEST(PushKey, TwoMakersAtOnceUseTheSameKey) {
  vok_test::TempDir dir;
  const fs::path file = dir.path() / "push-key";
  std::optional<Result<push::Keys>> first;
  const auto second = keys_in_file(file, [&]() -> std::optional<std::string> {
    first = keys_in_file(file);
    return std::nullopt;
  });
  ASSERT_TRUE(first && *first) << (first ? first->error().message() : "not made");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->public_key(), (*first)->public_key());
  EXPECT_EQ(read(file), (*first)->text() + "\n");
  EXPECT_EQ(mode_of(file), 0600U);
}

// A key given from elsewhere is the one written, not a new one; once the file is there, it is
// not asked for.
TEST(PushKey, AnEarlierKeyIsWrittenInPlaceOfANewOne) {
  vok_test::TempDir dir;
  const fs::path file = dir.path() / "push-key";
  const auto earlier = push::Keys::generate();
  ASSERT_TRUE(earlier);
  int asked = 0;
  const auto given = [&]() -> std::optional<std::string> {
    ++asked;
    return earlier->text();
  };
  const auto moved = keys_in_file(file, given);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->public_key(), earlier->public_key());
  EXPECT_EQ(read(file), earlier->text() + "\n");
  EXPECT_EQ(mode_of(file), 0600U);
  ASSERT_TRUE(keys_in_file(file, given));
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace vok_host::notify
