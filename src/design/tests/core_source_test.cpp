// The design record source: record identities and turn keys, the limits of each kind, the
// format record's forms, the binding to the owner (hierarchies at their depth limit,
// re-parenting noticed) and to the store's private folders (modes refused, a replaced lock
// folder noticed, the store folder behind a link refused), records read from their base64
// values with every refusal, and archive nodes held to their address.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vok_core/hash.hpp"
#include "vok_core/project.hpp"
#include "vok_design/auth_map/auth_map.hpp"
#include "vok_design/core_source/core_source.hpp"
#include "vok_net/base64.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_test/store_fixture.hpp"
#include "vok_test/temp_dir.hpp"

namespace design_core_source_test {

namespace cs = vok_design::core_source;
using vok_core::Project;

// Success gives an empty text, so one EXPECT_EQ against "" or a message covers both outcomes; an
// error whose message is empty would pass for success here.
std::string error_of(const auto& r) {
  return r ? std::string() : r.error().message();
}

// A store in a private folder with an engine on it, and projects to bind to.
struct Runtime {
  // Declaration order matters: root is built from tmp, and members are destroyed in reverse order,
  // so this object lets go of the engine and the store before the folder they live in.
  vok_test::TempDir tmp;
  std::filesystem::path root = tmp / "store";
  std::shared_ptr<vok_store::Store> store;
  std::shared_ptr<const cs::Engine> engine;
  // Mutable because project() is const, like the other helpers; it numbers the names p1, p2 and so
  // on within one Runtime.
  mutable int made_ = 0;

  // The store has to be open before the engine is created on it; root already has its value here
  // from its member initializer.
  Runtime() {
    store = std::make_shared<vok_store::Store>(vok_test::open_store(root));
    engine = std::make_shared<const cs::Engine>(
        cs::Engine::create(store, vok_runtime::engine::Registry{}));
  }

  // A project below `parent` (topmost without one); its id.
  std::string project(std::optional<std::string> parent = std::nullopt,
                      std::optional<std::string> workspace = std::nullopt) const {
    Project p = Project::create("p" + std::to_string(++made_), "t");
    if (parent) p = std::move(p).with_parent(vok_core::ProjectId(*parent));
    p.workspace = std::move(workspace);
    EXPECT_TRUE(store->projects().put(p));
    return p.id.str();
  }
  // Loads the stored project, changes its parent and puts it back. Both the result and the value
  // inside it are dereferenced unchecked, so `id` must name a project that is already stored.
  void reparent(const std::string& id, const std::string& parent) const {
    Project p = **store->projects().get(id);
    p.parent = vok_core::ProjectId(parent);
    EXPECT_TRUE(store->projects().put(p));
  }

  // Throws when the binding is refused, which ends the test at once. Tests that expect a refusal
  // call CoreSource::create themselves and look at the error.
  cs::CoreSource source(const std::string& project) const {
    auto made = cs::CoreSource::create(engine, project);
    if (!made) throw std::runtime_error(made.error().message());
    return std::move(*made);
  }

