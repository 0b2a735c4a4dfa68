/*
 * Runs the slot, marker and cache code against real folders, links and locks in temporary
 * directories. A test lays out what an earlier render may have left behind, asks for a slot or a
 * cleared folder, and checks the error text and what is still on disk. An identity has two halves,
 * computer and boot session, and the constants below differ from the current one in one half at a
 * time. The replaced `fstatat` passes lookups on unless a test names one to fail; that name is
 * global, so it must be reset before the next lookup that should work.
 */
#include "vok_design_render/slots/slot.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "vok_test/temp_dir.hpp"

// The name whose lookups without following links fail with EIO, as on a failing disk; null:
// none. The slot code is linked into this program, so its lookups come here first.
namespace {
const char* refused_lookup = nullptr;
}  // namespace

extern "C" int fstatat(int dir, const char* __restrict name, struct stat* __restrict st,
                       int flags) noexcept {
  if (refused_lookup != nullptr && (flags & AT_SYMLINK_NOFOLLOW) != 0 &&
      std::strcmp(name, refused_lookup) == 0) {
    errno = EIO;
    return -1;
  }
  using Lookup = int (*)(int, const char*, struct stat*, int);
  // Looked up once and kept. RTLD_NEXT finds the definition behind this one, the C library's;
  // calling `fstatat` by name would come back here without end.
  static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "fstatat"));
  return next != nullptr ? next(dir, name, st, flags) : (errno = ENOSYS, -1);
}

