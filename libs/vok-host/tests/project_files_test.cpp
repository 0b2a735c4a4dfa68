// The project files' answers as the viewer reads them: a listing (a folder's entries, "kind"
// only for a file), a probe and a restore written byte for byte as before, each in the members
// and the order of the page record the host declares for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "../src/resource/project_files.hpp"
#include "vok_host/rows.hpp"

namespace vok_host::files {
namespace {

std::vector<std::string> keys_of(const Value& value) {
  std::vector<std::string> out;
  for (const auto& [key, _] : value.items()) out.push_back(key);
  return out;
}

// The members of the page record `name`, in order; `all` with the optional ones.
std::vector<std::string> declared(std::string_view name, bool all = true) {
  const auto& records = rows::page_records();
  const auto it = std::ranges::find(records, name, &rows::PageRecord::name);
  EXPECT_NE(it, records.end()) << name;
  std::vector<std::string> out;
  if (it == records.end()) return out;
  for (const auto& m : it->shape())
    if (all || !m.optional) out.push_back(std::string(m.name));
  return out;
}

TEST(ProjectFileAnswers, AListingIsItsDeclaredRecordWithAKindOnlyForFiles) {
  const Listing listing{
      .entries = {Entry{.name = "docs", .path = "docs", .dir = true, .size = 96, .kind = ""},
                  Entry{
                      .name = "a.md", .path = "a.md", .dir = false, .size = 3, .kind = "markdown"}},
      .more = 2};
  const Value answer = listing_json("/w/site", listing);
  EXPECT_EQ(answer.dump(),
            R"({"root":"/w/site","entries":[{"name":"docs","path":"docs","dir":true,"size":96},)"
            R"({"name":"a.md","path":"a.md","dir":false,"size":3,"kind":"markdown"}],"more":2})");
  EXPECT_EQ(keys_of(answer), declared("FileListing"));
  EXPECT_EQ(keys_of(answer["entries"][0]), declared("FileEntry", false));
  EXPECT_EQ(keys_of(answer["entries"][1]), declared("FileEntry"));
}

TEST(ProjectFileAnswers, AProbeAndARestoreAreTheirDeclaredRecords) {
  const Value probed = probe_json(12, "c1");
  EXPECT_EQ(probed.dump(), R"({"size":12,"change":"c1"})");
  EXPECT_EQ(keys_of(probed), declared("FileProbe"));
  // A restore over nothing has no copy to undo it with.
  const struct {
    std::optional<std::string> undo;
    std::string_view written;
  } cases[] = {
      {std::nullopt, R"({"path":"a.txt","undo":null})"},
      {"art-1", R"({"path":"a.txt","undo":{"path":"a.txt","artifact":"art-1"}})"},
  };
  for (const auto& c : cases) {
    const Value restored = restored_json("a.txt", c.undo);
    EXPECT_EQ(restored.dump(), c.written);
    EXPECT_EQ(keys_of(restored), declared("FileRestored"));
    if (c.undo) {
      EXPECT_EQ(keys_of(restored["undo"]), declared("RestoredCopy"));
    }
  }
  std::vector<std::string> media;
  for (const auto& m : media_members()) media.push_back(std::string(m.name));
  EXPECT_EQ(media, (std::vector<std::string>{"media_type", "version", "size", "data"}));
}

}  // namespace
}  // namespace vok_host::files
