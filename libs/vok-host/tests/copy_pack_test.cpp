// The project copy's pack stream: a plan packed here and taken there (files, links, modes,
// deletions, the first copy's `.git` tree in order), what is left alone, the keeper asked
// before a file's version is lost, and a hostile stream (names leaving the folder, links out,
// hard links, devices, names that are not text, a wrong head) refused entry by entry, and a
// stream staged first and landed after, again after a stop.
#include "vok_host/copy/pack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vok_test/temp_dir.hpp"

namespace vok_host::copy {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, std::string_view text, unsigned mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// What a keeper was asked, and whether it refuses.
struct Keeping {
  std::vector<std::string> asked;
  bool refuse = false;
  Keeper keeper() {
    return [this](const std::string& path) -> Status {
      asked.push_back(path);
      if (refuse) return fail("the store is full");
      return {};
    };
  }
};

// The temporary files a take left behind in `folder`.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().filename().string().starts_with(".vok-copy-")) out.push_back(e.path().string());
  return out;
}

// A TAR stream written by hand, for what this program's writer never makes: each entry a
// ustar header (name, mode, size, type, link name, checksum) and its data in 512-byte blocks.
class RawTar {
 public:
  RawTar& entry(std::string_view name, char type, std::string_view data = {},
                std::string_view link = {}, unsigned mode = 0644) {
    return entry_with(name, type, data, link, fmt::format("{:07o}", mode));
  }
  // An entry whose mode field holds `mode_field` as it is (at most 8 bytes, NULs after it).
  RawTar& entry_with(std::string_view name, char type, std::string_view data, std::string_view link,
                     std::string_view mode_field) {
    std::string h(512, '\0');
    name.copy(h.data(), std::min<std::size_t>(name.size(), 100));
    mode_field.copy(h.data() + 100, std::min<std::size_t>(mode_field.size(), 8));
    std::snprintf(h.data() + 108, 8, "%07o", 0);
    std::snprintf(h.data() + 116, 8, "%07o", 0);
    std::snprintf(h.data() + 124, 12, "%011zo", data.size());
    std::snprintf(h.data() + 136, 12, "%011o", 0);
    std::memset(h.data() + 148, ' ', 8);
    h[156] = type;
    link.copy(h.data() + 157, std::min<std::size_t>(link.size(), 100));
    std::memcpy(h.data() + 257,
                "ustar\0"
                "00",
                8);
    unsigned sum = 0;
    for (const char c : h) sum += static_cast<unsigned char>(c);
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    h[155] = ' ';
    bytes_ += h;
    bytes_ += data;
    bytes_.append((512 - data.size() % 512) % 512, '\0');
    return *this;
  }
  RawTar& head(std::string_view json) { return entry(kHeadName, '0', json); }
  fs::path save(const fs::path& p) {
    std::ofstream(p, std::ios::binary) << bytes_ << std::string(1024, '\0');
    return p;
  }

 private:
  std::string bytes_;
};

