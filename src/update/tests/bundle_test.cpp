// Page bundle records and their checks: signatures made with a test key, the manifest's rules
// and messages, the path rules, staging from a tar stream and the saved-release check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "update_fixture.hpp"

namespace vok_update::testing {
namespace {

// Checks the bundle code from the signature up to the staged folder, mostly by taking one valid
// release and spoiling one thing at a time. Expected messages are compared in full, which pins the
// order of the checks as well as their wording. This helper turns success into an empty string, so
// tables can list passing and failing cases side by side. Some tests run minisign, tar and gzip
// through the shell and need them on the path.
std::string message_of(const UpdateResult<void>& r) {
  return r ? std::string() : r.error().message();
}

TEST(Signatures, BothFormsVerifyAndAnythingElseFails) {
  TestKey key;
  TestKey other;
  const std::string data = R"({"schema":1})";
  EXPECT_TRUE(verify_signature(key.public_text(), data, key.sign(data, true)));
  // The other signature form, with spaces and a newline around it, as text read from a file may
  // have; they must be ignored.
  EXPECT_TRUE(verify_signature(key.public_text(), data, "  " + key.sign(data, false) + "\n"));
  EXPECT_FALSE(verify_signature(key.public_text(), data + " ", key.sign(data)));
  EXPECT_FALSE(verify_signature(key.public_text(), data, other.sign(data)));
  EXPECT_FALSE(verify_signature(other.public_text(), data, key.sign(data)));
  EXPECT_FALSE(verify_signature(key.public_text(), data, "not base64!"));
  EXPECT_FALSE(verify_signature(key.public_text(), data, ""));
  // A trusted comment changed after signing breaks the global signature.
  auto text = *decode_text(key.sign(data));
  // The search text is 11 characters long and only its last digit changes, so the comment keeps
  // its length and the signature over the data itself still fits.
  text.replace(text.find("timestamp:1"), 11, "timestamp:2");
  // The edited text is encoded again, so the refusal comes from the signature check and not from
  // bad base64.
  const auto changed = verify_signature(key.public_text(), data, vok_net::base64(text));
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().message().find("signature"), std::string::npos);
}

// Keys and signatures made by minisign's own program, as a publisher makes them: its default
// (prehashed) signatures and its legacy ones, with and without a trusted comment of its own.
TEST(Signatures, MinisignsOwnSignaturesVerify) {
  vok_test::TempDir dir;
  const auto pub = dir / "pub";
  const auto sec = dir / "sec";
  const auto quiet = " >/dev/null 2>&1";
  // The -W flag makes a key without a password; otherwise minisign would stop and ask for one.
  ASSERT_EQ(
      std::system(fmt::format("minisign -G -p '{}' -s '{}' -W{}", pub.string(), sec.string(), quiet)
                      .c_str()),
      0)
      << "minisign is not installed (scripts/setup installs it)";
  // The whole key file, comment line included, is encoded, which is the form the configuration
  // holds.
  const auto key = vok_net::base64(vok_test::read_file(pub));
  const std::string manifest =
      R"({"schema":1,"kind":"vok-page-assets","revision":"r-7","files":[]})"
      "\n";
  const struct {
    std::string flags;
    std::string name;
  } forms[] = {{"", "prehashed"},
               {"-l", "legacy"},
               {"-t 'release r-7\tof the page'", "own trusted comment"}};
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    // The pointer difference is the index of the form, so each one signs its own file:
    // manifest-0.json, manifest-1.json and manifest-2.json.
    const auto file = dir.write("manifest-" + std::to_string(&form - forms) + ".json", manifest);
    ASSERT_EQ(std::system(fmt::format("minisign -S {} -s '{}' -m '{}'{}", form.flags, sec.string(),
                                      file.string(), quiet)
                              .c_str()),
              0);
    // minisign puts its signature beside the signed file, with .minisig added to the name.
    const auto signature = vok_net::base64(vok_test::read_file(file.string() + ".minisig"));
    EXPECT_EQ(message_of(verify_signature(key, manifest, signature)), "");
    EXPECT_EQ(message_of(verify_signature(key, manifest, " " + signature + "\n")), "");
    // One byte more, or another key, and it no longer holds.
    EXPECT_NE(message_of(verify_signature(key, manifest + " ", signature)), "");
    TestKey other;
    EXPECT_NE(message_of(verify_signature(other.public_text(), manifest, signature)), "");
  }
}