  // Stores `value` as the JSON value of a design record in the owner's scope.
  void put(std::string_view kind, const std::vector<std::string>& parts,
           const vok_core::json::Value& value, const std::string& scope) const {
    // The identity comes from `parts` and the scope is passed separately, so a test can store one
    // owner's identity in another owner's scope. `parts` must be valid, as the result of record_id
    // is dereferenced unchecked.
    EXPECT_TRUE(store->records().put(kind, *cs::record_id(parts), scope, value));
  }
  // Wraps the bytes as a base64 text, the form the record reader expects; put() takes any JSON
  // value and so can also store malformed ones.
  void put_bytes(std::string_view kind, const std::vector<std::string>& parts,
                 std::string_view bytes, const std::string& scope) const {
    put(kind, parts, vok_core::json::Value(vok_net::base64(bytes)), scope);
  }
};

TEST(DesignCoreSource, RecordIdentities) {
  // An identity is the SHA-256 of the parts written as a compact JSON array. The quotes and commas
  // keep the boundaries, so {"ab"} and {"a","b"} hash different texts.
  EXPECT_EQ(*cs::record_id({"p1"}), vok_core::hash::sha256_hex("[\"p1\"]"));
  EXPECT_EQ(*cs::record_id({"p1", "d-2", "T_3"}),
            vok_core::hash::sha256_hex("[\"p1\",\"d-2\",\"T_3\"]"));
  // 128 characters is the longest part accepted; 129 is refused below. The last refused list has a
  // good first part and a bad second one, which shows that checking does not stop at the first.
  EXPECT_TRUE(cs::record_id({std::string(128, 'x')}));
  for (const std::vector<std::string>& parts :
       {std::vector<std::string>{"a/b"}, {""}, {std::string(129, 'x')}, {"p1", "é"}})
    EXPECT_EQ(error_of(cs::record_id(parts)), "Invalid record identity");

  // The length is given because the label ends in a NUL byte that belongs to the hashed text: 25
  // visible characters plus the NUL make 26. Built from the literal alone, the string would stop
  // before it and the digest would differ.
  const std::string label("VOK design turn record v2\0", 26);
  EXPECT_EQ(*cs::turn_record_key("turn 1"), vok_core::hash::sha256_hex(label + "turn 1"));
  // The bound is 512 bytes. Control characters are refused, including DEL (7f) and U+0085, which
  // takes two bytes in UTF-8 (c2 85), while the no-break space next to that range (c2 a0) and
  // other non-ASCII letters pass. A lone ff is not UTF-8 at all.
  const std::pair<std::string, bool> turns[] = {
      {std::string(512, 't'), true},
      {std::string(513, 't'), false},
      {"", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"\xc2\x85", false},
      {"\xc2\xa0 é ☃", true},
      {"\xff", false},
  };
  for (const auto& [turn, ok] : turns)
    EXPECT_EQ(error_of(cs::turn_record_key(turn)), ok ? "" : "Invalid turn identity") << turn;
}

TEST(DesignCoreSource, LimitsPerKind) {
  // These limits count decoded bytes; the larger bound on the stored base64 text is checked
  // separately below. The last entry is a kind given as a plain text instead of a constant.
  const std::pair<std::string_view, std::uint64_t> limits[] = {
      {cs::kFormatKind, 4096},         {cs::kAvailabilityKind, 4096},
      {cs::kAuthorityKind, 4096},      {cs::kTurnKind, 4096},
      {cs::kGenesisKind, 4096},        {cs::kActionReceiptKind, 4096},
      {cs::kMigrationKind, 4096},      {cs::kArchiveNodeKind, 8192},
      {cs::kProposalKind, 20'971'520}, {cs::kIndexKind, 25'165'824},
      {cs::kControlKind, 67'108'864},  {cs::kJournalKind, 67'108'864},
      {cs::kRecoveryKind, 67'108'864}, {"design.export_receipt", 67'108'864},
  };
  for (const auto& [kind, limit] : limits) EXPECT_EQ(cs::record_limit(kind), limit) << kind;
  // The stored bound is the base64 length plus two characters, which leaves room for the quotes of
  // the JSON text. For 4096 bytes: 1366 groups of three, the last one partly filled, give 5464
  // characters, and 5466 with the quotes.
  EXPECT_EQ(cs::stored_limit(4096), 5466u);
  EXPECT_EQ(cs::stored_limit(20'971'520), 27'962'030u);
  // This limit divides evenly by three: 8,388,608 groups give 33,554,432 characters, plus two.
  EXPECT_EQ(cs::stored_limit(25'165'824), 33'554'434u);
  EXPECT_EQ(cs::stored_limit(67'108'864), 89'478'490u);
}

TEST(DesignCoreSource, RecordKeys) {
  const std::string o = "own";
  // The turn text has a space, which a record part may not hold, so the Turn key puts the digest
  // of the text into the identity instead of the text itself.
  const std::string turn = *cs::turn_record_key("t 1");
  const std::pair<cs::RecordKey, std::pair<std::string_view, std::vector<std::string>>> cases[] = {
      {cs::keys::Index{}, {cs::kIndexKind, {o}}},
      {cs::keys::LegacyControl{}, {cs::kControlKind, {o}}},
      {cs::keys::Authority{}, {cs::kAuthorityKind, {o}}},
      {cs::keys::Turn{"t 1"}, {cs::kTurnKind, {o, turn}}},
      {cs::keys::Proposal{"pr"}, {cs::kProposalKind, {o, "pr"}}},
      {cs::keys::Genesis{"d"}, {cs::kGenesisKind, {o, "d"}}},
      {cs::keys::ActionReceipt{"a"}, {cs::kActionReceiptKind, {o, "a"}}},
      {cs::keys::Journal{"d"}, {cs::kJournalKind, {o, "d"}}},
      {cs::keys::PendingJournal{"d", "x"}, {cs::kPendingJournalKind, {o, "d", "x"}}},
      {cs::keys::PendingControl{"d", "x"}, {cs::kPendingControlKind, {o, "d", "x"}}},
      {cs::keys::Recovery{"d", "x"}, {cs::kRecoveryKind, {o, "d", "x"}}},
  };
  for (const auto& [key, expected] : cases) {
    auto name = cs::record_name(o, key);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(name->kind, expected.first);
    // The owner is the first part in all of these cases, so the same design or proposal name under
    // two owners leads to two different identities.
    EXPECT_EQ(name->identity, *cs::record_id(expected.second));
  }
  // A bad part and a bad turn text keep their own messages: the first two fail in the identity
  // rules, the third in the turn rules before an identity can be made.
  EXPECT_EQ(error_of(cs::record_name(o, cs::keys::Journal{"a b"})), "Invalid record identity");
  EXPECT_EQ(error_of(cs::record_name("", cs::keys::Index{})), "Invalid record identity");
  EXPECT_EQ(error_of(cs::record_name(o, cs::keys::Turn{"a\nb"})), "Invalid turn identity");
}

TEST(DesignCoreSource, FormatRecordForms) {
  // Writing gives one fixed form, with the members in this order; reading accepts the other
  // spellings in the table below.
  const cs::RecordFormat v2{1, "p", cs::RecordFormatKind::v2};
  EXPECT_EQ(*cs::encode_format(v2), R"({"version":1,"project_id":"p","kind":"v2"})");
  // Four spellings are accepted: members in either order, a bare array in field order, and the
  // kind as an object with a null value. The message prefix tells which step refused: a duplicate
  // key is a JSON error, the rest are format errors. Version is an eight-bit number, so 256 is the
  // first value too large.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":1,"project_id":"p","kind":"v2"})", ""},
      {R"({"kind":"v2","project_id":"p","version":1})", ""},
      {R"([1,"p","v2"])", ""},
      {R"({"version":1,"project_id":"p","kind":{"v2":null}})", ""},
      {R"({"version":1,"project_id":"p"})", "Invalid design format: missing field `kind`"},
      {R"({"version":1,"project_id":"p","kind":"v2","x":1})",
       "Invalid design format: unknown field `x`, expected one of `version`, `project_id`, "
       "`kind`"},
      {R"({"version":1,"project_id":"p","kind":"v3"})",
       "Invalid design format: unknown variant `v3`, expected `legacy` or `v2`"},
      {R"({"version":256,"project_id":"p","kind":"v2"})",
       "Invalid design format: invalid value: integer `256`, expected u8"},
      {R"({"version":1,"version":1,"project_id":"p","kind":"v2"})",
       "Invalid JSON: duplicate object key at line 1 column 25"},
  };
  for (const auto& [text, expected] : cases) {
    auto format = cs::read_format(text);
    EXPECT_EQ(error_of(format), expected) << text;
    if (format) {
      // However it was spelled, an accepted text must give the same record as the canonical one.
      EXPECT_EQ(*format, v2) << text;
    }
  }
}

