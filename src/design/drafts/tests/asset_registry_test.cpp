// The project's asset registry on a real store and its staging folder on disk: a fresh
// registry, saving against the value read (a stale save refused), the invariants from a table,
// the folder made owner-only and held to its recorded identity, a saved edit named like a
// credential kept as given, and staged files checked before they are removed.
#include "vok_design_drafts/assets/asset_registry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "draft_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_os/fs/file.hpp"

namespace drafts_test {
namespace {

TEST(AssetRegistry, LoadsSavesAndHoldsItsInvariants) {
  DraftProject f;
  auto loaded = d::load_registry(*f.source);
  ASSERT_TRUE(loaded) << message_of(loaded);
  auto [registry, expected] = *loaded;
  EXPECT_FALSE(expected);
  EXPECT_EQ(registry.project, f.p);
  EXPECT_EQ(registry.directory.rfind(".vokdesign-images-", 0), 0u);
  EXPECT_EQ(registry.directory.size(), 18u + 36u);

  registry.slots[std::string(64, 'a')] = d::Slot{10, f.p, "edit-1", std::nullopt, false};
  {
    auto lock = f.source->lock_project(f.p);
    ASSERT_TRUE(lock);
    auto stale = expected;
    ASSERT_EQ(message_of(d::save_registry(*f.source, *lock, registry, expected)), "");
    EXPECT_TRUE(expected);
    // A save against the value before: the record changed meanwhile.
    EXPECT_EQ(message_of(d::save_registry(*f.source, *lock, registry, stale)),
              "Image storage changed; retry the retained import");
  }
  auto again = d::load_registry(*f.source);
  ASSERT_TRUE(again) << message_of(again);
  EXPECT_EQ(again->first, registry);

  auto fill_budget = [&](d::Registry& r, std::uint64_t last) {
    r.slots.clear();
    for (int i = 0; i < 102; ++i) {
      std::string key(64, '0');
      key[0] = "0123456789abcdef"[i % 16];
      key[1] = "0123456789abcdef"[i / 16];
      r.slots[key] = d::Slot{20'971'520, f.p, "edit-1", std::nullopt, true};
    }
    r.slots[std::string(64, 'f')] = d::Slot{last, f.p, "edit-1", std::nullopt, true};
  };
  struct Case {
    const char* what;
    std::function<void(d::Registry&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"another project", [](d::Registry& r) { r.project = "other"; },
       "Image storage record is invalid"},
      {"a folder without the prefix", [](d::Registry& r) { r.directory = ".vokdesign-image-xyz"; },
       "Image storage record is invalid"},
      {"a folder with a slash", [](d::Registry& r) { r.directory = ".vokdesign-images-a/b"; },
       "Invalid image storage identity"},
      {"an upper-case digest",
       [](d::Registry& r) { r.slots[std::string(64, 'A')] = r.slots.begin()->second; },
       "Image storage slot is invalid"},
      {"an empty slot", [](d::Registry& r) { r.slots.begin()->second.byte_count = 0; },
       "Image storage slot is invalid"},
      {"a staged identity without the folder's",
       [](d::Registry& r) {
         r.slots.begin()->second.identity = d::FileIdentity{1, 2};
       },
       "Image storage slot is invalid"},
      {"more than 2 GiB charged",
       [&](d::Registry& r) {
         for (int i = 0; i < 103; ++i) {
           std::string key(64, '0');
           key[0] = "0123456789abcdef"[i % 16];
           key[1] = "0123456789abcdef"[i / 16];
           r.slots[key] = d::Slot{20'971'520, f.p, "edit-1", std::nullopt, true};
         }
       },
       "Project image storage is full"},
      {"a slot of 20 MiB", [](d::Registry& r) { r.slots.begin()->second.byte_count = 20'971'520; },
       ""},
      {"a slot of 20 MiB and a byte",
       [](d::Registry& r) { r.slots.begin()->second.byte_count = 20'971'521; },
       "Image storage slot is invalid"},
      // 102 slots of 20 MiB each charged 4,096 more, and a last one filling the budget exactly
      // (its own 4,096 not charged); a byte more is too much.
      {"a budget filled exactly", [&](d::Registry& r) { fill_budget(r, 7'966'720); }, ""},
      {"a budget passed by a byte", [&](d::Registry& r) { fill_budget(r, 7'966'721); },
       "Project image storage is full"},
  };
  for (const Case& c : cases) {
    d::Registry r = registry;
    c.change(r);
    EXPECT_EQ(message_of(d::validate_registry(r, f.p)), c.expected) << c.what;
  }
}

// The stored record is read only as the object it is written as: every field by its key, none
// repeated or unknown, none but the two identities missing; the array form of a record is no
// registry.
TEST(AssetRegistry, ReadsOnlyTheWrittenForm) {
  const std::string slot =
      R"({"byte_count":4,"source_project":"p","draft_id":"e","identity":null,"installed":false})";
  const std::string key = std::string(64, 'a');
  auto with_slot = [&](const std::string& s) {
    return R"({"version":1,"project":"p","directory":".vokdesign-images-x","identity":null,)"
           R"("slots":{")" +
           key + R"(":)" + s + "}}";
  };
  ASSERT_TRUE(vok_core::json::from_text<d::Registry>(with_slot(slot)));
  ASSERT_TRUE(vok_core::json::from_text<d::Registry>(
      R"({"version":1,"project":"p","directory":".vokdesign-images-x","slots":{}})"));
  const std::string refused[] = {
      R"([1,"p",".vokdesign-images-x",null,{}])",
      with_slot(R"([4,"p","e",null,false])"),
      with_slot(R"({"byte_count":4,"source_project":"p","draft_id":"e","identity":[1,2],)"
                R"("installed":false})"),
      with_slot(R"({"byte_count":4,"source_project":"p","draft_id":"e","installed":false,)"
                R"("installed":true})"),
      with_slot(R"({"byte_count":4,"source_project":"p","draft_id":"e","identity":null})"),
      with_slot(R"({"byte_count":4,"source_project":"p","draft_id":"e","installed":false,"x":1})"),
  };
  for (const std::string& text : refused)
    EXPECT_FALSE(vok_core::json::from_text<d::Registry>(text)) << text;
}