// Each case changes a valid manifest just enough to break one rule. Where a change would also trip
// an earlier rule, the case adjusts the other fields so that the intended message is reached.
TEST(Manifests, RulesInTheirOrder) {
  TestKey key;
  vok_test::TempDir dir;
  const auto config = config_in(dir.path(), key);
  const auto files = release_files("x");
  const auto good = manifest_for(files, 4, "r-4", tar(files), "https://cdn.example/r4.tar");
  ASSERT_TRUE(validate_manifest(config, *read_manifest(good.dump())));
  // The size cases sit one byte past the limits: 33554433 is 32 MiB plus one for the archive, and
  // 8388609 is 8 MiB plus one for a single file.
  const struct {
    std::function<void(nlohmann::ordered_json&)> change;
    std::string message;
  } cases[] = {
      {[](auto& m) { m["schema"] = 2; }, "unsupported page manifest"},
      {[](auto& m) { m["kind"] = "other"; }, "unsupported page manifest"},
      {[](auto& m) { m["app_native"] = "a2"; },
       "the page manifest is not compatible with this app"},
      {[](auto& m) { m["asset_contract"] = 4; },
       "the page manifest is not compatible with this app"},
      {[](auto& m) { m["sequence"] = 0; }, "invalid page release revision"},
      {[](auto& m) { m["revision"] = std::string(97, 'r'); }, "invalid page release revision"},
      {[](auto& m) { m["revision"] = "r 4"; }, "invalid page release revision"},
      {[](auto& m) { m["bundle_size"] = 0; }, "invalid page archive size"},
      {[](auto& m) { m["bundle_size"] = 33554433; }, "invalid page archive size"},
      {[](auto& m) { m["bundle_url"] = "http://cdn.example/r.tar"; },
       "page updates require a plain HTTPS address"},
      {[](auto& m) { m["bundle_url"] = "https://u:p@cdn.example/r.tar"; },
       "page updates require a plain HTTPS address"},
      {[](auto& m) { m["bundle_sha256"] = "abc"; }, "invalid page archive digest"},
      {[](auto& m) { m["file_count"] = 5; }, "invalid page file count"},
      {[](auto& m) {
         m["files"].erase(3);
         // The count follows the shorter list; otherwise the file count rule would answer first.
         m["file_count"] = 3;
       },
       "page manifest is missing a required startup asset"},
      {[](auto& m) {
         m["files"].push_back(m["files"][0]);
         // The repeated entry makes five files, so the count is raised to match and the duplicate
         // rule is the one that answers.
         m["file_count"] = 5;
       },
       "duplicate or oversized page asset"},
      {[](auto& m) { m["files"][1]["size"] = 8388609; }, "duplicate or oversized page asset"},
      {[](auto& m) { m["files"][1]["sha256"] = "zz"; }, "invalid page asset digest or total size"},
      {[](auto& m) {
         m["files"].push_back(m["files"][0]);
         // The copied entry gets a path of its own, so it is refused for its empty path segment
         // and not as a duplicate.
         m["files"][4]["path"] = "web//a.js";
         m["file_count"] = 5;
       },
       "page asset path leaves its allowed roots"},
  };
  for (const auto& c : cases) {
    auto m = good;
    c.change(m);
    auto read = read_manifest(m.dump());
    // Each spoiled manifest must still parse; the refusal has to come from validate_manifest.
    ASSERT_TRUE(read) << m.dump();
    EXPECT_EQ(message_of(validate_manifest(config, *read)), c.message) << m.dump();
  }
  // The edges that pass.
  auto edge = good;
  // Exactly 32 MiB and exactly 8 MiB are allowed, and the digest may use capital hex digits.
  edge["bundle_size"] = 33554432;
  edge["files"][1]["size"] = 8388608;
  edge["bundle_sha256"] = std::string(64, 'A');
  EXPECT_TRUE(validate_manifest(config, *read_manifest(edge.dump())));
  // A manifest missing a key does not read.
  auto missing = good;
  // Absence is caught while reading, a step before the rules above, and the message must still
  // name the manifest.
  missing.erase("created_at");
  const auto unread = read_manifest(missing.dump());
  ASSERT_FALSE(unread);
  EXPECT_NE(unread.error().message().find("manifest"), std::string::npos);
}

