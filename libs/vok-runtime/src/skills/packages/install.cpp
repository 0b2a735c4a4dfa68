// Skill package installation: preview, install from a confirmed digest, import, remove,
// export and the listing of reviewed and installed packages with their update state.
#include "vok_runtime/skills/packages/install.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "vok_core/json/codec.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/skills/catalog.hpp"
#include "vok_runtime/skills/packages/folders.hpp"
#include "vok_runtime/workspace/workspace.hpp"
#include "vok_store/store.hpp"

namespace vok_runtime::skills::packages {

namespace {

namespace fs = std::filesystem;
namespace json = vok_core::json;

AgentError install_refusal(std::string_view text) {
  return invalid(std::string(text));
}

// The first receipt with this id that is active (or any, when `active_only` is off).
const Receipt* receipt_of(const std::vector<Receipt>& all, std::string_view id, bool active_only) {
  // The result points into `all`, so it holds only while that vector lives and is not changed.
  const auto it = std::ranges::find_if(all, [&](const Receipt& receipt) {
    return receipt.package.id == id && (receipt.active || !active_only);
  });
  return it == all.end() ? nullptr : &*it;
}

const SkillPackage* reviewed(const engine::Engine& engine, std::string_view id) {
  for (const auto& package : engine.skill_packages())
    if (package->id == id) return package.get();
  return nullptr;
}

// The refusal of a package skill whose name is already used, or nothing.
Status check_names(const engine::Engine& engine, std::string_view project,
                   const SkillPackage& package, const std::vector<Receipt>& installed) {
  const fs::path workspace = VOK_TRY(workspace::workspace_dir(*engine.store(), project));
  const fs::path project_skills = workspace / ".agents" / "skills";
  const fs::path store_skills = engine.store()->root() / "skills";
  // All three places where a skill can come from are searched: the project, the store and the
  // engine's own folders.
  SkillDirs folders{{project_skills, SkillScope::Project}, {store_skills, SkillScope::Store}};
  for (const auto& folder : engine.skill_dirs()) folders.emplace_back(folder, SkillScope::Builtin);
  const Discovery discovered = discover(folders);

  for (const auto& skill : package.skills) {
    const auto taken = [&] {
      return install_refusal(
          fmt::format("A skill named {} already exists; nothing was replaced", skill.name));
    };
    // This looks at the bare path, so any entry with the name blocks the install, even a plain
    // file or a link without a target.
    if (VOK_TRY(packages::exists(project_skills / skill.name))) return std::unexpected(taken());
    if (VOK_TRY(packages::exists(store_skills / skill.name))) return std::unexpected(taken());
    // Names that discovery held back count as taken too, not just the skills it offers.
    if (std::ranges::find(discovered.skills, skill.name, &Skill::name) != discovered.skills.end() ||
        std::ranges::find(discovered.held_back, skill.name) != discovered.held_back.end())
      return std::unexpected(taken());
    for (const auto& receipt : installed) {
      // The package's own receipt is skipped, or an update could not keep its skill names.
      // Inactive receipts reserve no names, so a removed package does not block others.
      if (!receipt.active || receipt.package.id == package.id) continue;
      if (std::ranges::find(receipt.package.skills, skill.name, &PackagedSkill::name) !=
          receipt.package.skills.end())
        return std::unexpected(taken());
    }
  }
  return {};
}

// The packages folder under the store root, made when missing.
Result<fs::path> packages_folder(const engine::Engine& engine) {
  return child_directory(engine.store()->root(), kPackagesFolder);
}

Status store_receipt(const engine::Engine& engine, const Receipt& receipt) {
  const json::Value body = VOK_TRY(json::to_value(receipt));
  // The record is keyed by package id. Install and remove both write through here and so address
  // the same record for a package.
  VOK_TRY(engine.store()->records().put(kReceiptKind, receipt.package.id, kReceiptScope, body));
  return {};
}

}  // namespace

Result<SkillPackage> preview(std::string_view text) {
  // The size is checked before parsing, so an oversized text costs no parsing work.
  if (text.size() > kMaxImport)
    return std::unexpected(install_refusal("Skill package exceeds the 1 MiB import limit"));
  SkillPackage package = VOK_TRY(json::from_text<SkillPackage>(text));
  // Parsing only proves the shape; the naming, path and size rules are checked here, before the
  // caller gets the package.
  VOK_TRY(package.validate());
  return package;
}

Result<PackageView> install_data(const engine::Engine& engine, std::string_view project,
                                 const SkillPackage& package, std::string_view digest) {
  // The digest is the one the caller confirmed. It is computed again from the package at hand, so
  // content that changed since then is not installed.
  if (VOK_TRY(package.digest()) != digest)
    return std::unexpected(install_refusal("Skill package changed; review the current version"));
  const fs::path packages = VOK_TRY(packages_folder(engine));
  // The lock is taken before the receipts are read and held to the end. Otherwise two installs
  // could both find a name free and both take it.
  const vok_os::fs::File held = VOK_TRY(lock(packages));

  const std::vector<Receipt> installed = VOK_TRY(receipts(*engine.store()));
  // The limit stops only ids without a receipt. At the limit an update still goes through because
  // it adds no record; inactive receipts count towards the limit too.
  if (installed.size() >= kMaxReceipts && receipt_of(installed, package.id, false) == nullptr)
    return std::unexpected(
        install_refusal("Skill package receipt limit reached; nothing was installed"));
  VOK_TRY(check_names(engine, project, package, installed));

  // The files come before the receipt. If writing fails, the earlier receipt still stands, and no
  // new receipt points to a release that was not completed.
  std::string written = VOK_TRY(prepare(package, packages));
  const Receipt receipt{.package = package, .digest = std::move(written), .active = true};
  VOK_TRY(store_receipt(engine, receipt));

  // The row is read back through `list`, so the caller sees the stored state, including any error
  // found while verifying the release.
  const auto rows = VOK_TRY(list(engine));
  const auto row = std::ranges::find(rows, package.id, &PackageView::id);
  if (row == rows.end())
    return std::unexpected(install_refusal("Installed package could not be read"));
  return *row;
}

Result<PackageView> install(const engine::Engine& engine, std::string_view project,
                            std::string_view id, std::string_view digest) {
  // The content comes from the engine's registered packages; the caller supplies only the id and
  // the digest it confirmed.
  const SkillPackage* package = reviewed(engine, id);
  if (package == nullptr)
    return std::unexpected(install_refusal("No reviewed skill package with that id"));
  return install_data(engine, project, *package, digest);
}

Result<PackageView> import_package(const engine::Engine& engine, std::string_view project,
                                   std::string_view text, std::string_view digest) {
  const SkillPackage package = VOK_TRY(preview(text));
  if (const SkillPackage* owner = reviewed(engine, package.id)) {
    const auto owner_digest = owner->digest();
    // An id that the engine has registered can be imported only with the registered package's
    // digest. `install_data` then compares that digest with the imported content, so both must be
    // the same package. An owner whose digest cannot be computed refuses as well.
    if (!owner_digest || *owner_digest != digest)
      return std::unexpected(install_refusal("An application package already owns this id"));
  }
  return install_data(engine, project, package, digest);
}

Status remove(const engine::Engine& engine, std::string_view id) {
  const fs::path packages = VOK_TRY(packages_folder(engine));
  // Taken before the receipts are read, so an install running at the same time cannot have its new
  // receipt overwritten by an older copy.
  const vok_os::fs::File held = VOK_TRY(lock(packages));
  const std::vector<Receipt> installed = VOK_TRY(receipts(*engine.store()));
  // Inactive receipts are found too, so removing a package twice succeeds; only an id without any
  // receipt is refused.
  const Receipt* found = receipt_of(installed, id, false);
  if (found == nullptr)
    return std::unexpected(install_refusal("That skill package is not installed"));
  // Removal only writes the receipt back as inactive. The release folder stays on disk, which is
  // why `export_package` can still serve a removed package.
  Receipt removed = *found;
  removed.active = false;
  return store_receipt(engine, removed);
}

Result<SkillPackage> export_package(const engine::Engine& engine, std::string_view id) {
  const std::vector<Receipt> installed = VOK_TRY(receipts(*engine.store()));
  const Receipt* found = receipt_of(installed, id, false);
  if (found == nullptr)
    return std::unexpected(install_refusal("That skill package is not installed"));
  const fs::path folder = VOK_TRY(release(engine, found->digest));
  // The release on disk must still match, though the package returned is the receipt's copy; a
  // damaged or missing release makes the export fail.
  VOK_TRY(verify(found->package, folder));
  return found->package;
}

Result<std::vector<PackageView>> list(const engine::Engine& engine) {
  const std::vector<Receipt> installed = VOK_TRY(receipts(*engine.store()));
  // The entries point into the engine's packages and into `installed`, so `installed` must not
  // change while the rows are built. The flag says whether the engine offers the package.
  std::vector<std::pair<const SkillPackage*, bool>> entries;
  // Registered packages come first. An installed package is added only if its id is not
  // registered, so it does not appear a second time.
  for (const auto& package : engine.skill_packages()) entries.emplace_back(package.get(), true);
  for (const auto& receipt : installed)
    if (receipt.active && reviewed(engine, receipt.package.id) == nullptr)
      entries.emplace_back(&receipt.package, false);

  std::vector<PackageView> rows;
  rows.reserve(entries.size());
  for (const auto& [package, available] : entries) {
    PackageView row;
    row.id = package->id;
    row.name = package->name;
    row.summary = package->summary;
    row.publisher = package->publisher;
    row.version = package->version;
    // A package whose digest cannot be computed fails the whole listing, unlike a damaged release,
    // which only marks its own row.
    row.digest = VOK_TRY(package->digest());
    row.available = available;
    for (const auto& skill : package->skills) row.skills.push_back(skill.name);
    // Only an active receipt counts as installed, so a removed package that is still registered is
    // listed as available but not installed.
    if (const Receipt* receipt = receipt_of(installed, package->id, true)) {
      row.installed = true;
      row.installed_version = receipt->package.version;
      // The digests are compared, not the versions, so changed content under the same version
      // shows as an update. For a row built from the receipt itself both digests are equal and
      // this stays false.
      row.update_available = receipt->digest != row.digest;
      auto folder = release(engine, receipt->digest);
      Status intact = folder ? verify(receipt->package, *folder)
                             : Status(std::unexpected(std::move(folder).error()));
      // A missing or altered release is reported in the row, so one broken package does not hide
      // the others.
      if (!intact) row.error = intact.error().message();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vok_runtime::skills::packages