TEST(DesignCoreSource, OwnerOfAHierarchy) {
  Runtime rt;
  std::vector<std::string> chain = {rt.project()};
  // chain[k] has k projects above it. Finding the owner of chain[7] reads chain[7] down to
  // chain[0], eight projects; chain[8] would need a ninth read and is refused.
  for (int depth = 1; depth <= 8; ++depth) chain.push_back(rt.project(chain.back()));
  // Seven levels below the top: found within eight reads.
  EXPECT_EQ(*cs::owning_project(*rt.store, chain[7]), chain[0]);
  EXPECT_EQ(rt.source(chain[7]).owner(), chain[0]);
  // A source keeps both ids: the project it was made for and the topmost one that owns the
  // records.
  EXPECT_EQ(rt.source(chain[7]).project(), chain[7]);
  EXPECT_EQ(error_of(cs::owning_project(*rt.store, chain[8])), "Project hierarchy exceeds limits");
  EXPECT_EQ(error_of(cs::CoreSource::create(rt.engine, chain[8])),
            "Project hierarchy exceeds limits");
  EXPECT_EQ(error_of(cs::CoreSource::create(rt.engine, "nothing")), "Project is unavailable");
}

TEST(DesignCoreSource, PrivateFolders) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything and reach the
    // folders through the Runtime they are given.
    void (*prepare)(const Runtime&);
    const char* expected;
  };
  // For the store folder and its parent the write bits decide: 0755 passes, while 0775 (group
  // write) and 0757 (write for others) are refused. The lock folder is held to a stricter rule,
  // and 0750 is refused though it lets no one else write.
  const Case cases[] = {
      {"store 0755", [](const Runtime& r) { ::chmod(r.root.c_str(), 0755); }, ""},
      {"store 0775", [](const Runtime& r) { ::chmod(r.root.c_str(), 0775); },
       "Runtime store is not private"},
      {"store 0757", [](const Runtime& r) { ::chmod(r.root.c_str(), 0757); },
       "Runtime store is not private"},
      {"parent 0777", [](const Runtime& r) { ::chmod(r.tmp.path().c_str(), 0777); },
       "Runtime store parent is not private"},
      {"locks 0750",
       [](const Runtime& r) {
         // Made ahead of time so that create() meets an existing lock folder; without one it makes
         // its own, as the mode check at the end of the loop shows.
         std::filesystem::create_directory(r.root / "design-locks");
         ::chmod((r.root / "design-locks").c_str(), 0750);
       },
       "Lock directory is not private"},
      {"locks of another user",
       [](const Runtime& r) {
         std::filesystem::create_directory(r.root / "design-locks");
         ::chmod((r.root / "design-locks").c_str(), 0700);
         // Giving a folder to another user needs root rights. A failed ASSERT leaves just this
         // lambda, so the loop goes on and the comparison after it fails as well.
         ASSERT_EQ(::chown((r.root / "design-locks").c_str(), 4321, 0), 0);
       },
       "Lock directory is not private"},
      {"locks a link",
       [](const Runtime& r) {
         std::filesystem::create_directory(r.tmp / "elsewhere");
         // The link leads to a real directory, so following it would succeed; the expected error
         // comes from opening the link itself as a directory.
         std::filesystem::create_directory_symlink(r.tmp / "elsewhere", r.root / "design-locks");
       },
       "Cannot open lock directory: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    // A new Runtime for each case, as the modes and folders changed by one would spoil the next.
    // The project is stored before `prepare` runs, while the folders are still as the fixture made
    // them.
    Runtime rt;
    const std::string p = rt.project();
    c.prepare(rt);
    auto made = cs::CoreSource::create(rt.engine, p);
    EXPECT_EQ(error_of(made), c.expected) << c.what;
    if (made) {
      EXPECT_EQ(vok_test::mode_of(rt.root / "design-locks"), 0700u);
    }
  }
}