TEST(Manifests, PathRules) {
  // An empty message means the path is accepted. The length limit is on the whole path: "web/"
  // plus 236 letters is 240 bytes and passes, one more letter is refused.
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"web/js/app.js", ""},
      {"consumer/a-b_c.d", ""},
      {"web//a.js", "page asset path leaves its allowed roots"},
      {"web/./a.js", "page asset path leaves its allowed roots"},
      {"web/../a.js", "page asset path leaves its allowed roots"},
      {"/web/a.js", "page asset path leaves its allowed roots"},
      {"web/", "page asset path leaves its allowed roots"},
      {"app/a.js", "page asset path leaves its allowed roots"},
      {"web/a b.js", "page asset path has unsupported characters"},
      {"web/a+b.js", "page asset path has unsupported characters"},
      {"web/" + std::string(237, 'a'), "invalid page asset path"},
      {"web/" + std::string(236, 'a'), ""},
      {"web/\xC3\xA9.js", "invalid page asset path"},
      {"web\\a.js", "invalid page asset path"},
      {"", "invalid page asset path"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(validate_path(c.path)), c.message) << c.path;
}

TEST(UpdateFolder, HighWaterMarkReadsAndRefuses) {
  vok_test::TempDir dir;
  // A folder without a mark file reads as 0, so a first release with sequence 1 is above it.
  EXPECT_EQ(*read_high_water(dir.path()), 0U);
  ASSERT_TRUE(write_high_water(dir.path(), 12));
  EXPECT_EQ(vok_test::read_file(dir / "high-water"), "12\n");
  // The temporary file used for writing must not stay behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "high-water.new"));
  // Surrounding blanks and a single plus sign are accepted.
  for (const char* good : {" 12 \n", "+12"}) {
    dir.write("high-water", good);
    EXPECT_EQ(*read_high_water(dir.path()), 12U) << good;
  }
  // An empty file is an error and not 0: only a missing file means that nothing was applied yet.
  for (const char* bad : {"", "-1", "1e3", "abc", "++1"}) {
    dir.write("high-water", bad);
    auto read = read_high_water(dir.path());
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error().message(), "invalid page update high-water mark");
  }
}

// A signed release with everything needed to stage it. The members are initialised in order and
// each builds on earlier ones (archive from files, manifest from archive, signature from bytes),
// so they must not be reordered. A test that changes files must rebuild the later members itself.
struct Staged {
  TestKey key;
  vok_test::TempDir dir;
  Config config = config_in(dir / "updates", key);
  std::vector<TarPart> files = release_files("two");
  std::string archive = tar(files);
  nlohmann::ordered_json manifest =
      manifest_for(files, 2, "r-2", archive, "https://cdn.example/r.tar");
  std::string bytes = manifest.dump();
  std::string signature = key.sign(bytes);

  // Only the tar bytes vary; manifest and signature stay those of the good release, so a refusal
  // is about the archive.
  UpdateResult<void> stage_with(const std::string& tar_bytes) {
    return stage(config, *read_manifest(bytes), bytes, signature, tar_bytes);
  }
};

