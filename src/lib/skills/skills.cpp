// The built-in skill packages (skills.hpp). The texts are the skills themselves: what an
// agent reads when it loads one.
#include "vok_desktop/skills/skills.hpp"

#include <string>

#include "vok_runtime/engine/engine.hpp"
#include "vok_runtime/engine/registrar.hpp"
#include "vok_sdk/vok.hpp"

namespace vok_desktop::skills {

namespace {

using vok_runtime::skills::packages::PackagedSkill;
using vok_runtime::skills::packages::SkillPackage;

// The complete SKILL.md, held as a raw string: every character up to the closing mark is part of
// what the agent reads, so a C++ comment placed inside would become skill text. The front matter
// fence must follow the opening parenthesis directly, or the text would begin with a blank line.
// Its name field equals the skill name given to package() below; change both together. The text
// sends the reader to references/channels.md, so the package must carry a file under exactly that
// path.
constexpr const char* kContentOperations = R"md(---
name: content-operations
description: "Plan editorial work, develop a content calendar, repurpose evidence into channel-specific drafts, and review content performance. Use for a chief of content, editorial lead, content strategy or social publishing preparation."
metadata:
  author: VOK
  version: 0.1.0-draft
---
# Content Operations

## Brief and production

- Start from the audience: who reads this, what they already believe, and what should change
  for them after reading. Write that down in two or three sentences before drafting.
- Keep an evidence ledger for every batch: each claim with its source and the date the source
  was read. A claim without a source is either removed or marked as opinion.
- Make one distinct item per channel. Repurpose the evidence, not the wording: a thread, a
  newsletter section and a short video script each get their own opening, length and call to
  action.
- Calendar entries keep the draft, its revision, the account it is for, the local time and
  the time zone of publication. Two entries never share one draft revision by accident.

## Publication and recovery

- Read references/channels.md before preparing anything for publication; it says which
  transport each channel has and which needs a manual handoff.
- Never post without an authorization bound to the exact account and the exact revision. A
  changed draft needs a new authorization.
- Where no transport exists, prepare a manual handoff: the final text, media, account, time
  and a checklist the person follows.
- When a submission's outcome is uncertain (a time-out, an unclear answer), reconcile first:
  look at the channel for the item before retrying, so nothing is published twice.
- Record an item as Published only when the published item was seen and its address noted.

## Learn

- Compare accepted drafts and their outcomes with a baseline from earlier batches: reach,
  replies, clicks or whatever the brief named as the measure.
- Separate what was observed from what it might mean.
- End with the revised batch and one next experiment: a single change, the measure, and when
  to look again.
)md";

// The reference that content-operations tells the agent to read before it prepares a publication.
// It is an ordinary Markdown file beside SKILL.md and so has no front matter. The text states its
// own review date and asks for a new look at the sources after three months; whoever changes a
// transport row should check the sources listed below the table and bring that date up to date,
// because the agent judges the age of the notes by it.
constexpr const char* kChannels = R"md(# Channel transport notes

Reviewed 2026-10-29. Check the primary sources again when a note is older than three months.

| Channel | Transport choice |
|---|---|
| X | Publish through the official API with the person's own developer access; otherwise a manual handoff with the final text and media. |
| Instagram | Publishing through the official API needs a professional account linked to a business page; personal accounts get a manual handoff. |
| Facebook | Pages publish through the official Graph API with a page token the person grants; profiles get a manual handoff. |
| WhatsApp | Business messages go through the official Business Platform with approved templates; never message people who did not opt in. |

Primary sources:

- X developer documentation: https://developer.x.com/en/docs
- Instagram Platform documentation: https://developers.facebook.com/docs/instagram-platform
- Facebook Pages API documentation: https://developers.facebook.com/docs/pages-api
- WhatsApp Business Platform documentation: https://developers.facebook.com/docs/whatsapp

A proposed calendar, a reminder, an accepted schedule and a verified publication are four
different things. Keep them apart in every report: a proposal is not accepted until the
person says so, a reminder publishes nothing, an accepted schedule is not yet published, and
only a publication that was seen on the channel counts as published.
)md";