TEST(DesignCoreSource, BindingIsProvedAgain) {
  Runtime rt;
  const std::string top = rt.project();
  const std::string child = rt.project(top);
  cs::CoreSource source = rt.source(child);
  // check_project expects the owner's id, not the id the source was made for, so the child is
  // refused though the source was created from it.
  EXPECT_TRUE(source.check_project(top));
  EXPECT_EQ(error_of(source.check_project(child)), "Project identity changed");

  // The lock folder replaced by another one of the same name and mode.
  std::filesystem::rename(rt.root / "design-locks", rt.root / "old-locks");
  // The first folder is renamed and not deleted, so its inode stays in use and the new folder is
  // sure to have another one. That difference is all that gives the replacement away.
  std::filesystem::create_directory(rt.root / "design-locks");
  ::chmod((rt.root / "design-locks").c_str(), 0700);
  EXPECT_EQ(error_of(source.check_project(top)), "Runtime store changed");
  // Reading a record repeats the same proof, so a source that was good when made cannot go on
  // reading after the folder changed.
  EXPECT_EQ(error_of(source.records().read_optional(top, cs::kIndexKind, {top})),
            "Runtime store changed");
  std::filesystem::remove(rt.root / "design-locks");
  std::filesystem::rename(rt.root / "old-locks", rt.root / "design-locks");
  // With the first folder back in place the source works again: a failed check leaves no lasting
  // mark on it.
  EXPECT_TRUE(source.check_project(top));
  ::chmod((rt.root / "design-locks").c_str(), 0710);
  // One extra bit, execute for the group, is enough. On a bound source this counts as a change,
  // whereas create() would report a lock folder that is not private.
  EXPECT_EQ(error_of(source.check_project(top)), "Runtime store changed");
  ::chmod((rt.root / "design-locks").c_str(), 0700);

  // The owner moved below another project: the family has another owner now.
  const std::string other = rt.project();
  // The family is now child, top, other. The owner is worked out again from the stored parents, so
  // the id `top` held by the source no longer matches.
  rt.reparent(top, other);
  EXPECT_EQ(error_of(source.check_project(top)), "Project ownership changed");
  EXPECT_EQ(error_of(source.records().uses_v2()), "Project ownership changed");
}