TEST(CopyPack, APlanPackedHereIsTakenThere) {
  vok_test::TempDir dir;
  const fs::path here = dir / "here";
  write(here / "a.txt", "alpha");
  write(here / "bin/tool.sh", "#!/bin/sh\n", 0755);
  write(here / "docs/long" / std::string(120, 'n') / "deep.md", "deep");
  fs::create_symlink("a.txt", here / "link");
  const std::string binary(
      "\x00\x01\xff\xfe"
      "bytes",
      9);
  write(here / "blob.bin", binary);
  const std::vector<std::string> plan{
      "a.txt", "bin/tool.sh", "docs/long/" + std::string(120, 'n') + "/deep.md",
      "link",  "blob.bin",    "gone.txt"};
  ASSERT_TRUE(pack(here, plan, {"old.txt"}, false, dir / "copy.tar"));

  const fs::path there = dir / "there";
  write(there / "old.txt", "to delete");
  Keeping keeping;
  auto applied = take(there, dir / "copy.tar", false, keeping.keeper());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->written, (std::vector<std::string>(plan.begin(), plan.end() - 1)));
  EXPECT_EQ(applied->deleted, std::vector<std::string>{"old.txt"});
  EXPECT_TRUE(applied->refused.empty());
  EXPECT_EQ(read(there / "a.txt"), "alpha");
  EXPECT_EQ(read(there / "blob.bin"), binary);
  EXPECT_EQ(mode_of(there / "bin/tool.sh"), 0755U);
  EXPECT_EQ(read(there / ("docs/long/" + std::string(120, 'n') + "/deep.md")), "deep");
  EXPECT_EQ(fs::read_symlink(there / "link"), "a.txt");
  EXPECT_FALSE(fs::exists(there / "old.txt"));
  EXPECT_EQ(keeping.asked, std::vector<std::string>{"old.txt"});  // its version kept first
  EXPECT_TRUE(leftovers(there).empty());

  // Taken again: nothing changes and nothing is asked; a mode alone changes the mode.
  ::chmod((there / "a.txt").c_str(), 0600);
  keeping.asked.clear();
  auto again = take(there, dir / "copy.tar", false, keeping.keeper());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->written, (std::vector<std::string>{"a.txt", "link"}));  // a link always
  EXPECT_TRUE(keeping.asked.empty());
  EXPECT_EQ(mode_of(there / "a.txt"), 0644U);
}

// A stream staged leaves the folder as it was; its landing, cut short after any of its moves
// and made again, gives the new version whole with the same answer, from a staging folder on
// this file system or on another one (/dev/shm, when this computer has it).
TEST(CopyPack, AStagedStreamChangesNothingUntilItLandsAndALandingCutShortFinishes) {
  vok_test::TempDir dir;
  const fs::path elsewhere = vok_test::other_file_system(dir).value_or(dir / "elsewhere");
  const fs::path from = dir / "from";
  std::vector<std::string> plan;
  for (int i = 0; i < 6; ++i) {
    write(from / ("d/f" + std::to_string(i)), "new " + std::to_string(i), i == 0 ? 0755 : 0644);
    plan.push_back("d/f" + std::to_string(i));
  }
  fs::create_symlink("f0", from / "d/link");
  plan.push_back("d/link");
  write(from / "same", "same", 0600);
  plan.push_back("same");
  ASSERT_TRUE(pack(from, plan, {"gone.txt"}, false, dir / "s.tar"));
  const auto old_version = [&](const fs::path& there) {
    for (int i = 0; i < 6; ++i) write(there / ("d/f" + std::to_string(i)), "old");
    write(there / "same", "same", 0644);
    write(there / "gone.txt", "old");
  };
  for (const fs::path& staging : {dir / "staged", elsewhere / "staged"}) {
    SCOPED_TRACE(staging.string());
    for (std::size_t cut = 0; cut <= 9; ++cut) {
      SCOPED_TRACE(cut);
      const fs::path there = dir / "there";
      fs::remove_all(there);
      fs::remove_all(staging);
      old_version(there);
      Keeping keeping;
      auto staged = stage(there, dir / "s.tar", false, keeping.keeper(), staging);
      ASSERT_TRUE(staged) << staged.error().message();
      // Nothing here changed yet; the versions it will replace were kept.
      EXPECT_EQ(read(there / "d/f1"), "old");
      EXPECT_EQ(read(there / "gone.txt"), "old");
      EXPECT_FALSE(fs::exists(there / "d/link"));
      EXPECT_EQ(mode_of(there / "same"), 0644U);
      EXPECT_EQ(keeping.asked, (std::vector<std::string>{"d/f0", "d/f1", "d/f2", "d/f3", "d/f4",
                                                         "d/f5", "gone.txt"}));
      ASSERT_EQ(staged->moves.size(), 9U);  // six files, the link, a mode, a deletion
      // Stopped after `cut` moves, then landed again from the start.
      Staged cut_short = *staged;
      cut_short.moves.resize(cut);
      (void)land(there, staging, cut_short, false);
      const Applied applied = land(there, staging, *staged, false);
      EXPECT_EQ(applied, staged->applied);
      EXPECT_TRUE(applied.refused.empty());
      for (int i = 0; i < 6; ++i)
        EXPECT_EQ(read(there / ("d/f" + std::to_string(i))), "new " + std::to_string(i));
      EXPECT_EQ(mode_of(there / "d/f0"), 0755U);
      EXPECT_EQ(fs::read_symlink(there / "d/link"), "f0");
      EXPECT_EQ(mode_of(there / "same"), 0600U);
      EXPECT_FALSE(fs::exists(there / "gone.txt"));
      EXPECT_TRUE(leftovers(there).empty());
    }
  }
  fs::remove_all(elsewhere);
}

