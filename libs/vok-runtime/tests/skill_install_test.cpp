// Skill package installation: preview limits, installs from a confirmed digest, the receipt
// limit, skill name conflicts, reinstalls and updates, imports under reviewed ids, removal,
// export and the listing's rows.
#include "vok_runtime/skills/packages/install.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skill_fixtures.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_runtime/engine/registrar.hpp"
#include "vok_runtime/skills/packages/folders.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::skills::packages {
namespace {

namespace fs = std::filesystem;
namespace json = vok_core::json;
using testing::digest_of;
using testing::package_of;
using testing::packaged;
using testing::refusal_of;
using testing::report_package;

// Runs package operations on an engine with a real project: a package is previewed from text,
// installed from the reviewed ones or imported, then listed, updated, exported or removed. Install
// and import both take the digest the person confirmed beside the package or its id. The state the
// operations share is the receipts in the store and the release folders under the store root. The
// project matters because an install also looks for skill names already used in its workspace.
// Each scenario builds its own Installs, so receipts and names do not carry over.
struct Installs : testing::SkillEngine {
  std::string project;
  fs::path workspace;

  // The SkillEngine base is constructed before this body runs, so the store is ready for creating
  // the project.
  Installs() {
    auto made = workspace::create_project(*folder.store, "demo", "");
    project = made->id.str();
    workspace = *workspace::workspace_dir(*folder.store, project);
  }
  // Reads the store anew on each call and dereferences the result, so use it only while the stored
  // receipts are valid.
  std::vector<Receipt> stored() const { return *receipts(*folder.store); }
};

TEST(SkillInstall, Preview) {
  const auto package = report_package();
  const std::string text = *json::to_text(package);
  EXPECT_EQ(*preview(text), package);

  // Spaces after the JSON value are legal whitespace, so the text can be filled to exactly 1048576
  // bytes and still parse. That size passes, and one more space, 1048577 bytes, is refused.
  std::string padded = text + std::string(kMaxImport - text.size(), ' ');
  ASSERT_EQ(padded.size(), 1048576u);
  EXPECT_TRUE(preview(padded));
  padded += ' ';
  EXPECT_EQ(refusal_of(preview(padded)), "Skill package exceeds the 1 MiB import limit");

  // Trailing spaces were accepted above, but other text after the value is a JSON error.
  const auto trailing = preview(text + " x");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().is<AgentError::Json>());
  auto invalid_package = package;
  // The text is still well-formed JSON, so this refusal comes from checking the package, not from
  // parsing.
  invalid_package.id = "Bad";
  EXPECT_EQ(refusal_of(preview(*json::to_text(invalid_package))), "Invalid skill package id");
}

TEST(SkillInstall, InstallsAReviewedPackage) {
  Installs f;
  const auto package = report_package();
  // Registering makes the package a reviewed one; `install` takes just an id and looks the
  // contents up there.
  ASSERT_TRUE(engine::Registrar(f.engine).add_skill_package(package));
  const std::string digest = digest_of(package);

  // A digest the person did not see (the previous version's) installs nothing.
  EXPECT_EQ(
      refusal_of(install(f.engine, f.project, package.id, digest_of(report_package("0.9.0")))),
      "Skill package changed; review the current version");
  // Not even the packages folder was created, so the digest is compared before anything is
  // written.
  EXPECT_FALSE(fs::exists(f.packages()));
  EXPECT_EQ(refusal_of(install(f.engine, f.project, "vok.other", digest)),
            "No reviewed skill package with that id");

  const auto row = install(f.engine, f.project, package.id, digest);
  ASSERT_TRUE(row) << row.error();
  // Comparing the row as text fixes the field names, their order and the null for an absent error.
  // Doubled braces are fmt's escape for literal ones, so the digest is the single value filled in.
  EXPECT_EQ(*json::to_text(*row),
            fmt::format(R"({{"id":"vok.reports","name":"Reports","summary":"","publisher":"Vok",)"
                        R"("version":"1.0.0","digest":"{}","skills":["report"],"installed":true,)"
                        R"("installed_version":"1.0.0","update_available":false,"available":true,)"
                        R"("error":null}})",
                        digest));
  ASSERT_EQ(f.stored().size(), 1u);
  EXPECT_EQ(f.stored()[0], (Receipt{.package = package, .digest = digest, .active = true}));
  EXPECT_TRUE(verify(package, f.packages() / digest));

  // Reinstalling conflicts with nothing and rewrites only the receipt.
  const auto again = install(f.engine, f.project, package.id, digest);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *row);
}