TEST(DesignCoreSource, ReplacedStoreFolderIsNoticed) {
  Runtime rt;
  const std::string p = rt.project();
  cs::CoreSource source = rt.source(p);
  // The open store moves along with its folder, while its path now leads to a new, empty one.
  std::filesystem::rename(rt.root, rt.tmp / "moved");
  std::filesystem::create_directory(rt.root);
  auto checked = source.check_project(p);
  ASSERT_FALSE(checked);
  // Two guards can notice the swap and either may be the one to report it; the first adds a detail
  // after its prefix, hence the comparison of beginnings.
  EXPECT_TRUE(checked.error().message().starts_with("Runtime connection changed: ") ||
              checked.error().message().starts_with("Runtime store changed"))
      << checked.error().message();
  // The renderer's folder is made only in the store folder the source was made for.
  EXPECT_EQ(error_of(source.workspace().renderer_root()), "Runtime storage changed");
  EXPECT_FALSE(std::filesystem::exists(rt.root / "design-renderer"));
}

// The store folder moved and a link to it left at its path: the store's own guards follow the
// link to the same folder and database, but the folder walk takes no link, so the source is
// refused all the same.
TEST(DesignCoreSource, StoreFolderBehindALinkIsRefused) {
  Runtime rt;
  const std::string p = rt.project();
  cs::CoreSource source = rt.source(p);
  ASSERT_TRUE(source.check_project(p));
  std::filesystem::rename(rt.root, rt.tmp / "moved");
  std::filesystem::create_directory_symlink(rt.tmp / "moved", rt.root);
  // A precondition of the test: the store's own check passes through the link, so the refusals
  // that follow can come only from the folder walk.
  ASSERT_TRUE(source.store().verify_location());
  EXPECT_EQ(error_of(source.check_project(p)),
            "Cannot open directory: Not a directory (os error 20)");
  EXPECT_EQ(error_of(source.records().read_optional(p, cs::kIndexKind, {p})),
            "Cannot open directory: Not a directory (os error 20)");
  // Removing the link leaves the folder it points to alone, which can then be moved back to its
  // path.
  std::filesystem::remove(rt.root);
  std::filesystem::rename(rt.tmp / "moved", rt.root);
  EXPECT_TRUE(source.check_project(p));
}

