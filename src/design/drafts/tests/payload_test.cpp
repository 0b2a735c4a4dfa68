// The saved edit's payload: its written form and strict reading, every check of `validate`
// from one table of drafts each breaking one rule, the assets retained once, and the retained
// asset reads refusing links, extra links, resized, rewritten and badly named files.
#include "vok_design_drafts/payload/payload.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "design_fixture.hpp"
#include "draft_fixture.hpp"
#include "vok_core/json/codec.hpp"
#include "vok_design_drafts/files/retained_assets.hpp"
#include "vok_design_images/admission.hpp"
#include "vok_os/fs/file.hpp"

namespace drafts_test {
namespace {

namespace model = vok_design::model;

// A draft that passes `validate` for runtime "runtime-1" and project "p" with no further change.
// `checkpoint` is what gives it something to save: clear it without adding a command and it is
// refused with "There is no unsaved edit or conflict". Tests change a fresh copy, so this one has
// to stay valid or the table's other cases lose their meaning.
d::Draft base_draft() {
  d::Draft draft;
  draft.location = {"runtime-1", "p", "session-1"};
  draft.document = design_test::one_screen().doc;
  draft.checkpoint = true;
  return draft;
}

// The design identity and base revision are copied from `doc`, so the command matches only the
// document as it is at this moment. Call it after the document has its final revision; a later
// change to either side gives "Saved command does not match its design".
model::Command set_text(const model::Document& doc) {
  model::Command c;
  c.command_id = "c1";
  c.document_id = doc.document_id;
  c.base_revision = doc.revision;
  c.operations.push_back(model::Operation{model::Operation::SetText{"t1", "Changed"}});
  return c;
}

// The digest is well formed but belongs to no bytes used here. That is enough for `validate` and
// `add_asset`, which take the record alone; a test that reads the file must put the real digest
// in. The path is fixed, so two calls with different sizes describe one path in conflicting ways.
model::Asset image_asset(std::uint64_t bytes) {
  model::Asset a;
  a.path = "assets/i1.png";
  a.media_type = "image/png";
  a.byte_count = bytes;
  a.digest = std::string(64, 'a');
  a.width = 10;
  a.height = 10;
  return a;
}

TEST(DraftPayload, WrittenFormAndStrictReading) {
  d::Draft draft = base_draft();
  // `base_draft` sets this to true; only false is left out of the text, which the search for the
  // key below relies on.
  draft.checkpoint = false;
  draft.command = set_text(draft.document);
  auto text = vok_core::json::to_text(draft);
  ASSERT_TRUE(text);
  // `command` and `remote` are written as null when absent; `checkpoint` false and empty
  // lists of checkpoints are left out; `history_command` and `pending_image` only when present.
  EXPECT_EQ(text->find("\"checkpoint\""), std::string::npos);
  EXPECT_EQ(text->find("\"asset_checkpoints\""), std::string::npos);
  EXPECT_NE(text->find("\"remote\":null"), std::string::npos);
  EXPECT_EQ(text->find("\"history_command\""), std::string::npos);
  auto back = d::parse_bounded(*text);
  ASSERT_TRUE(back) << message_of(back);
  // Equality after the round trip also shows that the omitted fields come back as false and empty.
  EXPECT_EQ(*back, draft);

  // Removes the one list that is written even when empty, to show that the reader requires it. The
  // leading comma goes with it so the rest stays valid JSON. If the written form changed, `find`
  // would give npos and `erase` would throw, so the test cannot pass by accident.
  const std::string without_alternates = [&] {
    std::string t = *text;
    const auto at = t.find(",\"alternates\":[]");
    t.erase(at, std::string(",\"alternates\":[]").size());
    return t;
  }();
  EXPECT_EQ(message_of(d::parse_bounded(without_alternates)),
            "Invalid saved edit: missing field `alternates`");
  // Dropping the closing brace and adding a member before a new one keeps the text well-formed
  // JSON, so only the field rules can refuse it.
  const std::string extra = text->substr(0, text->size() - 1) + ",\"x\":1}";
  // `rfind` with position 0 can match only at the start, so this is a prefix test and leaves room
  // for detail after the field name.
  EXPECT_EQ(message_of(d::parse_bounded(extra)).rfind("Invalid saved edit: unknown field `x`", 0),
            0u);
  // A repeated key is refused as bad JSON, with a different message from the one for an unknown or
  // missing field, even though both copies hold the same value.
  const std::string twice = text->substr(0, text->size() - 1) + ",\"alternates\":[]}";
  EXPECT_EQ(message_of(d::parse_bounded(twice)).rfind("Invalid JSON: ", 0), 0u);
  // A null history command reads as absent.
  const std::string null_history = text->substr(0, text->size() - 1) + ",\"history_command\":null}";
  ASSERT_TRUE(d::parse_bounded(null_history));
  EXPECT_FALSE(d::parse_bounded(null_history)->history_command);
  // One byte past the limit. Blank text is not valid JSON either, so the size message shows that
  // the length is tested before any parsing.
  const std::string too_big(d::kMostDraftJson + 1, ' ');
  EXPECT_EQ(message_of(d::parse_bounded(too_big)), "Saved edit exceeds its size limit");
}

TEST(DraftPayload, ValidateChecksEachRuleInOrder) {
  const std::string image_bytes = "png bytes";
  // The digest covers the image's bytes, not their base64 text, so `image_bytes` and the encoded
  // text in `with_image` must change together.
  const std::string image_digest = d::digest(image_bytes);
  auto with_image = [&](d::Draft& draft) {
    draft.pending_image = d::PendingImage{image_digest, "cG5nIGJ5dGVz", std::nullopt};
  };
  // The staged image comes first because the intent lives inside it. The coordinate limit is
  // inclusive and not rounded: 1,000,000 passes and 1,000,000.5 is refused. Parent "s1" can hold
  // objects, "t1" is a text that cannot, and "n0" does not exist.
  auto with_intent = [&](d::Draft& draft, double x, std::string parent) {
    with_image(draft);
    draft.pending_image->intent = d::ImageIntent{"c2", "a9", "n9", std::move(parent), x, 0};
  };
  struct Case {
    const char* what;
    std::function<void(d::Draft&)> change;
    std::string expected;  // empty: valid
  };
  // The session rules are tested on both sides of their edge: 128 bytes pass and 129 fail. U+0085
  // is a control character and fails, while U+00A0, also two bytes in UTF-8, passes, so bytes
  // above 127 are not refused as such.
  const Case cases[] = {
      {"a checkpoint", [](d::Draft&) {}, ""},
      {"another runtime", [](d::Draft& x) { x.location.runtime = "runtime-2"; },
       "Saved edit location or version count is invalid"},
      {"a session of 128 bytes", [](d::Draft& x) { x.location.session = std::string(128, 's'); },
       ""},
      {"a session of 129 bytes", [](d::Draft& x) { x.location.session = std::string(129, 's'); },
       "Saved edit location or version count is invalid"},
      {"a tab in the session", [](d::Draft& x) { x.location.session = "a\tb"; },
       "Saved edit location or version count is invalid"},
      {"U+0085 in the session", [](d::Draft& x) { x.location.session = "a\xC2\x85"; },
       "Saved edit location or version count is invalid"},
      {"U+00A0 in the session", [](d::Draft& x) { x.location.session = "a\xC2\xA0"; }, ""},
      {"five alternates",
       [](d::Draft& x) {
         // Each alternate copies the draft's own document, so all belong to one design and the
         // count is the only rule broken.
         x.alternates.assign(5, d::Snapshot{x.document, true, {}, {}});
       },
       "Saved edit location or version count is invalid"},
      {"eight checkpoints", [](d::Draft& x) { x.asset_checkpoints.assign(8, "e"); },
       "Saved edit location or version count is invalid"},
      {"a repeated checkpoint",
       [](d::Draft& x) {
         // Two entries are few enough to reach the check for repeats. The eight equal entries
         // above repeat too, yet get the count message, so the count is checked first.
         x.asset_checkpoints = {"e1", "e1"};
       },
       "Invalid asset checkpoints"},
      {"nothing unsaved", [](d::Draft& x) { x.checkpoint = false; },
       "There is no unsaved edit or conflict"},
      {"a command on its base",
       [](d::Draft& x) {
         // With the checkpoint cleared, the command alone has to count as unsaved work.
         x.checkpoint = false;
         x.command = set_text(x.document);
       },
       ""},
      {"a command on another revision",
       [](d::Draft& x) {
         x.command = set_text(x.document);
         // The design identity still matches; only the revision is off by one.
         x.command->base_revision += 1;
       },
       "Saved command does not match its design"},
      {"a command and a history step",
       [](d::Draft& x) {
         x.command = set_text(x.document);
         // Both steps name the right design and revision, so holding two at once is the only
         // fault.
         x.history_command =
             model::HistoryCommand{"h1", x.document.document_id, "t1", x.document.revision, {}};
       },
       "Saved edit has more than one command"},
      {"a remote of another design",
       [](d::Draft& x) {
         x.remote = d::Snapshot{model::empty_document("other", "Other"), true, {}, {}};
       },
       "Saved versions belong to different designs"},
      {"an empty undo identity",
       [](d::Draft& x) {
         x.remote = d::Snapshot{x.document, true, std::string(), {}};
       },
       "Saved history identity is invalid"},
      {"a staged image", with_image, ""},
      {"a staged image with an upper-case digest",
       [&](d::Draft& x) {
         with_image(x);
         // The length is right and the letters are hex digits, so the case alone is refused.
         // `add_asset` differs: it accepts upper case and stores it in lower case.
         x.pending_image->digest = std::string(64, 'A');
       },
       "Invalid staged image"},
      {"a staged image beside a command",
       [&](d::Draft& x) {
         with_image(x);
         x.command = set_text(x.document);
       },
       "Invalid staged image"},
      {"a staged image of other bytes",
       [&](d::Draft& x) {
         with_image(x);
         // A well-formed digest of something else passes the format check, so the mismatch shows
         // only once the decoded bytes are hashed.
         x.pending_image->digest = std::string(64, 'b');
       },
       "Staged image content changed"},
      {"an intent at the edge", [&](d::Draft& x) { with_intent(x, 1'000'000, "s1"); }, ""},
      {"an intent past the edge", [&](d::Draft& x) { with_intent(x, 1'000'000.5, "s1"); },
       "Invalid image insertion intent"},
      {"an intent naming an existing asset",
       [&](d::Draft& x) {
         with_intent(x, 0, "s1");
         // "a9" is the asset identity that `with_intent` plans to create, so its presence in the
         // document makes the insertion collide.
         x.document.assets["a9"] = image_asset(10);
       },
       "Invalid image insertion intent"},
      {"an intent into a text", [&](d::Draft& x) { with_intent(x, 0, "t1"); },
       "Image parent cannot contain objects"},
      {"an intent into nothing", [&](d::Draft& x) { with_intent(x, 0, "n0"); },
       "Image parent is missing"},
      {"one asset named twice with two sizes",
       [](d::Draft& x) {
         x.document.assets["i1"] = image_asset(10);
         // Copied after "i1" is set, so both versions share the identity, path and digest and
         // differ only in size, 10 against 11 bytes.
         auto other = x.document;
         other.assets["i1"] = image_asset(11);
         x.alternates.push_back(d::Snapshot{other, true, {}, {}});
       },
       "Saved asset identities disagree"},
  };
  for (const Case& c : cases) {
    d::Draft draft = base_draft();
    c.change(draft);
    auto validated = d::validate(draft, "runtime-1", "p");
    EXPECT_EQ(message_of(validated), c.expected) << c.what;
  }
  // The staged image's own checks: canonical base64 of 1 byte to 20 MiB.
  struct Encoding {
    std::string data;
    std::string expected;
  };
  // "QR==" shows what canonical means: two characters carry 12 bits for one 8-bit byte, and the
  // four spare bits must be zero. R is 17, or 010001, so its spare bits are 0001 and the text is
  // refused, though a lenient decoder would take it.
  for (const Encoding& e : {Encoding{"cG5nIGJ5dGVz!", "Invalid staged image encoding"},
                            Encoding{"QR==", "Invalid staged image encoding"},
                            Encoding{"", "Invalid staged image size"}}) {
    d::Draft staged = base_draft();
    with_image(staged);
    // The digest keeps its valid value, so getting the encoding message shows that the encoding is
    // judged before the content is compared.
    staged.pending_image->data = e.data;
    EXPECT_EQ(message_of(d::validate(staged, "runtime-1", "p")), e.expected) << e.data;
  }
  // Two inspections at a time: a third waits, and is admitted once one ends.
  {
    auto first = vok_design_images::acquire_image_inspection();
    auto second = vok_design_images::acquire_image_inspection();
    ASSERT_TRUE(first && second);
    // Holding the permit in an optional lets another thread end it with `reset`; `second` stays
    // held throughout.
    std::optional<vok_design_images::InspectionPermit> held(std::move(*first));
    // The release needs its own thread because the third request blocks this one while both places
    // are taken. If the release happens to run first, the third is admitted at once and the result
    // is the same.
    std::thread release([&] { held.reset(); });
    auto third = vok_design_images::acquire_image_inspection();
    // Must come before the block ends: the thread uses `held` by reference, and destroying a
    // joinable thread terminates the program.
    release.join();
    EXPECT_TRUE(third) << message_of(third);
  }

  // The same asset in the design and in an alternate is retained once; the encoding reads back.
  d::Draft draft = base_draft();
  draft.document.assets["i1"] = image_asset(10);
  // The copy is taken after the asset is added, so both versions name the identical asset and the
  // total below is 10 bytes, not 20.
  draft.alternates.push_back(d::Snapshot{draft.document, false, "u1", {}});
  auto validated = d::validate(draft, "runtime-1", "p");
  ASSERT_TRUE(validated) << message_of(validated);
  ASSERT_EQ(validated->assets.size(), 1u);
  EXPECT_EQ(validated->assets[0], (d::RetainedAsset{"assets/i1.png", std::string(64, 'a'), 10}));
  EXPECT_EQ(validated->asset_bytes, 10u);
  EXPECT_EQ(*d::parse_bounded(validated->json), draft);
}

TEST(RetainedAssets, AddAndReadRefuseWhatIsNotTheAsset) {
  d::RetainedSet set;
  model::Asset a = image_asset(10);
  a.digest = std::string(64, 'A');
  ASSERT_TRUE(d::add_asset(set, a));
  EXPECT_EQ(set.begin()->second.digest, std::string(64, 'a'));
  // In turn: an absolute path, an empty segment, a parent step, a trailing slash, a colon, and a
  // name of 241 bytes.
  for (const std::string& path : {std::string("/abs"), std::string("a//b"), std::string("a/../b"),
                                  std::string("a/"), std::string("a:b"), std::string(241, 'p')}) {
    model::Asset bad = image_asset(10);
    bad.path = path;
    EXPECT_EQ(message_of(d::add_asset(set, bad)), "Saved asset identity is invalid") << path;
  }
  model::Asset large = image_asset(d::kMostRetainedAssetBytes + 1);
  EXPECT_EQ(message_of(d::add_asset(set, large)), "Saved asset identity is invalid");

  vok_test::TempDir tmp;
  const auto root = tmp.path();
  std::filesystem::create_directories(root / "assets/deep");
  const std::string bytes = "asset bytes";
  auto put = [&](const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is in the file
    // before anything reads it.
    std::ofstream(root / name, std::ios::binary | std::ios::trunc) << content;
  };
  put("assets/deep/a.png", bytes);
  put("assets/twice.png", bytes);
  // Raises the link count of twice.png to two while its bytes and size stay right, so the link is
  // the only reason to refuse it.
  std::filesystem::create_hard_link(root / "assets/twice.png", root / "assets/second.png");
  std::filesystem::create_symlink(root / "assets/deep/a.png", root / "assets/link.png");
  std::filesystem::create_directory_symlink(root / "assets/deep", root / "assets/linked");
  put("assets/long.png", bytes + "x");
  std::string other = bytes;
  // Same length, different first byte: the size check passes and only the digest can tell.
  other[0] = 'A';
  put("assets/other.png", other);
  auto dir = vok_os::fs::File::open(root, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir);
  // An empty `digest` stands for the true digest of `bytes`. The expected size is that of `bytes`
  // in every call, which is why long.png, one byte longer, fails on size.
  auto read = [&](const std::string& path, std::string digest = "") {
    return d::read_retained_asset(
        *dir, d::RetainedAsset{path, digest.empty() ? d::digest(bytes) : digest, bytes.size()});
  };
  // The plain file must read back first; otherwise the refusals below could come from a broken
  // setup.
  ASSERT_EQ(*read("assets/deep/a.png"), bytes);
  struct Refusal {
    std::string path;
    std::string digest;
    std::string prefix;
  };
  // Several of these paths lead to the right bytes and are still refused. The one with ".." would
  // resolve to the good file but is turned down for its name, and the links fail at opening,
  // whether the link is the file itself or a folder on the way.
  const Refusal refusals[] = {
      {"assets/link.png", "", "Cannot open saved asset: "},
      {"assets/linked/a.png", "", "Cannot open saved asset: "},
      {"assets/twice.png", "", "Saved asset size or type changed"},
      {"assets/deep", "", "Saved asset size or type changed"},
      {"assets/long.png", "", "Saved asset size or type changed"},
      {"assets/other.png", "", "Saved asset content changed"},
      {"assets/../assets/deep/a.png", "", "Invalid saved asset path"},
      {"", "", "Invalid saved asset path"},
      {"assets/deep/a.png", std::string(64, 'A'), "Invalid saved asset identity"},
  };
  for (const Refusal& r : refusals)
    EXPECT_EQ(message_of(read(r.path, r.digest)).rfind(r.prefix, 0), 0u)
        << r.path << ": " << message_of(read(r.path, r.digest));
}

// A file or folder on the path replaced after the file was read, before the read looks its
// name up again: the bytes read are not returned.
TEST(RetainedAssets, AReadRefusesAPathChangedWhileItRead) {
  const std::string bytes = "asset bytes";
  struct Change {
    std::string name;
    std::function<void(const std::filesystem::path&)> change;
    std::string message;
  };
  const Change changes[] = {
      {"the file replaced by rename",
       [&](const std::filesystem::path& root) {
         // The replacement has the same name, size and bytes, so no content check could notice it;
         // only the file's identity differs.
         std::ofstream(root / "assets/deep/new.png", std::ios::binary) << bytes;
         std::filesystem::rename(root / "assets/deep/new.png", root / "assets/deep/a.png");
       },
       "Saved asset changed during read"},
      {"a folder on the path replaced by rename",
       [&](const std::filesystem::path& root) {
         // The path again leads to a file with the right bytes, but through a new folder, so the
         // folder's identity has to be compared as well as the file's.
         std::filesystem::rename(root / "assets/deep", root / "assets/old");
         std::filesystem::create_directories(root / "assets/deep");
         std::ofstream(root / "assets/deep/a.png", std::ios::binary) << bytes;
       },
       "Saved asset directory changed"},
  };
  for (const Change& c : changes) {
    vok_test::TempDir tmp;
    const auto root = tmp.path();
    std::filesystem::create_directories(root / "assets/deep");
    { std::ofstream(root / "assets/deep/a.png", std::ios::binary) << bytes; }
    auto dir = vok_os::fs::File::open(root, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dir);
    const d::RetainedAsset asset{"assets/deep/a.png", d::digest(bytes), bytes.size()};
    // An ordinary read succeeds before anything is changed, so the later failure comes from the
    // change.
    ASSERT_EQ(*d::read_retained_asset(*dir, asset), bytes);
    // The file's second open is the look-up after its bytes were read.
    int file_opens = 0;
    const d::RetainedOpen open = [&](int at, std::string_view name, bool directory) {
      // Folder opens pass through uncounted, because the short circuit skips the increment. The
      // first file open is the one whose bytes are read; at the second, the change is made just
      // before the real open, so the look-up meets the replaced path.
      if (!directory && ++file_opens == 2) c.change(root);
      return d::open_retained_component(at, name, directory);
    };
    EXPECT_EQ(message_of(d::read_retained_asset_with_hook(*dir, asset, open)), c.message) << c.name;
    // Confirms that the change really ran, and at the intended moment.
    EXPECT_EQ(file_opens, 2) << c.name;
  }
}

// A real payload saved and loaded through the store with the payload's own check, its asset
// read from a folder of the design workspace.
TEST(DraftPayload, SavedAndLoadedThroughTheStore) {
  DraftProject f;
  const std::string bytes(5000, 'q');
  std::filesystem::create_directories(*f.source->workspace().path() / "assets");
  { std::ofstream(*f.source->workspace().path() / "assets/i1.png", std::ios::binary) << bytes; }
  d::Draft draft = base_draft();
  // `validate` compares the location with the project it is given, so the fixture's project
  // replaces "p".
  draft.location.project = f.p;
  model::Asset a = image_asset(bytes.size());
  // The save reads the file from the workspace, so the placeholder digest has to give way to the
  // real one.
  a.digest = d::digest(bytes);
  draft.document.assets["i1"] = a;
  // Built for the same runtime and project as the `validate` call below; the store runs it on the
  // saved text when loading and when reading an asset.
  const auto check = d::payload_validator("runtime-1", f.p);
  auto validated = d::validate(draft, "runtime-1", f.p);
  ASSERT_TRUE(validated) << message_of(validated);
  ASSERT_EQ(message_of(f.drafts->save("edit-1", *validated)), "");
  auto loaded = f.drafts->load_validated("edit-1", check);
  ASSERT_TRUE(loaded) << message_of(loaded);
  EXPECT_EQ(*d::parse_bounded(loaded->first.json), draft);
  EXPECT_EQ(*f.drafts->asset("edit-1", "assets/i1.png", a.digest, check), bytes);

  // The asset gone from the workspace: a later saved edit naming "edit-1" as its checkpoint
  // copies it from there; without the checkpoint's check it reads the workspace and fails.
  std::filesystem::remove(*f.source->workspace().path() / "assets/i1.png");
  d::Draft later = draft;
  later.location.session = "session-2";
  // `later` still names the asset with the same path, size and digest, so the copy kept under
  // "edit-1" can stand in for the deleted file.
  later.asset_checkpoints = {"edit-1"};
  auto next = d::validate(later, "runtime-1", f.p);
  ASSERT_TRUE(next) << message_of(next);
  EXPECT_EQ(message_of(f.drafts->save("edit-2", *next)).rfind("Cannot open saved asset: ", 0), 0u);
  ASSERT_EQ(message_of(f.drafts->save("edit-3", *next, check)), "");
  // The bytes are readable under "edit-3" itself, although the workspace file is gone.
  EXPECT_EQ(*f.drafts->asset("edit-3", "assets/i1.png", a.digest, check), bytes);
  // `next` lists "edit-1" as its checkpoint, so saving it under that identity would make the edit
  // its own source.
  EXPECT_EQ(message_of(f.drafts->save("edit-1", *next, check)),
            "An edit cannot reference itself as an asset checkpoint");
}

}  // namespace
}  // namespace drafts_test