TEST(SkillInstall, UpdateAvailableAfterANewerReviewedVersion) {
  Installs f;
  const auto old_version = report_package("1.0.0");
  // The import has to come before the newer version is registered: once an id is reviewed,
  // importing different contents under it is refused.
  ASSERT_TRUE(
      import_package(f.engine, f.project, *json::to_text(old_version), digest_of(old_version)));
  const auto newer = report_package("2.0.0");
  ASSERT_TRUE(engine::Registrar(f.engine).add_skill_package(newer));
  const auto rows = *list(f.engine);
  // The reviewed package and the receipt share an id and merge into one row. `version` comes from
  // the reviewed package, 2.0.0, and `installed_version` from the receipt, 1.0.0; the difference
  // is what offers the update.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].installed);
  EXPECT_EQ(rows[0].version, "2.0.0");
  EXPECT_EQ(rows[0].installed_version, "1.0.0");
  EXPECT_TRUE(rows[0].update_available);
  EXPECT_TRUE(rows[0].available);

  // Installing the new version writes a new folder; the old one stays.
  ASSERT_TRUE(install(f.engine, f.project, newer.id, digest_of(newer)));
  EXPECT_TRUE(fs::is_directory(f.packages() / digest_of(old_version)));
  EXPECT_TRUE(fs::is_directory(f.packages() / digest_of(newer)));
  // Rows are a snapshot, so the listing is taken again after the install.
  const auto updated = *list(f.engine);
  EXPECT_FALSE(updated[0].update_available);
  EXPECT_EQ(updated[0].installed_version, "2.0.0");
}

TEST(SkillInstall, ReceiptLimit) {
  Installs f;
  // The receipts are inactive and still count, so 128 removed packages are enough to block a new
  // id.
  testing::put_receipts(*f.folder.store, testing::numbered_packages(128), false);
  const auto fresh = report_package();
  EXPECT_EQ(
      refusal_of(import_package(f.engine, f.project, *json::to_text(fresh), digest_of(fresh))),
      "Skill package receipt limit reached; nothing was installed");
  // "p7" already has a receipt among "p0" to "p127", so this import replaces it and the count
  // stays at 128. The limit concerns new ids, not new versions.
  const auto known = package_of("p7", {packaged("s7")}, "2.0.0");
  EXPECT_TRUE(import_package(f.engine, f.project, *json::to_text(known), digest_of(known)));
}

TEST(SkillInstall, SkillNamesAlreadyUsedAreRefused) {
  const auto package = report_package();
  const std::string text = *json::to_text(package);
  const std::string digest = digest_of(package);
  const std::string refused = "A skill named report already exists; nothing was replaced";

  {
    Installs f;  // a file of that name in the project's skills folder
    fs::create_directories(f.workspace / ".agents/skills");
    // A plain file is enough: an entry of that name counts as taken even if it is not a skill
    // folder.
    vok_test::write_file(f.workspace / ".agents/skills/report", "x");
    EXPECT_EQ(refusal_of(import_package(f.engine, f.project, text, digest)), refused);
    EXPECT_TRUE(f.stored().empty());
    Installs clean;  // the same package installs in a project without that name
    EXPECT_TRUE(import_package(clean.engine, clean.project, text, digest));
  }
  {
    Installs f;  // a dangling link in the store's skills folder
    fs::create_directories(f.root() / "skills");
    // The link leads nowhere, so a check that followed it would see a free name. The link itself
    // occupies the name.
    fs::create_symlink(f.root() / "nowhere", f.root() / "skills/report");
    EXPECT_EQ(refusal_of(import_package(f.engine, f.project, text, digest)), refused);
  }
  {
    Installs f;  // a built-in skill
    vok_test::TempDir builtin;
    // The folder is called "reporting" but its SKILL.md declares "report". The conflict is found
    // by the declared name, not the folder's.
    builtin.write("reporting/SKILL.md", testing::skill_md("report"));
    engine::Registrar(f.engine).add_skill_dir(builtin.path());
    EXPECT_EQ(refusal_of(import_package(f.engine, f.project, text, digest)), refused);
  }
  {
    Installs f;  // a skill of another installed package
    // The ids differ, so this is not an update of the same package; the clash is over the skill
    // name alone.
    const auto other = package_of("vok.other", {packaged("report")});
    ASSERT_TRUE(import_package(f.engine, f.project, *json::to_text(other), digest_of(other)));
    EXPECT_EQ(refusal_of(import_package(f.engine, f.project, text, digest)), refused);
    ASSERT_TRUE(remove(f.engine, other.id));  // a removed package no longer holds the name
    EXPECT_TRUE(import_package(f.engine, f.project, text, digest));
  }
}

TEST(SkillInstall, ImportUnderAReviewedId) {
  Installs f;
  const auto reviewed = report_package();
  ASSERT_TRUE(engine::Registrar(f.engine).add_skill_package(reviewed));
  auto changed = reviewed;
  // The digest passed below is taken from the changed package, so it matches the text. The refusal
  // is therefore about who owns the id, not about the digest.
  changed.summary = "changed";
  EXPECT_EQ(
      refusal_of(import_package(f.engine, f.project, *json::to_text(changed), digest_of(changed))),
      "An application package already owns this id");
  // With contents identical to the reviewed package the same id may be imported, and the row then
  // counts as available like an installed reviewed one.
  const auto row =
      import_package(f.engine, f.project, *json::to_text(reviewed), digest_of(reviewed));
  ASSERT_TRUE(row) << row.error();
  EXPECT_TRUE(row->available);
}