TEST(DesignCoreSource, ReadingRecords) {
  Runtime rt;
  const std::string p = rt.project();
  const std::string elsewhere = rt.project();
  cs::CoreSource source = rt.source(p);
  const std::string index_bytes = "{\"index\":true}";

  // Absence is a success with no value here, while read() turns the same absence into an error.
  EXPECT_EQ(*source.records().read_optional(p, cs::kIndexKind, {p}), std::nullopt);
  EXPECT_EQ(error_of(source.records().read(p, cs::kIndexKind, {p})),
            "Design record is unavailable");
  EXPECT_TRUE(*source.records().design_scope_is_empty());
  // The identity is the very one asked for next; just the scope differs, and the record counts as
  // absent, not as a conflict.
  rt.put_bytes(cs::kIndexKind, {p}, index_bytes, elsewhere);  // another scope: not this one's
  EXPECT_EQ(*source.records().read_optional(p, cs::kIndexKind, {p}), std::nullopt);
  rt.put_bytes(cs::kJournalKind, {p, "d"}, index_bytes, p);
  EXPECT_EQ(*source.records().read(p, cs::kJournalKind, {p, "d"}), index_bytes);
  // The parts name a record that exists, but the project id given is not the owner's, and that
  // alone refuses the read.
  EXPECT_EQ(error_of(source.records().read(elsewhere, cs::kJournalKind, {p, "d"})),
            "Project identity changed");
  EXPECT_EQ(error_of(source.records().read(p, cs::kJournalKind, {p, "d e"})),
            "Invalid record identity");
  // The journal record stored above is in this scope and still does not count against emptiness; a
  // format record does, as the end of the test shows.
  EXPECT_TRUE(*source.records().design_scope_is_empty());

  using vok_core::json::Value;
  // "QQ==" and "QR==" both carry the byte 65 ("A"), but R leaves the unused low bits at 0001, so
  // one value would have two spellings; the reader takes the one with zero bits. 4096 and 4097
  // bytes both encode to 5464 characters, so the decoded size has to be checked too. 5465
  // characters and two quotes make 5467, over the stored bound of 5466. That entry must stay last,
  // since the check after the loop relies on it.
  const std::pair<Value, std::string> stored[] = {
      {Value(7), "Invalid design record"},
      {Value::object(), "Invalid design record"},
      {Value("QR=="), "Invalid design record encoding"},  // "A" with stray bits
      {Value("QQ="), "Invalid design record encoding"},
      {Value("Q Q=="), "Invalid design record encoding"},
      // Texts stored with escapes are read as their letters, and held to the same rules.
      {Value("Q\"Q=="), "Invalid design record encoding"},
      {Value("QQ==\n"), "Invalid design record encoding"},
      {Value("QQ=="), ""},
      // Only the last group can hold bits after the last byte, behind full groups too.
      {Value("QUJDQR=="), "Invalid design record encoding"},  // "ABCA" with stray bits
      {Value("QUJDQUJ="), "Invalid design record encoding"},  // "ABCAB" with stray bits
      {Value("QUJDQUI="), ""},
      {Value("QUJDQUJD"), ""},
      {Value(vok_net::base64(std::string(4095, 'x'))), ""},
      {Value(vok_net::base64(std::string(4094, 'x'))), ""},
      {Value(vok_net::base64(std::string(4096, 'x'))), ""},
      {Value(vok_net::base64(std::string(4097, 'x'))), "Design record exceeds limits"},
      // 5,464 characters of base64 fit the stored bound and decode to 4,098 bytes.
      {Value(std::string(5464, 'A')), "Design record exceeds limits"},
      {Value(std::string(5465, 'A')), "Cannot read design record: record exceeds its read limit"},
  };
  for (const auto& [value, expected] : stored) {
    // The same record is overwritten on each pass, so every value is read alone.
    rt.put(cs::kFormatKind, {p}, value, p);
    EXPECT_EQ(error_of(source.records().read_optional(p, cs::kFormatKind, {p})), expected)
        << vok_core::json::dump(value);
  }
  // The last value stored cannot be read, and neither can the scope's emptiness.
  EXPECT_EQ(error_of(source.records().design_scope_is_empty()),
            "Cannot read design record: record exceeds its read limit");
  // The decoded byte is no valid format, yet the scope counts as not empty: emptiness looks at
  // whether the record can be read, not at what it says.
  rt.put(cs::kFormatKind, {p}, Value("QQ=="), p);
  auto empty = source.records().design_scope_is_empty();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_FALSE(*empty);
}