TEST(CopyPack, AnEmptyPlanIsTheHeadAlone) {
  vok_test::TempDir dir;
  ASSERT_TRUE(pack(dir / "none", {}, {}, false, dir / "empty.tar"));
  // The head's block, its data's block and the two zero blocks.
  EXPECT_EQ(fs::file_size(dir / "empty.tar"), 4U * 512U);
  // Made as any file is, the mask deciding its mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(dir / "empty.tar"), 0666U & ~mask);
  auto applied = take(dir / "there", dir / "empty.tar", false, Keeping{}.keeper());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, Applied{});
}

TEST(CopyPack, PlansThatCannotCrossFailThePack) {
  vok_test::TempDir dir;
  const fs::path here = dir / "here";
  write(here / "x", "x");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {".git/HEAD", "`.git/HEAD`: `.git` goes only with the first send"},
      {"src/.git/config", "`src/.git/config`: `.git` goes only with the first send"},
  };
  for (const Case& c : cases) {
    auto packed = pack(here, {c.path}, {}, true, dir / "p.tar");
    ASSERT_FALSE(packed) << c.path;
    EXPECT_EQ(packed.error().message(), c.error);
  }
  EXPECT_FALSE(pack(here, {"../x"}, {}, false, dir / "p.tar"));
  EXPECT_FALSE(pack(here, {"/etc/passwd"}, {}, false, dir / "p.tar"));
  // A path under a linked folder is left out, not followed.
  write(dir / "outside/secret", "s");
  fs::create_symlink(dir / "outside", here / "linked");
  ASSERT_TRUE(pack(here, {"linked/secret", "x"}, {}, false, dir / "p.tar"));
  auto applied = take(dir / "there", dir / "p.tar", false, Keeping{}.keeper());
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->written, std::vector<std::string>{"x"});
}

TEST(CopyPack, TheFirstCopyCarriesTheGitTreeInNameOrder) {
  vok_test::TempDir dir;
  const fs::path here = dir / "here";
  write(here / "a", "a");
  write(here / ".git/config", "[core]");
  write(here / ".git/HEAD", "ref: refs/heads/main");
  write(here / ".git/refs/heads/main", "0123");
  ASSERT_TRUE(pack(here, {"a"}, {}, true, dir / "first.tar"));
  auto applied = take(dir / "there", dir / "first.tar", true, Keeping{}.keeper());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->written,
            (std::vector<std::string>{"a", ".git/HEAD", ".git/config", ".git/refs/heads/main"}));
  EXPECT_EQ(read(dir / "there/.git/HEAD"), "ref: refs/heads/main");
  // Taken as a later copy, the `.git` entries are refused and nothing is written there.
  auto later = take(dir / "later", dir / "first.tar", false, Keeping{}.keeper());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->written, std::vector<std::string>{"a"});
  EXPECT_EQ(later->refused.size(), 6U);  // .git, HEAD, config, refs, refs/heads, main
  EXPECT_FALSE(fs::exists(dir / "later/.git"));
}