TEST(SkillInstall, ImportedPackagesListAfterReviewedOnes) {
  Installs f;
  const auto reviewed = package_of("vok.app", {packaged("app")});
  ASSERT_TRUE(engine::Registrar(f.engine).add_skill_package(reviewed));
  const auto imported = report_package();
  ASSERT_TRUE(import_package(f.engine, f.project, *json::to_text(imported), digest_of(imported)));
  const auto rows = *list(f.engine);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "vok.app");
  EXPECT_FALSE(rows[0].installed);
  EXPECT_EQ(rows[0].installed_version, std::nullopt);
  EXPECT_EQ(rows[1].id, "vok.reports");
  EXPECT_TRUE(rows[1].installed);
  // `available` follows the reviewed packages, not the installation: the imported one is installed
  // but the application does not offer it, so there is no version to update to either.
  EXPECT_FALSE(rows[1].available);
  EXPECT_FALSE(rows[1].update_available);
}

TEST(SkillInstall, RemoveAndExport) {
  Installs f;
  const auto package = report_package();
  // With no receipt at all, removal is refused. After an import the receipt stays behind, so the
  // second `remove` below succeeds although the package is already inactive.
  EXPECT_EQ(refusal_of(remove(f.engine, package.id)), "That skill package is not installed");
  EXPECT_EQ(refusal_of(export_package(f.engine, package.id)),
            "That skill package is not installed");
  ASSERT_TRUE(import_package(f.engine, f.project, *json::to_text(package), digest_of(package)));
  EXPECT_TRUE(remove(f.engine, package.id));
  EXPECT_TRUE(remove(f.engine, package.id));
  ASSERT_EQ(f.stored().size(), 1u);
  EXPECT_FALSE(f.stored()[0].active);
  // Removal turns the receipt inactive and keeps the folder, which is why the export below still
  // works.
  EXPECT_TRUE(fs::is_directory(f.packages() / digest_of(package)));
  // An inactive package that is not reviewed either has no row.
  EXPECT_TRUE(list(f.engine)->empty());
  EXPECT_EQ(*export_package(f.engine, package.id), package);

  // Export verifies the folder against the receipt first, so an edited file stops it even though
  // the receipt still holds the original text.
  vok_test::write_file(f.packages() / digest_of(package) / "report/SKILL.md", "edited");
  EXPECT_EQ(refusal_of(export_package(f.engine, package.id)),
            "Skill package files changed; local data was preserved");
}

TEST(SkillInstall, TamperedAndInvalidInstalls) {
  Installs f;
  const auto package = report_package();
  ASSERT_TRUE(import_package(f.engine, f.project, *json::to_text(package), digest_of(package)));
  vok_test::write_file(f.packages() / digest_of(package) / "report/extra.md", "x");
  // A tampered folder does not fail the listing; the refusal moves into that row's `error` and the
  // package still shows as installed.
  const auto rows = *list(f.engine);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].installed);
  EXPECT_EQ(rows[0].error, "Skill package has unowned files; local data was preserved");

  // A receipt whose package no longer matches its digest stops every operation that reads.
  auto receipt = f.stored()[0];
  // Only the summary changes, so the digest kept in the receipt no longer fits the package.
  receipt.package.summary = "edited";
  ASSERT_TRUE(f.folder.store->records().put("skill_package", package.id, "store",
                                            *json::to_value(receipt)));
  const std::string bad = "Invalid skill package receipt; existing data was preserved";
  EXPECT_EQ(refusal_of(list(f.engine)), bad);
  EXPECT_EQ(refusal_of(export_package(f.engine, package.id)), bad);
  EXPECT_EQ(refusal_of(remove(f.engine, package.id)), bad);
  EXPECT_EQ(refusal_of(directories(f.engine)), bad);
  // This package has nothing to do with the bad receipt, but an import reads all receipts and so
  // is refused too.
  const auto other = package_of("vok.other", {packaged("other")});
  EXPECT_EQ(
      refusal_of(import_package(f.engine, f.project, *json::to_text(other), digest_of(other))),
      bad);
}

TEST(SkillInstall, OperationsFailAtOnceWhileTheLockIsHeld) {
  Installs f;
  const auto package = report_package();
  // The lock file lives in the packages folder, so the folder has to exist before `lock` is
  // called.
  const auto packages = *child_directory(f.root(), kPackagesFolder);
  // The result needs a name: a temporary would be destroyed at the end of the statement and
  // release the lock.
  const auto held = lock(packages);
  ASSERT_TRUE(held);
  const std::string busy = "Another skill package operation is running";
  EXPECT_EQ(
      refusal_of(import_package(f.engine, f.project, *json::to_text(package), digest_of(package))),
      busy);
  EXPECT_EQ(refusal_of(remove(f.engine, package.id)), busy);
  EXPECT_TRUE(list(f.engine));  // listing takes no lock
}

}  // namespace
}  // namespace vok_runtime::skills::packages