TEST(DesignCoreSource, FormatOfTheProject) {
  Runtime rt;
  const std::string p = rt.project();
  cs::CoreSource source = rt.source(p);
  // A project without a format record gives the same answer as one marked legacy.
  EXPECT_FALSE(*source.records().uses_v2());
  // Parsing and identity are separate steps: version 2 and a foreign project id both parse well
  // and are refused afterwards, while the last two texts fail in parsing.
  const std::pair<std::string, std::string> cases[] = {
      {*cs::encode_format({1, p, cs::RecordFormatKind::legacy}), "false"},
      {*cs::encode_format({1, p, cs::RecordFormatKind::v2}), "true"},
      {*cs::encode_format({2, p, cs::RecordFormatKind::v2}), "Invalid design format identity"},
      {*cs::encode_format({1, "other", cs::RecordFormatKind::v2}),
       "Invalid design format identity"},
      {"{\"version\":1}", "Invalid design format: missing field `project_id`"},
      {"{", "Invalid JSON: EOF while parsing an object at line 1 column 2"},
  };
  for (const auto& [bytes, expected] : cases) {
    rt.put_bytes(cs::kFormatKind, {p}, bytes, p);
    auto v2 = source.records().uses_v2();
    // Folds the three outcomes, yes, no and error, into one text for the comparison.
    EXPECT_EQ(v2 ? (*v2 ? "true" : "false") : v2.error().message(), expected) << bytes;
    EXPECT_FALSE(*source.records().design_scope_is_empty());
  }
}

TEST(DesignCoreSource, ArchiveNodes) {
  Runtime rt;
  const std::string p = rt.project();
  cs::CoreSource source = rt.source(p);
  namespace am = vok_design::auth_map;
  // Both nodes have the same key and differ in the value alone, which is enough to give them
  // different bytes and addresses.
  const auto leaf = [&](std::string value) {
    return *am::encode(am::Node{
        am::Node::Leaf{am::Key{p, "doc", am::Namespace::receipt, "r1"}, std::move(value)}});
  };
  const am::Encoded good = leaf("one");
  const am::Encoded other = leaf("two");
  EXPECT_EQ(*source.archive().read_in_scope(p, good.address), std::nullopt);
  // Archive nodes go in through the guarded store as raw bytes, not as base64 in a JSON value, so
  // the fixture's put helpers do not fit here.
  auto put = [&](const std::string& address, const std::string& bytes, const std::string& scope) {
    ASSERT_TRUE(rt.store->guarded().put_immutable(
        {{std::string(cs::kArchiveNodeKind), *cs::record_id({p, address}), scope, bytes}}, 10,
        1 << 20));
  };
  put(good.address, good.bytes, p);
  EXPECT_EQ(*source.archive().read_in_scope(p, good.address), good.bytes);
  // Another node's bytes under an address that is not theirs (its last digit changed).
  const std::string moved = other.address.substr(0, 63) + (other.address.back() == '0' ? "1" : "0");
  put(moved, other.bytes, p);
  EXPECT_EQ(error_of(source.archive().read_in_scope(p, moved)),
            "Archive node does not match its address");
  // A node of this identity stored in another scope.
  const std::string elsewhere = rt.project();
  // Unlike the ordinary records above, a node whose identity is taken in another scope is reported
  // as a conflict and not as absent.
  put(other.address, other.bytes, elsewhere);
  EXPECT_EQ(error_of(source.archive().read_in_scope(p, other.address)),
            "immutable record conflicts with existing data");
  EXPECT_EQ(error_of(source.archive().read_in_scope(p, "not an address")),
            "Invalid record identity");
}

