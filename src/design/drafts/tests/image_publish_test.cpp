// A saved edit's staged image published into a point project: refused while the tool is
// disabled, then inspected, staged, published whole under its asset name, recorded installed
// with its staged file removed, and published again from the asset already there; a saved
// edit without an image refused.
#include "vok_design_drafts/publish/image_publish.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "design_fixture.hpp"
#include "draft_fixture.hpp"
#include "vok_design/control/authority.hpp"
#include "vok_design/encoding/encode.hpp"
#include "vok_design/project/batches.hpp"
#include "vok_design/project/guarded_project.hpp"
#include "vok_design_export/fonts/font_catalog.hpp"
#include "vok_net/base64.hpp"
#include "vok_os/fs/file.hpp"

namespace drafts_test {
namespace {

// Encodes a 3 by 2 RGBA image in memory with libpng's simplified API. The writer runs twice: with
// a null buffer it only reports the room needed, then it fills a string of that size.
std::string small_png() {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 3;
  image.height = 2;
  image.format = PNG_FORMAT_RGBA;
  // Four bytes a pixel gives 3 * 2 * 4 = 24 bytes, all 200. The row stride of 0 passed below tells
  // libpng that rows are packed, here 12 bytes each.
  const std::vector<unsigned char> rgba(3 * 2 * 4, 200);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  // The second call sets size to the bytes really written. Any spare tail must go, because the
  // digest and the byte count compared later are taken over this whole string.
  out.resize(size);
  return out;
}

// A saved edit `id` of the project holding `png` as its staged image.
d::Draft save_image_draft(DraftProject& f, const std::string& id, const std::string& png) {
  d::Draft draft;
  draft.location = {"runtime-1", f.p, ""};
  draft.document = design_test::one_screen().doc;
  draft.checkpoint = true;
  // The digest is taken over the raw PNG bytes, not over their base64 text. The same value later
  // keys the registry slot and ends the asset's file name.
  draft.pending_image = d::PendingImage{d::digest(png), vok_net::base64(png), std::nullopt};
  auto validated = d::validate(draft, "runtime-1", f.p);
  EXPECT_TRUE(validated) << message_of(validated);
  // ASSERT macros need a function returning void, so a failed validation is only recorded above
  // and this check keeps the empty result from being dereferenced.
  if (validated) {
    EXPECT_EQ(message_of(f.drafts->save(id, *validated)), "");
  }
  // Returns the draft as built here, not the validated form, so a caller can copy it, drop the
  // image and validate it again under another id.
  return draft;
}

// The point format made and the tool enabled.
void enable_studio(DraftProject& f) {
  // The project lock is held until the function returns, so it covers the exchange below.
  auto lock = *f.source->lock_project(f.p);
  const std::string initial =
      *vok_design::encoding::encode(vok_design::control::v2::Authority::initial(f.p));
  const std::string enabled =
      *vok_design::encoding::encode(*vok_design::control::v2::Authority::initial(f.p).enable());
  // Swaps the encoded initial authority for the enabled one, so the project must still hold the
  // initial record that initialize_v2_disabled leaves. The check at the end wants both a call that
  // succeeded and a swap that happened; its failure leaves this helper only, not the calling test.
  auto on = vok_design::project::compare_put_inner(
      *f.source, lock, f.p, {{vok_design::core_source::keys::Authority{}, enabled, initial}}, {},
      {std::nullopt, std::nullopt, true});
  ASSERT_TRUE(on && *on);
}

// The steps share one project and build on each other, so their order matters. The registry holds
// one slot after the font and two after the image, a third is added by hand, and removing its
// saved edit brings the count back to two.
TEST(ImagePublish, PublishesAStagedImageOnce) {
  DraftProject f;
  namespace vp = vok_design::project;
  ASSERT_EQ(vp::initialize_v2_disabled(*f.source, f.p), true);
  const std::string png = small_png();
  const d::Draft draft = save_image_draft(f, "img", png);

  // The saved edit and its image are already stored at this point, so the refusal comes from the
  // disabled state and not from missing input.
  EXPECT_EQ(message_of(d::publish_image(*f.drafts, "img")), "Design Studio is disabled");
  enable_studio(f);
  // A built-in font installed as an ordinary asset, twice with the same answer.
  EXPECT_EQ(message_of(d::publish_font(*f.source, "inter")), "Choose a bundled font");
  // Family names are matched with their case: "inter" was refused above, while "Inter" is accepted
  // here. The second pass meets the font already installed and must report the same values.
  for (int i = 0; i < 2; ++i) {
    auto font = d::publish_font(*f.source, "Inter");
    ASSERT_TRUE(font) << message_of(font);
    const auto* entry = vok_design_export::find_family("Inter");
    EXPECT_EQ(font->digest, d::digest(entry->woff2));
    EXPECT_EQ(font->media_type, "font/woff2");
    EXPECT_EQ(font->source, "Bundled Inter");
    EXPECT_EQ(font->attribution, "Inter font authors");
    EXPECT_EQ(font->embedding_allowed, true);
    std::ifstream in(*f.source->workspace().path() / font->path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), entry->woff2);
  }
  {
    auto [registry, stored] = *d::load_registry(*f.source);
    const std::string key = d::digest(vok_design_export::find_family("Inter")->woff2);
    // No saved edit owns a built-in font, so its slot carries this fixed text where an image's
    // slot has the id of its saved edit.
    EXPECT_EQ(registry.slots.at(key).draft_id, "bundled-font");
    EXPECT_TRUE(registry.slots.at(key).installed);
  }