// Stands alone: the text names no reference file, so its package holds SKILL.md and nothing else.
// If a reference is added to the text, packages() needs an entry for it as well. The last section
// draws the line between work the agent may prepare freely and acts that need the person's
// authority, such as contacting people or setting prices; keep that line when editing the rest.
constexpr const char* kMarketingSales = R"md(---
name: marketing-sales
description: "Develop positioning, buyer research, go-to-market experiments, sales discovery and pilot proposals from real evidence. Use for marketing leadership, a CMO, sales planning or a commercial review."
metadata:
  author: VOK
  version: 0.1.0-draft
---
# Marketing and Sales

## Diagnose the commercial job

- Name the buyer, the situation that makes them look for a solution, the alternative they use
  today, the consequence of doing nothing, and the path by which they buy.
- Pick the current constraint: not enough of the right people hear of the offer, they hear but
  do not believe it, they believe but do not buy, or they buy but do not stay. Work on that one.

## Prepare work that can change a decision

- Positioning is tied to proof: each claim about the offer points to a customer result, a
  demonstration or a dated primary source.
- Research uses dated primary sources: the buyer's own words, public filings, pricing pages,
  reviews. Note the date each was read.
- An experiment names its audience, the one change, the baseline, the measure, the bound (time
  or money) and the decision it will inform.
- Discovery questions ask about the buyer's situation and past behaviour, not about opinions of
  the offer.
- Pilots are concrete: scope, duration, success measure, price and who decides at the end.

## Authority and output

- Prepare freely: research, drafts, lists, plans and models.
- Contacting people, publishing, buying ads, setting prices and making commitments need the
  person's authority for that exact action.
- Report observation, interpretation and the next decision apart, so the person can disagree
  with one without losing the others.
)md";

// The description is the line that says when the skill applies, and it stays on one line in double
// quotes so that its punctuation cannot be read as YAML syntax. The table maps a need to one work
// product, and the sections after it apply to whichever product was chosen. Money, hiring, access
// rights and contracts are to be prepared here but not carried out.
constexpr const char* kBusinessOperations = R"md(---
name: business-operations
description: "Prepare strategy decisions, operating plans, process improvements and business reviews. Use for CEO or CSO strategy work, COO operations, management planning or cross-functional execution."
metadata:
  author: VOK
  version: 0.1.0-draft
---
# Business Decisions and Operations

## Choose the work product

| Need | Work product |
|---|---|
| A choice between options | Decision memo: the question, options, evidence, recommendation, what would change it |
| A goal for a period | Operating plan: outcomes, owners, milestones, resources, risks |
| Work that keeps going wrong | Process repair: the current flow, where it fails, the change, how to verify it |
| A look back at results | Business review: results against plan, causes, decisions needed |

## Make execution explicit

- Every plan ends in an inspectable result: a document, a number, a shipped change.
- Name the constraint that limits the result and work on it first.
- One owner per deliverable; shared ownership is no ownership.
- Estimates are ranges with their assumptions written next to them.
- Never invent figures. A missing number is marked as missing, with where to get it.

## Decision and handoff

- Do reversible, local work directly: analysis, drafts, models, checklists.
- Money, hiring, access rights and contracts are prepared for the proper decision maker, with
  the recommendation and what is needed to decide, never executed on your own.
)md";

// The sections follow the order of the work: reproduce first, then change and verify, then hand
// over. The version in the front matter is that of the skill text, written out in each text by
// hand; package() sets the package's version separately, so changing one does not change the
// other.
constexpr const char* kSoftwareDelivery = R"md(---
name: software-delivery
description: "Investigate and implement a concrete software change with repository boundaries, dependency ownership, regression evidence and a reviewable handoff. Use for coding work or technical delivery across an existing project."
metadata:
  author: VOK
  version: 0.1.0-draft
---
# Software Delivery

