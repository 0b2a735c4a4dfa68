// The kinds of the agent profiles, the project's lasting approvals and skills: "profiles" (the
// named profiles the project's orchestrator offers its agents), "grants" and "grant_remove" (the
// "always allow" answers kept for the project, and withdrawing one), "skills" (the skills the
// project sees, each marked when chat offers it), and the skill packages: "skill_packages"
// (a package text reviewed, an installed package exported, or the list),
// "skill_package_install" (from its text, or a reviewed package by id, only with the digest
// the person reviewed) and "skill_package_remove". Installs and removals run on the call's
// thread; the packages' own lock keeps them apart.
#include <array>
#include <string>
#include <vector>

#include "context.hpp"
#include "feature_rows.hpp"
#include "resource/call.hpp"
#include "resource/kind_params.hpp"
#include "resource/orchestrated.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_host/answers.hpp"
#include "vok_interact/skills/skill_records.hpp"
#include "vok_interact/skills/skills.hpp"
#include "vok_runtime/approval/gate.hpp"
#include "vok_runtime/approval/grant_records.hpp"
#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/skills/package_records.hpp"
#include "vok_runtime/skills/packages/install.hpp"
#include "vok_sdk/parts.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_host::resource {

namespace {

namespace packages = vok_runtime::skills::packages;

// "grant_remove": the grant's class; "skill_packages" and "skill_package_install": a package
// by its "source" or its "id" (each key alone chooses, whatever it holds), with its digest;
// "skill_package_remove": the package.
struct SkillInput {
  std::string grant_class;
  std::optional<Value> source;
  std::optional<Value> id;
  std::string digest;
};
constexpr auto kSkillInput = params::record<SkillInput>(
    params::field("class", &SkillInput::grant_class), params::field("source", &SkillInput::source),
    params::field("id", &SkillInput::id), params::field("digest", &SkillInput::digest));

// A member's text when it is one, else "".
std::string skill_text(const std::optional<Value>& v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

template <class T>
Result<T> from_runtime(vok_runtime::Result<T> r) {
  if (!r) return fail(r.error().message());
  return std::move(*r);
}

// One of the orchestrator's named profiles: its name and what it is for.
struct ProfileShown {
  std::string name;
  std::string summary;
};
constexpr auto kProfileShown =
    answers::record<ProfileShown>(vok_core::json::field("name", &ProfileShown::name),
                                  vok_core::json::field("summary", &ProfileShown::summary));

// The orchestrator's named profiles in its order.
Result<Value> profiles_kind(const Context& x, const Call& call, const CancelToken& cancel) {
  const SharedOrchestrator orchestrator = VOK_TRY(resource_orchestrator(x, call, cancel));
  std::vector<ProfileShown> shown;
  for (const auto& profile : orchestrator->team().profiles())
    shown.push_back({.name = profile.name, .summary = profile.summary});
  return answers::list_of(kProfileShown, shown);
}

Result<Value> grants_kind(const Context& x, const Call& call, const CancelToken&) {
  return answers::json_of(
      vok_runtime::approval::lasting_grants(*x.engine->store(), call.project.id.str()));
}

// "grant_remove": whether the project held the lasting grant.
struct GrantRemoved {
  bool removed = false;
};
constexpr auto kGrantRemoved =
    answers::record<GrantRemoved>(vok_core::json::field("removed", &GrantRemoved::removed));

Result<Value> grant_remove_kind(const Context& x, const Call& call, const SkillInput& input,
                                const CancelToken&) {
  const bool removed = vok_runtime::approval::remove_lasting_grant(
      *x.engine->store(), call.project.id.str(), input.grant_class);
  return answers::of(kGrantRemoved, GrantRemoved{.removed = removed});
}

Result<Value> skills_kind(const Context& x, const Call& call, const CancelToken&) {
  return answers::json_of(vok_interact::skills::list_for(
      *x.engine, call.project.id.str(), x.agents().facade().parts().allowed_skills));
}

// What "skill_packages" answers for a package's text: the digest an install must name, and the
// package read from it.
struct PackageReview {
  std::string digest;
  packages::SkillPackage package;
};
constexpr auto kPackageReview =
    answers::record<PackageReview>(vok_core::json::field("digest", &PackageReview::digest),
                                   vok_core::json::field("package", &PackageReview::package));

// The members the page reads as records or words of their own.
constexpr auto kPackageReviewTypes = std::to_array<answers::PageType>({
    {.member = "package", .type = "PackageContents"},
});
constexpr auto kSkillPackageTypes = std::to_array<answers::PageType>({
    {.member = "skills", .type = "PackagedSkill[]"},
});
constexpr auto kPackagedSkillTypes = std::to_array<answers::PageType>({
    {.member = "files", .type = "Record<string, string>"},
});
constexpr auto kSkillViewTypes = std::to_array<answers::PageType>({
    {.member = "scope", .type = "SkillScope"},
});

Result<Value> skill_packages_kind(const Context& x, const Call&, const SkillInput& input,
                                  const CancelToken&) {
  if (input.source) {
    PackageReview review{
        .digest = {},
        .package = VOK_TRY(from_runtime(packages::preview(skill_text(input.source))))};
    auto digest = review.package.digest();
    if (!digest) return fail(digest.error().message());
    review.digest = std::move(*digest);
    return answers::of(kPackageReview, review);
  }
  if (input.id)
    return answers::json_of(
        VOK_TRY(from_runtime(packages::export_package(*x.engine, skill_text(input.id)))));
  auto listed = vok_interact::skills::packages(*x.engine);
  if (!listed) return fail(listed.error().message());
  return answers::json_of(*listed);
}

Result<Value> skill_package_install_kind(const Context& x, const Call& call,
                                         const SkillInput& input, const CancelToken&) {
  const std::string project = call.project.id.str();
  if (input.source)
    return answers::json_of(VOK_TRY(from_runtime(
        packages::import_package(*x.engine, project, skill_text(input.source), input.digest))));
  auto installed =
      vok_interact::skills::install_package(*x.engine, project, skill_text(input.id), input.digest);
  if (!installed) return fail(installed.error().message());
  return answers::json_of(*installed);
}

Result<Value> skill_package_remove_kind(const Context& x, const Call&, const SkillInput& input,
                                        const CancelToken&) {
  if (auto removed = vok_interact::skills::remove_package(*x.engine, skill_text(input.id));
      !removed)
    return fail(removed.error().message());
  return answers::done();
}

}  // namespace

std::span<const KindRow> skill_rows() {
  // Seeing (profiles too) and withdrawing a lasting approval (it only takes authority away)
  // are a paired device's too; changing what is installed is the owner's.
  static constexpr auto kRows = std::to_array<KindRow>({
      kind_row(OperationKind::Profiles)
          .device()
          .by(inputs::none<&profiles_kind>)
          .returns_page("AgentProfile[]"),
      kind_row(OperationKind::Grants)
          .device()
          .by(inputs::none<&grants_kind>)
          .returns_page("StoredGrant[]"),
      kind_row(OperationKind::GrantRemove)
          .device()
          .by(inputs::reads<kSkillInput, &grant_remove_kind>)
          .returns(answers::shape<kGrantRemoved>),
      kind_row(OperationKind::Skills)
          .device()
          .by(inputs::none<&skills_kind>)
          .returns_page("SkillView[]"),
      // The list; a text reviewed (its digest and package); an installed package exported.
      kind_row(OperationKind::SkillPackages)
          .device()
          .by(inputs::reads<kSkillInput, &skill_packages_kind>)
          .returns_page("SkillPackage[] | PackageReview | PackageContents"),
      kind_row(OperationKind::SkillPackageInstall)
          .owner()
          .by(inputs::reads<kSkillInput, &skill_package_install_kind>)
          .returns_page("SkillPackage"),
      kind_row(OperationKind::SkillPackageRemove)
          .owner()
          .by(inputs::reads<kSkillInput, &skill_package_remove_kind>)
          .returns(answers::shape<answers::kDone>),
  });
  return kRows;
}

}  // namespace vok_host::resource

namespace vok_host {

std::span<const rows::PageRecord> skill_records() {
  namespace packages = vok_runtime::skills::packages;
  static constexpr auto kRecords = std::to_array<rows::PageRecord>({
      {"AgentProfile", answers::record_shape<resource::kProfileShown>},
      // A skill as the project sees it, a listed or installed package ("SkillPackage"), a
      // package whole as exported or reviewed ("PackageContents") and one of its skills.
      {"SkillView", answers::typed_record_shape<vok_interact::skills::records::kSkillView,
                                                resource::kSkillViewTypes>},
      {"SkillPackage", answers::record_shape<packages::records::kPackageView>},
      {"PackageContents",
       answers::typed_record_shape<packages::records::kSkillPackage, resource::kSkillPackageTypes>},
      {"PackagedSkill", answers::typed_record_shape<packages::records::kPackagedSkill,
                                                    resource::kPackagedSkillTypes>},
      {"PackageReview",
       answers::typed_record_shape<resource::kPackageReview, resource::kPackageReviewTypes>},
      // A lasting grant as "grants" lists it, from the table its codec writes with.
      {"StoredGrant", answers::record_shape<vok_runtime::approval::records::kLastingGrant>},
  });
  return kRecords;
}

}  // namespace vok_host