TEST(CopyPack, AChangedFileAsksTheKeeperFirstAndStaysWhenItRefuses) {
  vok_test::TempDir dir;
  write(dir / "here/notes.txt", "new words");
  ASSERT_TRUE(pack(dir / "here", {"notes.txt"}, {}, false, dir / "c.tar"));
  write(dir / "there/notes.txt", "old words");
  Keeping refusing{.asked = {}, .refuse = true};
  auto applied = take(dir / "there", dir / "c.tar", false, refusing.keeper());
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->written.empty());
  ASSERT_EQ(applied->refused.size(), 1U);
  EXPECT_EQ(applied->refused[0],
            (std::pair<std::string, std::string>{
                "notes.txt", "its version here could not be kept: the store is full"}));
  EXPECT_EQ(read(dir / "there/notes.txt"), "old words");
  EXPECT_TRUE(leftovers(dir / "there").empty());
  Keeping keeping;
  ASSERT_TRUE(take(dir / "there", dir / "c.tar", false, keeping.keeper()));
  EXPECT_EQ(keeping.asked, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(read(dir / "there/notes.txt"), "new words");
}

TEST(CopyPack, AHostileStreamIsRefusedEntryByEntry) {
  vok_test::TempDir dir;
  const fs::path there = dir / "there";
  write(dir / "outside/keep.txt", "outside");
  write(there / "real.txt", "real");
  fs::create_symlink(dir / "outside", there / "out");
  fs::create_directories(there / "folder");
  const std::string bad_name("bad\xff.txt");
  RawTar raw;
  raw.head(R"({"deleted":["../outside/keep.txt","folder"],"version":1,"extra":true})")
      .entry("../escape.txt", '0', "x")
      .entry("/abs.txt", '0', "x")
      .entry("out/keep.txt", '0', "through a link")
      .entry("hard", '1', "", "real.txt")
      .entry("dev", '3')
      .entry("fifo", '6')
      .entry("up", '2', "", "../../outside")
      .entry("abs-link", '2', "", "/etc/passwd")
      .entry(bad_name, '0', "x")
      .entry("folder", '0', "x")
      .entry("real.txt", '5')
      .entry("ok.txt", '0', "fine")
      .entry("docs/", '5');
  raw.save(dir / "hostile.tar");
  auto applied = take(there, dir / "hostile.tar", false, Keeping{}.keeper());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->written, std::vector<std::string>{"ok.txt"});
  std::vector<std::string> refused_names;
  for (const auto& [name, why] : applied->refused) refused_names.push_back(name);
  EXPECT_EQ(refused_names,
            (std::vector<std::string>{"../escape.txt", "/abs.txt", "out/keep.txt", "hard", "dev",
                                      "fifo", "up", "abs-link", "bad\ufffd.txt", "folder",
                                      "real.txt", "../outside/keep.txt", "folder"}));
  const auto why = [&](std::size_t i) { return applied->refused[i].second; };
  EXPECT_EQ(why(3), "hard links are not taken");
  EXPECT_EQ(why(4), "devices are not taken");
  EXPECT_EQ(why(5), "pipes are not taken");
  EXPECT_EQ(why(6), "the link points outside the project");
  EXPECT_EQ(why(7), "the link points outside the project");
  EXPECT_EQ(why(8), "the name is not text");
  EXPECT_EQ(why(9), "it is a folder here");
  EXPECT_EQ(why(10), "it is a file here, not a folder");
  EXPECT_EQ(read(dir / "outside/keep.txt"), "outside");
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));
  EXPECT_FALSE(fs::exists("/abs.txt"));
  EXPECT_EQ(read(there / "real.txt"), "real");
  EXPECT_TRUE(fs::is_directory(there / "docs"));
  EXPECT_TRUE(leftovers(there).empty());
}