namespace {

// The page's saved edit written into a buffer that stops at the limit, before anything is read.
TEST(DraftPayload, ThePagesValueIsWrittenWithinTheLimit) {
  using vok_design_drafts::Bounded;
  using vok_design_drafts::kMostDraftJson;
  Bounded sink;
  EXPECT_TRUE(sink.write(""));
  // One byte short of the limit, so "y" fills the buffer exactly and "z" is the first byte too
  // many.
  const std::string most(kMostDraftJson - 1, 'x');
  EXPECT_TRUE(sink.write(most));
  EXPECT_TRUE(sink.write("y"));
  auto over = sink.write("z");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Saved edit exceeds its size limit");
  // A refused write does not close the sink: one that adds nothing still fits.
  EXPECT_TRUE(sink.write(""));
  const std::string kept = std::move(sink).take();
  // The full size and the final "y" show that the refused write left no part of itself behind.
  EXPECT_EQ(kept.size(), kMostDraftJson);
  EXPECT_EQ(kept.back(), 'y');

  auto value = vok_core::json::Value::parse(R"({"b":[true,null],"a":{"z":1,"y":"\u00e9"}})");
  auto text = vok_design_drafts::bounded_text(value);
  ASSERT_TRUE(text) << text.error().message();
  // Compared as parsed values, because the accented letter may be written either raw or escaped.
  EXPECT_EQ(vok_core::json::Value::parse(*text), value);
  // "b" stays ahead of "a" and "z" ahead of "y", so members keep their source order and are not
  // sorted.
  EXPECT_TRUE(text->starts_with(R"({"b":[true,null],"a":{"z":1,)"));
  // The string alone would fit with a byte to spare. The braces, the key, the colon and the quotes
  // add 15 bytes, which takes the text 14 past the limit, so the JSON around a value counts too.
  const auto large = vok_core::json::Value{{"document", most}};
  EXPECT_EQ(vok_design_drafts::bounded_text(large).error().message(),
            "Saved edit exceeds its size limit");
}

}  // namespace
