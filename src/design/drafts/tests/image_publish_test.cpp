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

std::string small_png() {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 3;
  image.height = 2;
  image.format = PNG_FORMAT_RGBA;
  const std::vector<unsigned char> rgba(3 * 2 * 4, 200);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

TEST(ImagePublish, PublishesAStagedImageOnce) {
  DraftProject f;
  namespace vp = vok_design::project;
  ASSERT_EQ(vp::initialize_v2_disabled(*f.source, f.p), true);
  const std::string png = small_png();
  d::Draft draft;
  draft.location = {"runtime-1", f.p, ""};
  draft.document = design_test::one_screen().doc;
  draft.checkpoint = true;
  draft.pending_image = d::PendingImage{d::digest(png), vok_net::base64(png), std::nullopt};
  auto validated = d::validate(draft, "runtime-1", f.p);
  ASSERT_TRUE(validated) << message_of(validated);
  ASSERT_EQ(message_of(f.drafts->save("img", *validated)), "");

  EXPECT_EQ(message_of(d::publish_image(*f.drafts, "img")), "Design Studio is disabled");
  {
    auto lock = *f.source->lock_project(f.p);
    const std::string initial =
        *vok_design::encoding::encode(vok_design::control::v2::Authority::initial(f.p));
    const std::string enabled =
        *vok_design::encoding::encode(*vok_design::control::v2::Authority::initial(f.p).enable());
    auto on = vok_design::project::compare_put_inner(
        *f.source, lock, f.p, {{vok_design::core_source::keys::Authority{}, enabled, initial}}, {},
        {std::nullopt, std::nullopt, true});
    ASSERT_TRUE(on && *on);
  }
  // A built-in font installed as an ordinary asset, twice with the same answer.
  EXPECT_EQ(message_of(d::publish_font(*f.source, "inter")), "Choose a bundled font");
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
    EXPECT_EQ(registry.slots.at(key).draft_id, "bundled-font");
    EXPECT_TRUE(registry.slots.at(key).installed);
  }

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
    EXPECT_FALSE(std::filesystem::exists(workspace / registry.directory / d::digest(png)));
  }

  // Removing the saved edit keeps its installed image; a slot another saved edit staged but
  // never installed goes with that saved edit, and so does its staged file.
  d::Draft other = draft;
  other.pending_image.reset();
  ASSERT_EQ(message_of(f.drafts->save("img2", *d::validate(other, "runtime-1", f.p))), "");
  {
    auto lock = *f.source->lock_project(f.p);
    auto [registry, stored] = *d::load_registry(*f.source);
    auto workspace = *f.source->workspace().open(f.p);
    auto staging = *d::private_directory(workspace, registry);
    const std::string staged_digest(64, 'e');
    const auto staged_path = *f.source->workspace().path() / registry.directory / staged_digest;
    { std::ofstream(staged_path, std::ios::binary) << "half"; }
    ::chmod(staged_path.c_str(), 0600);
    auto staged = vok_os::fs::File::open(staged_path, O_RDONLY);
    registry.slots[staged_digest] =
        d::Slot{4, f.source->project(), "img2", *d::identity_of(*staged), false};
    ASSERT_EQ(message_of(d::save_registry(*f.source, lock, registry, stored)), "");
    (void)staging;
  }
  EXPECT_EQ(*f.drafts->remove("img2"), true);
  EXPECT_EQ(*f.drafts->remove("img"), true);
  {
    auto [registry, stored] = *d::load_registry(*f.source);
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

}  // namespace
}  // namespace drafts_test