TEST(Staging, AVerifiedArchiveBecomesStagedAndReadsBack) {
  Staged s;
  ASSERT_TRUE(s.stage_with(s.archive));
  const auto staged = s.config.dir / "staged";
  EXPECT_EQ(vok_test::read_file(staged / "web/index.html"), s.files[0].content);
  EXPECT_EQ(vok_test::read_file(staged / "manifest.json"), s.bytes);
  struct stat st {};
  ASSERT_EQ(::stat(s.config.dir.c_str(), &st), 0);
  // The update folder must be open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  auto read = read_saved(s.config, staged);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->revision, "r-2");
  // Nothing of the staging folder is left.
  for (const auto& e : std::filesystem::directory_iterator(s.config.dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("stage-")) << e.path();

  // A saved release with anything more, or a link, or a changed file, is refused.
  s.dir.write("updates/staged/web/extra.js", "1");
  EXPECT_EQ(read_saved(s.config, staged).error().message(),
            "saved page release contains missing or undeclared files");
  // Each change is taken back before the next one, so that every refusal has a single cause.
  std::filesystem::remove(staged / "web/extra.js");
  std::filesystem::create_symlink("/etc/passwd", staged / "web/link");
  EXPECT_EQ(read_saved(s.config, staged).error().message(),
            "saved page release contains a symbolic link");
  std::filesystem::remove(staged / "web/link");
  s.dir.write("updates/staged/web/js/app.js", "export const app = 2;\n");
  EXPECT_EQ(read_saved(s.config, staged).error().message(), "saved page asset failed verification");
  // A signature of another key fails before the manifest is read.
  TestKey other;
  s.dir.write("updates/staged/manifest.sig", other.sign(s.bytes));
  EXPECT_FALSE(read_saved(s.config, staged));
}

// The manifest stays the same while the archive is built from changed parts, so every case is an
// archive that disagrees with a validly signed manifest.
TEST(Staging, ArchivesThatDoNotMatchTheManifestAreRefused) {
  const struct {
    std::function<std::vector<TarPart>(std::vector<TarPart>)> change;
    std::string message;
  } cases[] = {
      {[](auto f) {
         // Type '5' is a directory in the tar header. Even a harmless one is refused, because only
         // regular files may appear.
         f.insert(f.begin(), TarPart{"web/", "", '5'});
         return f;
       },
       "page archive contains a non-file entry"},
      {[](auto f) {
         // Type '1' is a hard link. Its path is a declared one, so the type alone must cause the
         // refusal.
         f[1] = TarPart{"web/js/app.js", "web/index.html", '1'};
         return f;
       },
       "page archive contains a non-file entry"},
      {[](auto f) {
         // Type '2' is a symbolic link, here one that points outside the release.
         f[1] = TarPart{"web/js/app.js", "/etc/passwd", '2'};
         return f;
       },
       "page archive contains a non-file entry"},
      {[](auto f) {
         f.pop_back();
         return f;
       },
       "page archive is missing declared files"},
      {[](auto f) {
         f.push_back({"web/more.js", "1"});
         return f;
       },
       "page archive contains an undeclared path"},
      {[](auto f) {
         f.push_back(f[0]);
         return f;
       },
       "page archive contains a duplicate or wrong-sized file"},
      {[](auto f) {
         // One byte more than the manifest declares is caught by size, before any digest is
         // compared.
         f[1].content += "x";
         return f;
       },
       "page archive contains a duplicate or wrong-sized file"},
      {[](auto f) {
         // The length is unchanged, so the size check passes and only the digest can tell the
         // difference.
         f[1].content[0] = 'E';
         return f;
       },
       "page asset digest mismatch: web/js/app.js"},
      {[](auto f) {
         f[0].path = "web/../index.html";
         return f;
       },
       "page asset path leaves its allowed roots"},
  };
  for (const auto& c : cases) {
    Staged s;
    const auto result = s.stage_with(tar(c.change(s.files)));
    EXPECT_EQ(message_of(result), c.message);
    // A refused archive must leave no "staged" folder for a later apply to pick up.
    EXPECT_FALSE(std::filesystem::exists(s.config.dir / "staged")) << c.message;
  }
}

// Archives as a publisher's own tar program writes them (GNU tar's pax and GNU formats, with a
// path too long for the plain header) stage; a compressed one is not a page archive.
TEST(Staging, ArchivesOfGnuTarStageAndCompressedOnesDoNot) {
  // The path is 154 bytes long: more than the 100 bytes of the header's name field, but within the
  // 240 that the path rules allow.
  const std::string deep = "web/js/" + std::string(120, 'd') + "/module-with-a-long-name.js";
  for (const char* format : {"pax", "gnu"}) {
    SCOPED_TRACE(format);
    Staged s;
    s.files.push_back({deep, "export const deep = 1;\n"});
    std::string names;
    for (const auto& f : s.files) {
      s.dir.write("tree/" + f.path, f.content);
      // Files are named one by one, and recursion is off, so tar writes no directory entries,
      // which staging would refuse.
      names += " '" + f.path + "'";
    }
    const auto archive = s.dir / "release.tar";
    ASSERT_EQ(std::system(fmt::format("tar --format={} --no-recursion -cf '{}' -C '{}'{}", format,
                                      archive.string(), (s.dir / "tree").string(), names)
                              .c_str()),
              0);
    s.archive = vok_test::read_file(archive);
    // The archive came from another program, so its size and digest are new; manifest, bytes and
    // signature are rebuilt in that order.
    s.manifest = manifest_for(s.files, 2, "r-2", s.archive, "https://cdn.example/r.tar");
    s.bytes = s.manifest.dump();
    s.signature = s.key.sign(s.bytes);
    const auto staged = s.stage_with(s.archive);
    ASSERT_EQ(message_of(staged), "");
    EXPECT_EQ(vok_test::read_file(s.config.dir / "staged" / deep), "export const deep = 1;\n");
    EXPECT_TRUE(read_saved(s.config, s.config.dir / "staged"));

    ASSERT_EQ(std::system(fmt::format("gzip -kf '{}'", archive.string()).c_str()), 0);
    // The good release is removed first, so that the last check shows the compressed archive
    // staged nothing.
    std::filesystem::remove_all(s.config.dir / "staged");
    const auto compressed = s.stage_with(vok_test::read_file(archive.string() + ".gz"));
    // Only the start is compared, since the reason that follows is libarchive's own text.
    EXPECT_TRUE(message_of(compressed).starts_with("page archive is not a valid tar stream"))
        << message_of(compressed);
    EXPECT_FALSE(std::filesystem::exists(s.config.dir / "staged"));
  }
}

}  // namespace
}  // namespace vok_update::testing