## Establish the candidate

- Reproduce the problem against the current source before changing anything.
- Check the versions in use and where each dependency comes from; do not fix a vendored or
  generated file by hand when its source lives elsewhere.
- Keep other people's work: uncommitted changes, branches and local settings stay as they are.
- Choose the smallest change that solves the problem.

## Verify the right thing

- Write a regression test that shows the failure before the fix and passes after it.
- Exercise the real surface a user touches, not only an inner function.
- Run the project's own checks: tests, build, linters, type checks.
- Never loosen an acceptance bound (a time-out, a tolerance, a skipped test) to make a check
  pass.

## Complete and preserve

- Review the whole diff before handing it over.
- Follow the project's release authority: who merges, who deploys, which branch.
- Keep the evidence: the commands run and their results.
- Update the existing records (changelog, issue, documentation) rather than starting new ones.
)md";

// Wraps one skill in a package of its own. The package id is the skill name with a prefix, so
// "marketing-sales" becomes "vok.marketing-sales", while the skill inside keeps the bare name. The
// parameter name is the title of the package, not the name of the skill. The files map goes from a
// path within the skill to the text of that file.
SkillPackage package(const char* skill, const char* name, const char* summary,
                     std::map<std::string, std::string> files) {
  // The prefix is made a std::string first because two C strings cannot be joined with +.
  // Designated initialisers have to follow the order in which the struct declares its fields, so
  // lines here cannot be swapped freely. Publisher and version are the same for all packages built
  // here.
  return SkillPackage{.id = std::string("vok.") + skill,
                      .name = name,
                      .summary = summary,
                      .publisher = "VOK",
                      .version = "0.1.0-preview.1",
                      .skills = {PackagedSkill{.name = skill, .files = std::move(files)}}};
}

}  // namespace

// Builds a new list with its own copies of the texts on each call, so a caller may move the
// packages out. The order here is also the order of registration.
std::vector<SkillPackage> packages() {
  std::vector<SkillPackage> out;
  // The only package with two files. The second key has to match the path written in the skill
  // text, or the agent would be sent to a file that is not there.
  out.push_back(package("content-operations", "Content operations",
                        "Plan content, prepare posts and review results.",
                        {{"SKILL.md", kContentOperations}, {"references/channels.md", kChannels}}));
  out.push_back(package("marketing-sales", "Marketing and sales",
                        "Research buyers, test positioning and prepare sales work.",
                        {{"SKILL.md", kMarketingSales}}));
  out.push_back(package("business-operations", "Business operations",
                        "Prepare strategy decisions, operating plans and business reviews.",
                        {{"SKILL.md", kBusinessOperations}}));
  // To add a skill, write its text above and push one more package here; register_packages picks
  // it up without a change.
  out.push_back(package("software-delivery", "Software delivery",
                        "Investigate, build and verify changes in an existing project.",
                        {{"SKILL.md", kSoftwareDelivery}}));
  return out;
}

// Where the packages go is left to the caller's add function, so the same list can be registered
// with something other than an engine. VOK_TRY hands the first failed status back to the caller
// and the remaining packages are not offered. Packages added before the failure are not taken back
// here.
vok_runtime::Status register_packages(const std::function<vok_runtime::Status(SkillPackage)>& add) {
  // The list returned by packages() lives until the loop ends and nobody else sees it, so each
  // package can be moved out of it.
  for (auto& p : packages()) VOK_TRY(add(std::move(p)));
  return {};
}

// Registers the built-in packages with the engine inside vok, and returns the first failure or an
// empty status.
vok_runtime::Status register_skills(vok_sdk::Vok& vok) {
  vok_runtime::engine::Registrar registrar(vok.engine_mut());
  // Capturing the registrar by reference is enough: register_packages calls the function only
  // while it runs and does not store it, so the local registrar outlives each use.
  return register_packages(
      [&](SkillPackage p) { return registrar.add_skill_package(std::move(p)); });
}

}  // namespace vok_desktop::skills