namespace vok_design_render {
namespace {

namespace fs = std::filesystem;

// Mixed case on purpose: the expected identity is in capitals throughout, with dashes put in after
// 8, 12, 16 and 20 digits.
constexpr const char* kHost = "0123456789abcdef0123456789ABCDEF";
const std::string kHostUuid = "01234567-89AB-CDEF-0123-456789ABCDEF";
const std::string kBoot = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
// 36 characters, a colon and 36 more: 73 in all, the length the marker tests cut down or extend by
// one.
const std::string kIdentity = kHostUuid + ":" + "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
const std::string kEarlier = kHostUuid + ":" + "11111111-2222-3333-4444-555555555555";
// Differs in the first eight digits of the computer half; its session half equals the current one.
const std::string kForeign = std::string("99999999-89AB-CDEF-0123-456789ABCDEF") + ":" +
                             "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

// A private storage folder with identity files of known content. `dir` has to be declared first:
// `root` is built from it, and members are initialised in the order of declaration.
struct Root {
  vok_test::TempDir dir;
  fs::path root = dir / "renderer";
  IdentitySources sources;
  Root() {
    mkdir(root.c_str(), 0700);
    sources.machine_id = dir.write("machine-id", std::string(kHost) + "\n");
    sources.boot_id = dir.write("boot_id", kBoot + "\n");
  }
  Fd open_root() const { return Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
  fs::path slots() const { return root / "design-render-slots"; }
  void marker(int n, const std::string& text) const {
    // The result is ignored because the folder may already be there.
    mkdir(slots().c_str(), 0700);
    auto path = slots() / ("slot-" + std::to_string(n) + ".uncertain");
    std::ofstream(path) << text;
    // Sets the mode exactly, whatever the umask made of it when the file was created.
    chmod(path.c_str(), 0600);
  }
  Result<RenderSlot> acquire() const {
    // This descriptor ends with the function, so the slot handed back has to work without it.
    Fd fd = open_root();
    return RenderSlot::acquire(fd.get(), root, kIdentity);
  }
};

// Holds slot N's lock from another open file description, as another process would.
Fd hold_lock(const Root& r, int n) {
  // A `flock` lock belongs to the open file description, so a second open conflicts with it even
  // inside one process. The caller has to keep the returned descriptor for as long as the slot
  // should count as taken.
  mkdir(r.slots().c_str(), 0700);
  auto path = r.slots() / ("slot-" + std::to_string(n) + ".lock");
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // LOCK_NB makes a lock that is already held fail here instead of blocking the test.
  EXPECT_EQ(flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  return fd;
}

TEST(BootIdentity, ReadsMachineAndBootIds) {
  Root r;
  auto id = boot_identity(r.sources);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, kIdentity);
  // What is read as the identity must also pass as a marker, since the same text is written into
  // one.
  EXPECT_TRUE(marker_text(*id));

  struct Case {
    std::string machine, boot, error;
  };
  // In order: 31 digits instead of 32, a `g` that is no hex digit, an underscore in place of a
  // dash, and a boot id far too long.
  const std::vector<Case> cases = {
      {"0123456789abcdef0123456789abcde\n", kBoot, "Invalid renderer host identity"},
      {"0123456789abcdef0123456789abcdeg\n", kBoot, "Invalid renderer host identity"},
      {std::string(kHost), "aaaaaaaa_bbbb-cccc-dddd-eeeeeeeeeeee",
       "Invalid renderer host identity"},
      {std::string(kHost), std::string(200, 'a'), "Invalid renderer host identity"},
  };
  for (const Case& c : cases) {
    IdentitySources s;
    s.machine_id = r.dir.write("m", c.machine);
    s.boot_id = r.dir.write("b", c.boot);
    auto got = boot_identity(s);
    ASSERT_FALSE(got) << c.machine << " " << c.boot;
    EXPECT_EQ(got.error().message(), c.error);
  }
  IdentitySources missing;
  missing.machine_id = r.dir / "none";
  auto got = boot_identity(missing);
  ASSERT_FALSE(got);
  // Compares the beginning alone; the rest is the system's own text for the failed read.
  EXPECT_EQ(got.error().message().rfind("Cannot identify renderer host: ", 0), 0u);
}

TEST(Marker, Form) {
  EXPECT_TRUE(marker_text(kIdentity));
  std::string lower = kIdentity;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_TRUE(marker_text(lower));
  EXPECT_FALSE(marker_text(kIdentity.substr(0, 72)));
  EXPECT_FALSE(marker_text(kIdentity + "0"));
  std::string colon = kIdentity;
  // Index 36 is the place of the colon, right behind the first 36 characters. With a dash there,
  // the length is still 73 and every other character is allowed.
  colon[36] = '-';
  EXPECT_FALSE(marker_text(colon));
  std::string letter = kIdentity;
  letter[0] = 'G';
  EXPECT_FALSE(marker_text(letter));
}

TEST(RenderSlot, AcquiresAndCleansUp) {
  Root r;
  {
    // The slots live until the closing brace: the checks inside see them held, the checks behind
    // it see what their destructors left.
    auto slot = r.acquire();
    ASSERT_TRUE(slot) << slot.error().message();
    EXPECT_EQ(slot->number(), 0);
    EXPECT_TRUE(fs::is_directory(slot->slot_path()));
    EXPECT_TRUE(fs::is_directory(slot->cache_path()));
    EXPECT_EQ(vok_test::read_file(slot->cache_path() / ".vok-cache-boot"), kIdentity);
    // The second render takes slot 1 meanwhile.
    auto second = r.acquire();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->number(), 1);
    // Two slots are all there are, and both are locked, so a third request is refused rather than
    // given a slot 2.
    auto third = r.acquire();
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message(), "PNG renderer is busy");
    ASSERT_TRUE(slot->mark_active(r.sources));
    EXPECT_TRUE(fs::exists(r.slots() / "slot-0.uncertain"));
  }
  // The working folder and the marker go with the slot, while the cache stays for the next render.
  EXPECT_FALSE(fs::exists(r.slots() / "slot-0"));
  EXPECT_FALSE(fs::exists(r.slots() / "slot-0.uncertain"));
  EXPECT_TRUE(fs::exists(r.slots() / "slot-0.cache"));
}

// The slots' folder in the renderer's storage: one that cannot be made (a folder of the kernel's
// own), and a storage folder that cannot be flushed (held by a descriptor that only names it).
TEST(RenderSlot, TheStorageFolderIsMadeAndFlushedOrSaysWhy) {
  Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(proc);
  auto made = RenderSlot::acquire(proc.get(), "/proc", kIdentity);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().message().starts_with("Cannot create renderer storage: "))
      << made.error().message();
  Root r;
  // An O_PATH descriptor can still serve as the starting folder for lookups and `mkdirat`, but
  // `fsync` refuses it with EBADF. The folder can therefore be made, and the step that fails is
  // the flush.
  Fd named(::open(r.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(named);
  auto synced = RenderSlot::acquire(named.get(), r.root, kIdentity);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().message(), "Cannot sync renderer storage: Bad file descriptor");
}

TEST(RenderSlot, ReleaseWithoutCleanupTouchesNothing) {
  Root r;
  {
    auto slot = r.acquire();
    ASSERT_TRUE(slot);
    ASSERT_TRUE(slot->mark_active(r.sources));
    // The destructor then leaves the folder and the marker in place. As that marker names the
    // current boot session, a later request judges it as in the "this boot session" case below.
    slot->cleanup = false;
  }
  EXPECT_TRUE(fs::exists(r.slots() / "slot-0"));
  EXPECT_TRUE(fs::exists(r.slots() / "slot-0.uncertain"));
}

// `text` with its letters from `from` on in lower case.
std::string lower_from(std::string text, std::size_t from) {
  // From 37 on it changes the boot session alone, as the colon is at 36; from 0 on it changes the
  // computer half as well. Digits and dashes stay as they are.
  for (std::size_t i = from; i < text.size(); ++i)
    text[i] = static_cast<char>(std::tolower(text[i]));
  return text;
}

TEST(RenderSlot, Markers) {
  struct Case {
    const char* name;
    std::string marker;   // of slot 0; slot 1 is locked elsewhere
    std::string outcome;  // "" when slot 0 is taken
  };
  // Since the text is compared as it is, AAAAAAAA in lower case no longer equals the current
  // session and counts as an earlier one, so the slot is taken. A changed computer half counts as
  // another computer and is refused. The entry with 0xff keeps the length of 73, so the bytes
  // alone are at fault.
  const std::vector<Case> cases = {
      {"earlier boot session", kEarlier, ""},
      // Written in this boot session: its helpers may still run, whatever the lock says.
      {"this boot session", kIdentity, "PNG renderer needs recovery"},
      {"another computer", kForeign, "PNG renderer needs recovery"},
      {"72 bytes", kEarlier.substr(0, 72), "PNG renderer needs recovery"},
      {"74 bytes", kEarlier + "0", "PNG renderer needs recovery"},
      // Lower-case digits are of the marker's form; the text is compared as it is.
      {"lower-case boot session", lower_from(kEarlier, 37), ""},
      {"lower-case computer", lower_from(kEarlier, 0), "PNG renderer needs recovery"},
      {"this boot session in lower case", lower_from(kIdentity, 37), ""},
      // A marker whose bytes are not text fails to read; it is no marker to judge.
      {"not UTF-8", "\xff" + kEarlier.substr(1),
       "Cannot read renderer marker: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root r;
    r.marker(0, c.marker);
    // With slot 1 locked, the result depends on slot 0 and its marker alone.
    Fd other = hold_lock(r, 1);
    auto slot = r.acquire();
    if (c.outcome.empty()) {
      ASSERT_TRUE(slot) << slot.error().message();
      EXPECT_EQ(slot->number(), 0);
      EXPECT_FALSE(fs::exists(r.slots() / "slot-0.uncertain"));
    } else {
      ASSERT_FALSE(slot);
      EXPECT_EQ(slot.error().message(), c.outcome);
      // A refused marker has to stay, or the next request would find the slot free and take it.
      EXPECT_TRUE(fs::exists(r.slots() / "slot-0.uncertain"));
    }
  }
}

TEST(RenderSlot, RefusesMarkersWithLinksAndLinksInPlace) {
  Root r;
  r.marker(0, kEarlier);
  // The marker's text would let the slot be taken, as the "earlier boot session" case shows; its
  // second name is what gets it refused.
  ASSERT_EQ(link((r.slots() / "slot-0.uncertain").c_str(), (r.dir / "second").c_str()), 0);
  Fd other = hold_lock(r, 1);
  auto slot = r.acquire();
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error().message(), "PNG renderer needs recovery");

  Root linked;
  mkdir(linked.slots().c_str(), 0700);
  mkdir((linked.dir / "elsewhere").c_str(), 0700);
  ASSERT_EQ(symlink((linked.dir / "elsewhere").c_str(), (linked.slots() / "slot-0").c_str()), 0);
  auto refused = linked.acquire();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("Cannot open renderer directory", 0), 0u);
  // The link was refused without following it to remove or replace the folder it points to.
  EXPECT_TRUE(fs::is_directory(linked.dir / "elsewhere"));