TEST(DesignCoreSource, Folders) {
  vok_test::TempDir tmp;
  EXPECT_EQ(error_of(cs::open_directory("relative/path")), "Directory path is not absolute");
  std::filesystem::create_directories(tmp / "a" / "b");
  // The path would resolve to an existing folder; the ".." step is refused for itself, while "."
  // and a trailing slash are let through below.
  EXPECT_EQ(error_of(cs::open_directory(tmp / "a" / ".." / "a")), "Invalid directory path");
  // The explicit length keeps the NUL inside the name. Passed on as a C string the name would end
  // at "a", a folder that exists, and the wrong one would be opened.
  EXPECT_EQ(error_of(cs::open_directory(tmp / std::string("a\0b", 3))), "Invalid directory name");
  std::filesystem::create_directory_symlink(tmp / "a", tmp / "link");
  EXPECT_TRUE(cs::open_directory(tmp / "a" / "." / "b" / ""));
  // The link is in the middle of the path and "b" does exist behind it, so each step of the walk
  // has to refuse links, not just the last.
  EXPECT_EQ(error_of(cs::open_directory(tmp / "link" / "b")),
            "Cannot open directory: Not a directory (os error 20)");
  EXPECT_EQ(error_of(cs::open_directory(tmp / "missing")),
            "Cannot open directory: No such file or directory (os error 2)");
  auto a = cs::open_directory(tmp / "a");
  ASSERT_TRUE(a);
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "a").c_str(), &st), 0);
  // The identity is the device and inode pair, so it follows the open folder and not its name.
  EXPECT_EQ(*cs::identity(*a), (cs::FileIdentity{static_cast<std::int64_t>(st.st_dev), st.st_ino}));

  tmp.write("plain", "x", 0600);
  const auto plain = vok_os::fs::File::open(tmp / "plain", O_RDONLY);
  ASSERT_TRUE(plain);
  EXPECT_EQ(error_of(cs::identity(*plain)), "Expected a directory");

  EXPECT_EQ(error_of(cs::create_child_directory(*a, "x/y")), "Invalid workspace identity");
  EXPECT_EQ(error_of(cs::create_child_directory(*a, "")), "Invalid workspace identity");
  auto made = cs::create_child_directory(*a, "w1");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(vok_test::mode_of(tmp / "a" / "w1"), 0700u);
  EXPECT_TRUE(cs::create_child_directory(*a, "w1"));  // there already: opened
  ::chmod((tmp / "a" / "w1").c_str(), 0755);
  // An existing folder need not have the mode 0700 a new one gets: 0755 is accepted, and group
  // write in 0775 is what refuses it.
  EXPECT_TRUE(cs::create_child_directory(*a, "w1"));
  ::chmod((tmp / "a" / "w1").c_str(), 0775);
  EXPECT_EQ(error_of(cs::create_child_directory(*a, "w1")), "Workspace directory is not private");
}

TEST(DesignCoreSource, WorkspaceAndRenderer) {
  Runtime rt;
  const std::string top = rt.project();
  const std::string child = rt.project(top);
  cs::CoreSource source = rt.source(child);
  const auto canonical = std::filesystem::canonical(rt.root);
  // The folder is named after the owner, not the child the source was made for, so a whole family
  // shares one workspace.
  EXPECT_EQ(*source.workspace().path(), canonical / "workspaces" / top);
  EXPECT_EQ(*source.workspace().renderer_root(), canonical / "design-renderer");
  EXPECT_EQ(vok_test::mode_of(rt.root / "design-renderer"), 0700u);

  const std::string placed = rt.project(std::nullopt, (rt.tmp / "files").string());
  // A project with a workspace of its own gets that path as it stands, with no folder named after
  // its id below it.
  EXPECT_EQ(*rt.source(placed).workspace().path(), rt.tmp / "files");
}

TEST(DesignCoreSource, RuntimeIdentity) {
  Runtime rt;
  cs::CoreSource source = rt.source(rt.project());
  const std::string held(32, 'e');
  // A missing record, a different id, a malformed id and a stored id that is not a text all give
  // this one message, so a caller cannot tell them apart by it.
  EXPECT_EQ(error_of(source.records().runtime_id(held)),
            "Runtime identity is unavailable");  // no record
  ASSERT_TRUE(rt.store->records().put("runtime", "self", "", vok_core::json::Value{{"id", held}}));
  // The id passed in is compared with the stored one and returned only when they agree.
  EXPECT_EQ(*source.records().runtime_id(held), held);
  EXPECT_EQ(error_of(source.records().runtime_id(std::string(32, 'f'))),
            "Runtime identity is unavailable");
  EXPECT_EQ(error_of(source.records().runtime_id("not valid")), "Runtime identity is unavailable");
  ASSERT_TRUE(rt.store->records().put("runtime", "self", "", vok_core::json::Value{{"id", 5}}));
  EXPECT_EQ(error_of(source.records().runtime_id(held)), "Runtime identity is unavailable");
}

}  // namespace design_core_source_test