  // The first pass installs the image from its staged bytes. The second finds the slot installed
  // and the asset in place, and has to give the same answer without adding a slot.
  for (const bool clone : {true, false}) {
    auto published = d::publish_image(*f.drafts, "img", {.clone = clone});
    ASSERT_TRUE(published) << message_of(published);
    EXPECT_EQ(published->path, ".vokdesign-asset-" + d::digest(png));
    EXPECT_EQ(published->media_type, "image/png");
    EXPECT_EQ(published->width, 3u);
    EXPECT_EQ(published->height, 2u);
    EXPECT_EQ(published->document_id, draft.document.document_id);
    const auto workspace = *f.source->workspace().path();
    std::ifstream in(workspace / published->path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
    auto [registry, stored] = *d::load_registry(*f.source);
    ASSERT_TRUE(stored);
    ASSERT_EQ(registry.slots.size(), 2u);  // the font and the image
    const d::Slot& slot = registry.slots.at(d::digest(png));
    EXPECT_TRUE(slot.installed);
    EXPECT_EQ(slot.draft_id, "img");
    EXPECT_EQ(slot.byte_count, png.size());
    // The staged file has the bare digest as its name inside the registry's folder, while the
    // asset sits at the workspace root with a prefix. Only the staged one must be gone.
    EXPECT_FALSE(std::filesystem::exists(workspace / registry.directory / d::digest(png)));
  }

  // Another saved edit of the same bytes shares the slot, which keeps the first saved edit.
  (void)save_image_draft(f, "img-b", png);
  {
    auto published = d::publish_image(*f.drafts, "img-b");
    ASSERT_TRUE(published) << message_of(published);
    // The result names the saved edit that was asked for, "img-b", although the shared slot
    // checked below still names "img".
    EXPECT_EQ(published->draft_id, "img-b");
    EXPECT_EQ(published->path, ".vokdesign-asset-" + d::digest(png));
    auto [registry, stored] = *d::load_registry(*f.source);
    EXPECT_EQ(registry.slots.size(), 2u);
    EXPECT_EQ(registry.slots.at(d::digest(png)).draft_id, "img");
  }

  // Removing the saved edit keeps its installed image; a slot another saved edit staged but
  // never installed goes with that saved edit, and so does its staged file.
  d::Draft other = draft;
  // Without an image of its own, "img2" is tied to the staged file only by the slot written by
  // hand below.
  other.pending_image.reset();
  ASSERT_EQ(message_of(f.drafts->save("img2", *d::validate(other, "runtime-1", f.p))), "");
  {
    // The lock spans loading, changing and saving the registry, and is released at the end of this
    // block, before the removals run.
    auto lock = *f.source->lock_project(f.p);
    auto [registry, stored] = *d::load_registry(*f.source);
    auto workspace = *f.source->workspace().open(f.p);
    auto staging = *d::private_directory(workspace, registry);
    // A made-up key, not computed from the file's bytes. It serves as both the slot's key and the
    // file's name, so the removal can find the file from the slot.
    const std::string staged_digest(64, 'e');
    const auto staged_path = *f.source->workspace().path() / registry.directory / staged_digest;
    { std::ofstream(staged_path, std::ios::binary) << "half"; }
    ::chmod(staged_path.c_str(), 0600);
    // Opened after the write and the mode change, so the recorded identity is that of the finished
    // file.
    auto staged = vok_os::fs::File::open(staged_path, O_RDONLY);
    // The size is 4 for the bytes "half", and the final false marks the slot as never installed,
    // which is what lets it go with its saved edit.
    registry.slots[staged_digest] =
        d::Slot{4, f.source->project(), "img2", *d::identity_of(*staged), false};
    ASSERT_EQ(message_of(d::save_registry(*f.source, lock, registry, stored)), "");
    (void)staging;
  }
  EXPECT_EQ(*f.drafts->remove("img2"), true);
  EXPECT_EQ(*f.drafts->remove("img"), true);
  {
    auto [registry, stored] = *d::load_registry(*f.source);
    // Three slots existed before the two removals. The uninstalled one of "img2" went, leaving the
    // font and the image, although "img" itself is removed too.
    ASSERT_EQ(registry.slots.size(), 2u);
    EXPECT_TRUE(registry.slots.at(d::digest(png)).installed);
    EXPECT_FALSE(std::filesystem::exists(*f.source->workspace().path() / registry.directory /
                                         std::string(64, 'e')));
  }

  d::Draft plain = draft;
  plain.pending_image.reset();
  ASSERT_EQ(message_of(f.drafts->save("plain", *d::validate(plain, "runtime-1", f.p))), "");
  EXPECT_EQ(message_of(d::publish_image(*f.drafts, "plain")), "Saved image is missing");
}

// What an earlier attempt left (the program stopped between two steps, or a file changed
// behind it) decides how the next publication goes: a staged file whose identity was recorded
// is rewritten from its start and published, anything else at a name it relies on stops it.
TEST(ImagePublish, ResumesOrStopsOnWhatAnEarlierAttemptLeft) {
  const std::string png = small_png();
  const std::string key = d::digest(png);
  struct Case {
    // Printed with a failed check to tell which case it was.
    const char* what;
    // Changes the registry (read under the lock, its staging folder open) and the files.
    std::function<void(d::Registry&, const std::filesystem::path& workspace,
                       const std::filesystem::path& staging, const std::string& project)>
        leave;
    std::string expected;  // "" when the image is published
  };
  // Writes the bytes, makes the file private to its owner and returns its identity. The stream
  // lives in an inner block so that it is closed, and its bytes are written out, before the
  // identity is taken.
  auto stage = [](const std::filesystem::path& path, const std::string& bytes) {
    { std::ofstream(path, std::ios::binary) << bytes; }
    ::chmod(path.c_str(), 0600);
    return *d::identity_of(*vok_os::fs::File::open(path, O_RDONLY));
  };
  // Each case leaves one kind of remnant. The asset with other content is given exactly png.size()
  // bytes of 'x', so its length matches and only its content can give it away.
  const Case cases[] = {
      {"a staged file half written after its identity was recorded",
       [&](d::Registry& r, const auto&, const auto& staging, const std::string& project) {
         // Nine correct bytes and a wrong tenth one. Carrying on from the end of the file would
         // keep the '?', so the published bytes match only if the file is rewritten from its
         // start.
         r.slots[key] = {png.size(), project, "img", stage(staging / key, png.substr(0, 9) + "?"),
                         false};
       },
       ""},
      {"a staged file holding bytes before any identity was recorded",
       [&](d::Registry& r, const auto&, const auto& staging, const std::string& project) {
         (void)stage(staging / key, "half");
         // The size, project and saved edit are all right here. What differs from the case above
         // is that no identity vouches for the file found under this name.
         r.slots[key] = {png.size(), project, "img", std::nullopt, false};
       },
       "Image staging file changed"},
      {"an asset of that name with other content",
       [&](d::Registry&, const auto& workspace, const auto&, const std::string&) {
         (void)stage(workspace / (".vokdesign-asset-" + key), std::string(png.size(), 'x'));
       },
       "Asset content changed or exceeds limits"},
      {"a slot installed whose asset is gone",
       [&](d::Registry& r, const auto&, const auto&, const std::string& project) {
         // Marked installed while no asset file is written, so the registry claims something the
         // workspace doesn't hold.
         r.slots[key] = {png.size(), project, "img", std::nullopt, true};
       },
       "Installed image is missing"},
      {"a slot of another size",
       [&](d::Registry& r, const auto&, const auto&, const std::string& project) {
         // One byte more than the saved image has, under the image's own digest.
         r.slots[key] = {png.size() + 1, project, "img", std::nullopt, false};
       },
       "Saved image size changed"},
  };
  // Each case gets a new project, so nothing one case leaves can reach the next.
  for (const Case& c : cases) {
    DraftProject f;
    ASSERT_EQ(vok_design::project::initialize_v2_disabled(*f.source, f.p), true);
    enable_studio(f);
    (void)save_image_draft(f, "img", png);
    const auto workspace_path = *f.source->workspace().path();
    {
      auto lock = *f.source->lock_project(f.p);
      auto [registry, stored] = *d::load_registry(*f.source);
      auto workspace = *f.source->workspace().open(f.p);
      auto staging = *d::private_directory(workspace, registry);
      // The staging folder's own identity is recorded in the registry as well as the files'
      // identities, and it is saved with whatever the case changes.
      registry.identity = *d::identity_of(staging);
      c.leave(registry, workspace_path, workspace_path / registry.directory, f.source->project());
      ASSERT_EQ(message_of(d::save_registry(*f.source, lock, registry, stored)), "") << c.what;
    }
    auto published = d::publish_image(*f.drafts, "img");
    EXPECT_EQ(message_of(published), c.expected) << c.what;
    // A refused publication holds no value, so the checks below, which read published, are for the
    // successful case only.
    if (!c.expected.empty()) continue;
    std::ifstream in(workspace_path / published->path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png) << c.what;
    auto [registry, stored] = *d::load_registry(*f.source);
    EXPECT_TRUE(registry.slots.at(key).installed) << c.what;
    EXPECT_FALSE(std::filesystem::exists(workspace_path / registry.directory / key)) << c.what;
  }
}

// A registry of 10,000 slots takes no new digest but still publishes one it holds.
TEST(ImagePublish, FullRegistryStillPublishesWhatItHolds) {
  const std::string png = small_png();
  const std::string key = d::digest(png);
  // Both passes start from a full registry and the same saved edit. They differ only in whether
  // one of the slots is the image's own.
  for (const bool holds : {false, true}) {
    DraftProject f;
    ASSERT_EQ(vok_design::project::initialize_v2_disabled(*f.source, f.p), true);
    enable_studio(f);
    (void)save_image_draft(f, "img", png);
    {
      auto lock = *f.source->lock_project(f.p);
      auto [registry, stored] = *d::load_registry(*f.source);
      // The loop counts slots, not rounds, so a skipped digest is made up for by a later one. It
      // stops at 10,000 slots, or at 9,999 when the image's slot is still to be added.
      for (std::size_t i = 0; registry.slots.size() < d::kMostSlots - (holds ? 1 : 0); ++i) {
        std::string other = d::digest(std::to_string(i));
        // The image's own digest is left out, since adding it here would turn the pass that must
        // be refused into one that holds the image.
        if (other != key) registry.slots[other] = {1, f.source->project(), "e", std::nullopt, true};
      }
      if (holds)
        registry.slots[key] = {png.size(), f.source->project(), "img", std::nullopt, false};
      // Confirms that both passes reach the limit exactly. With one slot fewer, the pass without
      // the image's slot would have room for it and prove nothing.
      ASSERT_EQ(registry.slots.size(), d::kMostSlots);
      ASSERT_EQ(message_of(d::save_registry(*f.source, lock, registry, stored)), "");
    }
    EXPECT_EQ(message_of(d::publish_image(*f.drafts, "img")),
              holds ? "" : "Project image storage is full");
  }
}

}  // namespace
}  // namespace drafts_test