  Root slots_link;
  mkdir((slots_link.dir / "other").c_str(), 0700);
  ASSERT_EQ(symlink((slots_link.dir / "other").c_str(), slots_link.slots().c_str()), 0);
  auto no = slots_link.acquire();
  ASSERT_FALSE(no);
  // Had the link been followed, slot files would have been created in this folder.
  EXPECT_TRUE(fs::is_empty(slots_link.dir / "other"));
}

// A lookup that fails for another reason than a missing name: the slot folder's own lookup
// before it is made again, and a folder checked against its descriptor. Either failure lets
// the slot go, so the next render takes it.
TEST(RenderSlot, ALookupThatFailsSaysWhichStep) {
  const struct {
    const char* name;
    std::string error;
  } cases[] = {
      {"slot-0", "Cannot inspect renderer slot: Input/output error"},
      {"slot-0.cache", "Renderer path changed: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Root r;
    // Set for this one request and cleared before any check, because an assertion that leaves the
    // test early would otherwise keep the fault on for the tests after it.
    refused_lookup = c.name;
    auto slot = r.acquire();
    refused_lookup = nullptr;
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error().message(), c.error);
    // Getting number 0 again proves that the failed request gave up its lock; had it not, this one
    // could not have taken that slot.
    auto again = r.acquire();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->number(), 0);
  }
}

