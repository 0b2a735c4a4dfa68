// A saved edit of 5 MiB uploaded through the real program in 1 MiB chunks, the program killed
// halfway (SIGKILL, then in a second run SIGTERM), started again: beginning the same upload
// answers "uploading", the missing chunks (and one already sent) go in, the finish stores it,
// and it opens as it was sent.
#include <gtest/gtest.h>

#include <string>

#include "point_publication_fixture.hpp"
#include "serve_process.hpp"
#include "vok_core/hash.hpp"
#include "vok_core/json/to_value.hpp"
#include "vok_design_drafts/payload/payload.hpp"
#include "vok_net/base64.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vok_desktop_e2e::Program;
using vok_desktop_e2e::rpc;
using vok_desktop_e2e::served;

// Runs one upload across two processes, once for each signal: the first process takes part of the
// chunks and is ended, the second opens the same store folder and completes the upload. What
// crosses between the two is that folder and the test's own `payload`, `draft` and `begin`, so the
// second run sends exactly the bytes the first one announced. `Served` starts a process, learns
// its address, token and project location, and wraps a named call as an extension operation on
// that location.
constexpr std::size_t kChunk = 1'048'576;

class Served {
 public:
  // Port 0 lets the system pick a free port, so the real address has to be read from the program's
  // output. If none is found, the expectation fails and `location_` stays null.
  Served(const vok_test::TempDir& dir, const fs::path& store)
      : program_(dir, {"--serve", "127.0.0.1:0", "--store", store.string()}) {
    const auto found = served(program_.out_line());
    EXPECT_TRUE(found);
    if (!found) return;
    at_ = *found;
    location_ = rpc(at_.base, at_.token, "summary")["result"]["location"];
  }
  Program& program() { return program_; }
  const json& location() const { return location_; }
  json call(const std::string& name, const json& params) const {
    return rpc(
        at_.base, at_.token, "resource",
        {{"ref", {{"location", location_}, {"kind", "extension"}, {"id", name}}},
         {"operation", {{"kind", "extension"}, {"input", {{"name", name}, {"params", params}}}}}});
  }

 private:
  Program program_;
  vok_desktop_e2e::Served at_;
  json location_;
};

TEST(ServedDesignUpload, AFiveMebibyteSavedEditResumedAfterTheProgramsEnd) {
  for (const int sig : {SIGKILL, SIGTERM}) {
    vok_test::TempDir dir;
    // The folder is new in each pass, so "big" from the SIGKILL pass is unknown in the SIGTERM
    // pass. The block below closes the store before a program opens it.
    const fs::path store = dir / "store";
    {
      const std::string p = design_point_publication::make_point_project(store);
      design_point_publication::Opened o(store, p);
      auto project = **o.store->projects().get(p);
      project.name = "Personal";
      ASSERT_TRUE(o.store->projects().put(project));
    }
    std::string payload;
    json draft;
    json begin;
    {
      Served first(dir, store);
      const json& at = first.location();
      vok_design_drafts::Draft edit;
      edit.location = {at["runtime"].get<std::string>(), at["project"].get<std::string>(), "s1"};
      edit.document = vok_design::model::empty_document("d1", "Home");
      edit.command = design_point_publication::add_pages("c1", 0, {"a"});
      // Parsed back into the JSON type that `rpc` answers with, so the opened draft can be
      // compared by value at the end.
      draft = json::parse(vok_core::json::dump(*vok_core::json::to_value(edit)));
      payload = draft.dump();
      // Spaces after a JSON text do not change what it parses to, so the payload grows to exactly
      // 5 * 1,048,576 = 5,242,880 bytes and still reads as `draft`. The draft must be shorter than
      // that, since the subtraction is unsigned.
      payload.append(5 * kChunk - payload.size(), ' ');
      begin = {{"draft_id", "big"},
               {"document_id", "d1"},
               {"bytes", payload.size()},
               {"sha256", vok_core::hash::sha256_hex(payload)}};
      const json begun = first.call("reduzuv.design_draft_upload_begin", begin);
      ASSERT_EQ(begun["result"]["status"], "uploading") << begun.dump();
      // Sends chunks 0, 1 and 2, the first 3,145,728 bytes; 3 and 4 stay missing.
      for (int i = 0; i < 3; ++i) {
        const json sent =
            first.call("reduzuv.design_draft_upload_chunk",
                       {{"draft_id", "big"},
                        {"index", i},
                        {"data", vok_net::base64(payload.substr(i * kChunk, kChunk))}});
        ASSERT_EQ(sent.value("ok", false), true) << sent.dump();
      }
      first.program().signal(sig);
      first.program().wait();
    }
    Served again(dir, store);
    EXPECT_EQ(again.call("reduzuv.design_draft_upload_begin", begin)["result"]["status"],
              "uploading");
    EXPECT_EQ(again.call("reduzuv.design_draft_open", {{"draft_id", "big"}})["error"],
              "Saved edit needs recovery");
    // Index 2 repeats a chunk the first process had accepted, and must be accepted again; 3 and 4
    // are new.
    for (int i = 2; i < 5; ++i) {
      const json sent = again.call("reduzuv.design_draft_upload_chunk",
                                   {{"draft_id", "big"},
                                    {"index", i},
                                    {"data", vok_net::base64(payload.substr(i * kChunk, kChunk))}});
      ASSERT_EQ(sent.value("ok", false), true) << sent.dump();
    }
    const json finished = again.call("reduzuv.design_draft_upload_finish", {{"draft_id", "big"}});
    ASSERT_EQ(finished.value("ok", false), true) << finished.dump();
    EXPECT_EQ(again.call("reduzuv.design_draft_upload_begin", begin)["result"]["status"], "ready");
    const json opened = again.call("reduzuv.design_draft_open", {{"draft_id", "big"}});
    ASSERT_EQ(opened.value("ok", false), true) << opened.dump().substr(0, 300);
    EXPECT_EQ(opened["result"]["draft"], draft);
    const json listed = again.call("reduzuv.design_draft_list", json::object());
    ASSERT_EQ(listed["result"]["drafts"].size(), 1u);
    // The stored size includes the padding, which the comparison of parsed drafts above cannot
    // show.
    EXPECT_EQ(listed["result"]["drafts"][0]["bytes"], 5 * kChunk);
    again.program().signal(SIGTERM);
    again.program().wait();
  }
}

}  // namespace