// A slot of a saved edit named like a vendor token is stored as given: it reads back, and the
// registry with it.
TEST(AssetRegistry, KeepsASavedEditNamedLikeACredentialAsGiven) {
  DraftProject f;
  auto loaded = d::load_registry(*f.source);
  ASSERT_TRUE(loaded) << message_of(loaded);
  auto [registry, expected] = *loaded;
  registry.slots[std::string(64, 'b')] =
      d::Slot{10, f.p, "sk-" + std::string(24, 'a'), std::nullopt, false};
  {
    auto lock = f.source->lock_project(f.p);
    ASSERT_TRUE(lock);
    ASSERT_EQ(message_of(d::save_registry(*f.source, *lock, registry, expected)), "");
  }
  auto again = d::load_registry(*f.source);
  ASSERT_TRUE(again) << message_of(again);
  EXPECT_EQ(again->first, registry);
}

TEST(AssetRegistry, StagingFolderAndStagedFiles) {
  DraftProject f;
  auto [registry, expected] = *d::load_registry(*f.source);
  auto workspace = f.source->workspace().open(f.p);
  ASSERT_TRUE(workspace);
  auto staging = d::private_directory(*workspace, registry);
  ASSERT_TRUE(staging) << message_of(staging);
  const auto folder = *f.source->workspace().path() / registry.directory;
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  registry.identity = *d::identity_of(*staging);
  EXPECT_TRUE(d::private_directory(*workspace, registry));
  // The folder replaced by another one: refused.
  std::filesystem::rename(folder, folder.string() + ".old");
  EXPECT_EQ(message_of(d::private_directory(*workspace, registry)),
            "Image staging directory changed");
  std::filesystem::rename(folder.string() + ".old", folder);

  const std::string digest(64, 'c');
  { std::ofstream(folder / digest) << "staged"; }
  ::chmod((folder / digest).c_str(), 0600);
  auto file = vok_os::fs::File::open(folder / digest, O_RDONLY);
  ASSERT_TRUE(file);
  const auto id = *d::identity_of(*file);
  EXPECT_EQ(message_of(d::verify_stage(*file, std::nullopt)), "Image staging file changed");
  EXPECT_EQ(message_of(d::verify_stage(*file, id)), "");
  ::chmod((folder / digest).c_str(), 0644);
  EXPECT_EQ(message_of(d::clean_stage(*staging, digest, id)), "Image staging file changed");
  ::chmod((folder / digest).c_str(), 0600);
  EXPECT_EQ(message_of(d::clean_stage(*staging, digest, d::FileIdentity{id.device, id.inode + 1})),
            "Image staging file changed");
  EXPECT_EQ(message_of(d::clean_stage(*staging, digest, id)), "");
  EXPECT_FALSE(std::filesystem::exists(folder / digest));
  EXPECT_EQ(message_of(d::clean_stage(*staging, digest, id)), "");  // nothing left: done
}

}  // namespace
}  // namespace drafts_test