TEST(RenderSlot, ReplacesALeftSlotFolder) {
  Root r;
  mkdir(r.slots().c_str(), 0700);
  mkdir((r.slots() / "slot-0").c_str(), 0700);
  mkdir((r.slots() / "slot-0" / "assets").c_str(), 0700);
  // A file two levels down: the old folder cannot be removed with a single `rmdir` and has to be
  // emptied first.
  r.dir.write("renderer/design-render-slots/slot-0/assets/x.png", "x", 0600);
  auto slot = r.acquire();
  ASSERT_TRUE(slot) << slot.error().message();
  EXPECT_TRUE(fs::is_empty(slot->slot_path()));
}

TEST(ClearDirectory, DepthAndBudget) {
  vok_test::TempDir dir;
  // Makes a chain of `depth` folders, each inside the one before, so 32 and 33 stand on either
  // side of the limit.
  auto nest = [&](const fs::path& base, int depth) {
    fs::path p = base;
    for (int i = 0; i < depth; ++i) {
      p /= "d";
      mkdir(p.c_str(), 0700);
    }
  };
  mkdir((dir / "a").c_str(), 0700);
  nest(dir / "a", 32);
  Fd a(::open((dir / "a").c_str(), O_RDONLY | O_DIRECTORY));
  std::size_t budget = kClearBudget;
  EXPECT_TRUE(clear_directory_except(a.get(), budget, 0, std::nullopt));
  EXPECT_TRUE(fs::is_empty(dir / "a"));
  mkdir((dir / "b").c_str(), 0700);
  nest(dir / "b", 33);
  Fd b(::open((dir / "b").c_str(), O_RDONLY | O_DIRECTORY));
  // Filled up again, so that the second call is stopped by the depth and not by what the first one
  // used.
  budget = kClearBudget;
  auto deep = clear_directory_except(b.get(), budget, 0, std::nullopt);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "Renderer directory is too deep");

  // Exactly the budget must pass, and a single file more must fail.
  for (std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    vok_test::TempDir many;
    for (std::size_t i = 0; i < kClearBudget + extra; ++i) {
      // The descriptor is dropped at the end of each round, so creating this many files does not
      // use up the process's open-file limit.
      Fd f(::open((many / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    Fd fd(::open(many.path().c_str(), O_RDONLY | O_DIRECTORY));
    budget = kClearBudget;
    auto done = clear_directory_except(fd.get(), budget, 0, std::nullopt);
    if (extra == 0) {
      EXPECT_TRUE(done);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), "Renderer directory has too many files");
    }
  }
}

TEST(CacheBoot, Reconciles) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    // Tells the function that the folder was just made. With it, a missing marker is normal;
    // without it, a file beside no marker means the origin of the content is unknown.
    bool created;
    std::string error;  // "" for success
    bool emptied;
  };
  // A lone `.next` file is what a marker write cut off before its rename would leave; holding the
  // right text, it does not stand in the way, but one of 74 bytes does. In the last entry 72
  // characters and 0xc3 make up the right length of 73, yet 0xc3 begins a two-byte UTF-8 sequence
  // that has no second byte.
  const std::vector<Case> cases = {
      {"fresh", {}, true, "", false},
      {"file without marker", {{"x", "1"}}, false, "Renderer cache needs recovery", false},
      {"lone next marker", {{".vok-cache-boot.next", kIdentity}}, false, "", false},
      {"long next marker",
       {{".vok-cache-boot.next", kIdentity + "0"}},
       false,
       "Renderer cache needs recovery",
       false},
      {"current", {{".vok-cache-boot", kIdentity}, {"kept", "1"}}, false, "", false},
      {"earlier session", {{".vok-cache-boot", kEarlier}, {"old", "1"}}, false, "", true},
      {"another computer",
       {{".vok-cache-boot", kForeign}},
       false,
       "Renderer cache belongs to another host",
       false},
      {"damaged marker", {{".vok-cache-boot", "x"}}, false, "Renderer cache needs recovery", false},
      {"marker not UTF-8",
       {{".vok-cache-boot", kIdentity.substr(0, 72) + "\xc3"}},
       false,
       "Cannot read renderer cache marker: stream did not contain valid UTF-8",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vok_test::TempDir dir;
    fs::path cache = dir / "cache";
    mkdir(cache.c_str(), 0700);
    for (const auto& [name, content] : c.files) dir.write(fs::path("cache") / name, content, 0600);
    // The list of files cannot describe a folder, so the nested one is made here; it shows that an
    // old cache is emptied at every level.
    if (std::string(c.name) == "earlier session") {
      mkdir((cache / "sub").c_str(), 0700);
      dir.write("cache/sub/deep", "1", 0600);
    }
    Fd fd(::open(cache.c_str(), O_RDONLY | O_DIRECTORY));
    auto done = reconcile_cache_boot(fd.get(), kIdentity, c.created);
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error().message();
      // Holds for every success: whatever was there before, the cache ends up stamped with the
      // current identity.
      EXPECT_EQ(vok_test::read_file(cache / ".vok-cache-boot"), kIdentity);
      EXPECT_FALSE(fs::exists(cache / ".vok-cache-boot.next"));
      if (c.emptied) {
        EXPECT_FALSE(fs::exists(cache / "old"));
        EXPECT_FALSE(fs::exists(cache / "sub"));
      }
      if (std::string(c.name) == "current") {
        EXPECT_TRUE(fs::exists(cache / "kept"));
      }
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), c.error);
    }
  }
  // A marker that is a link, or has a second link.
  for (bool symbolic : {true, false}) {
    vok_test::TempDir dir;
    fs::path cache = dir / "cache";
    mkdir(cache.c_str(), 0700);
    // The target holds exactly the current identity, so the text gives no reason to refuse; the
    // link does.
    auto target = dir.write("target", kIdentity, 0600);
    if (symbolic) {
      symlink(target.c_str(), (cache / ".vok-cache-boot").c_str());
    } else {
      link(target.c_str(), (cache / ".vok-cache-boot").c_str());
    }
    Fd fd(::open(cache.c_str(), O_RDONLY | O_DIRECTORY));
    auto done = reconcile_cache_boot(fd.get(), kIdentity, false);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "Renderer cache needs recovery");
  }
}

}  // namespace
}  // namespace vok_design_render