// A mode field that holds no number gives the file 0644; a real 0 stays 0, and the entries
// after a long name or a file of several blocks keep their own modes.
TEST(CopyPack, AFileWhoseModeFieldHoldsNoNumberLandsAs0644) {
  vok_test::TempDir dir;
  const std::string long_name = std::string(150, 'n') + ".txt";
  struct Case {
    std::string name;
    std::string field;
    unsigned mode;
  };
  const std::vector<Case> cases = {
      {"letters.txt", "zzzzzzz", 0644}, {"empty.txt", "", 0644},    {"blanks.txt", "       ", 0644},
      {"half.txt", "64x", 0644},        {"zero.txt", "0000000", 0}, {"own.txt", "0000640", 0640},
      {"spaced.txt", " 600 ", 0600},    {long_name, "????", 0644},  {"after.txt", "0000604", 0604},
  };
  RawTar raw;
  raw.head(R"({"deleted":[],"version":1})").entry("big.txt", '0', std::string(1500, 'b'), {}, 0755);
  for (const Case& c : cases) {
    if (c.name.size() > 100) raw.entry("././@LongLink", 'L', c.name + std::string(1, '\0'));
    raw.entry_with(c.name, '0', "text of " + c.name, {}, c.field);
  }
  raw.save(dir / "modes.tar");
  auto applied = take(dir / "there", dir / "modes.tar", false, Keeping{}.keeper());
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(applied->refused.empty());
  EXPECT_EQ(mode_of(dir / "there/big.txt"), 0755U);
  EXPECT_EQ(read(dir / "there/big.txt"), std::string(1500, 'b'));
  for (const Case& c : cases) {
    EXPECT_EQ(mode_of(dir / "there" / c.name), c.mode) << c.name;
    EXPECT_EQ(read(dir / "there" / c.name), "text of " + c.name) << c.name;
  }
}

TEST(CopyPack, AStreamThatIsNoCopyFailsWhole) {
  vok_test::TempDir dir;
  struct Case {
    std::string name;
    RawTar tar;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", RawTar{}, "the copy is empty"});
  {
    RawTar t;
    t.entry("a.txt", '0', "x");
    cases.push_back(
        {"no head", t, "this is not a project copy: it does not start with `.vok-copy.json`"});
  }
  {
    RawTar t;
    t.entry(kHeadName, '5');
    cases.push_back(
        {"head folder", t, "this is not a project copy: it does not start with `.vok-copy.json`"});
  }
  {
    RawTar t;
    t.head(R"({"version":2})");
    cases.push_back({"version 2", t, "this copy is version 2; this VOK reads version 1"});
  }
  {
    RawTar t;
    t.head("{}");
    cases.push_back({"version 0", t, "this copy is version 0; this VOK reads version 1"});
  }
  {
    RawTar t;
    t.head(R"({"version":1,"version":1})");
    cases.push_back({"repeated key", t, "duplicate field `version`"});
  }
  {
    RawTar t;
    t.head(R"({"deleted":[],"version":1,"deleted":["a"]})");
    cases.push_back({"repeated list", t, "duplicate field `deleted`"});
  }
  {
    RawTar t;
    t.head(R"({"version":1,"x":0,"x":0})");
    cases.push_back({"repeated other key", t, "duplicate field `x`"});
  }
  for (auto& c : cases) {
    const fs::path file = c.tar.save(dir / (c.name + ".tar"));
    auto head = read_head(file);
    ASSERT_FALSE(head) << c.name;
    EXPECT_NE(head.error().message().find(c.error), std::string::npos)
        << c.name << ": " << head.error().message();
    auto applied = take(dir / "there", file, false, Keeping{}.keeper());
    ASSERT_FALSE(applied) << c.name;
    EXPECT_NE(applied.error().message().find(c.error), std::string::npos)
        << c.name << ": " << applied.error().message();
  }
  // Another key given once is skipped.
  RawTar once;
  once.head(R"({"x":0,"version":1})");
  auto head = read_head(once.save(dir / "other key.tar"));
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->version, 1U);
}

}  // namespace
}  // namespace vok_host::copy
