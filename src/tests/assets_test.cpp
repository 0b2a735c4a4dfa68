// The page's file table: stripping the namespace and development prefixes, the order of the
// sources (release, development folders, registered files, the built-in page), media types,
// refusals, and the filled index page.
#include "vok_desktop/assets/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>
#include <variant>

#include "vok_desktop/assets/served_assets.hpp"
#include "vok_test/temp_dir.hpp"
#include "vok_web/assets.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vok_desktop::assets;

std::string built_in(std::string_view path) {
  for (const auto& a : vok_web::assets())
    if (a.path == path) return std::string(a.bytes);
  return "<missing>";
}

std::string body(const Assets& assets, std::string_view path) {
  auto answer = assets.get(path);
  return answer ? std::string(answer->view()) : std::string("<none>");
}

Assets::Options plain() {
  Assets::Options options;
  options.title = "VOK";
  return options;
}

TEST(Assets, NamespaceAndPrefixesAreStripped) {
  const Assets assets(plain());
  EXPECT_EQ(assets.current_namespace(), "0.55.0");
  const std::string app = built_in("js/app.js");
  for (const char* path :
       {"/_vok/0.55.0/js/app.js", "_vok/0.55.0/js/app.js", "js/app.js", "///js/app.js"}) {
    auto answer = assets.get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->view(), app) << path;
    EXPECT_EQ(answer->content_type, "text/javascript; charset=utf-8");
  }
  // Another namespace is not stripped, and is then not a file.
  EXPECT_FALSE(assets.get("_vok/0.54.0/js/app.js"));
  // The development prefix only counts in development.
  EXPECT_FALSE(assets.get("__dev/0123456789abcdef/js/app.js"));
  EXPECT_FALSE(assets.get("__vok_dev_revision"));
}

TEST(Assets, AnAssetVersionJoinsTheNamespaceOnlyWhenPlain) {
  auto with = [](std::optional<std::string> version) {
    auto options = plain();
    options.asset_version = std::move(version);
    return Assets(std::move(options)).current_namespace();
  };
  EXPECT_EQ(with("0.21.0"), "0.55.0/0.21.0");
  EXPECT_EQ(with(""), "0.55.0");
  EXPECT_EQ(with("1/2"), "0.55.0");
  EXPECT_EQ(with("a b"), "0.55.0");
  EXPECT_EQ(with(std::nullopt), "0.55.0");
}

TEST(Assets, MalformedPathsGetNoAnswer) {
  const Assets assets(plain());
  for (const char* path : {"../index.html", "js/../index.html", "./index.html", "js\\app.js",
                           "/etc/passwd", "js//app.js", "ext/", "ext/../js/app.js"}) {
    EXPECT_FALSE(assets.get(path)) << path;
  }
  // A NUL would cut the file name short: "js/app.js" must not answer as a picture.
  EXPECT_FALSE(assets.get(std::string_view("js/app.js\0.png", 15)));
  // The empty path and "/" are the index page.
  EXPECT_TRUE(assets.get(""));
  EXPECT_EQ(assets.get("/")->content_type, "text/html; charset=utf-8");
}

TEST(Assets, MediaTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a.js", "text/javascript; charset=utf-8"},
           {"a.mjs", "text/javascript; charset=utf-8"},
           {"a.css", "text/css; charset=utf-8"},
           {"a.html", "text/html; charset=utf-8"},
           {"a.json", "application/json"},
           {"a.wasm", "application/wasm"},
           {"a.svg", "image/svg+xml"},
           {"a.png", "image/png"},
           {"a.jpg", "image/jpeg"},
           {"a.jpeg", "image/jpeg"},
           {"a.ico", "image/x-icon"},
           {"a.woff2", "font/woff2"},
           // Every other file is bytes: the marks' WebP, the credits, notices and licences.
           {"providers/a.webp", "application/octet-stream"},
           {"providers/CREDITS.md", "application/octet-stream"},
           {"vendor/ifc/THIRD_PARTY_NOTICES.txt", "application/octet-stream"},
           {"LICENSE", "application/octet-stream"},
           {"vendor/three/LICENSE", "application/octet-stream"},
           {"vendor/xterm/addon-fit.LICENSE", "application/octet-stream"},
           {"a.PNG", "application/octet-stream"},
           {"LICENSES", "application/octet-stream"},
           {"a.tar.gz", "application/octet-stream"},
       }) {
    EXPECT_EQ(content_type_of(c.path), c.type) << c.path;
  }
}

TEST(Assets, TheIndexPageIsFilledIn) {
  auto options = plain();
  options.title = "A & <B> \"C\"";
  options.theme = Theme::system;
  options.styles = {"one.css", "two.css"};
  options.scripts = {"tools/chart.js", "lib.js"};
  options.extension_scripts = {"tools/chart.js"};
  const Assets assets(std::move(options));
  const std::string page = body(assets, "index.html");
  EXPECT_NE(page.find("<title>A &amp; &lt;B&gt; \"C\"</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("<html lang=\"en\" data-vok-assets=\"embedded\" "
                      "data-theme-default=\"system\">"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("    <link rel=\"stylesheet\" href=\"ext/one.css\" />\n"
                      "    <link rel=\"stylesheet\" href=\"ext/two.css\" />\n"),
            std::string::npos);
  EXPECT_NE(page.find("    <script type=\"module\" src=\"ext/tools/chart.js\" "
                      "data-vok-extension=\"chart\"></script>\n"
                      "    <script type=\"module\" src=\"ext/lib.js\"></script>\n"),
            std::string::npos);
  for (const char* gone : {"<!--vok:", "<base", "dev-reload"})
    EXPECT_EQ(page.find(gone), std::string::npos) << gone;

  // Without styles or scripts both marker lines disappear.
  const std::string bare = body(Assets(plain()), "index.html");
  EXPECT_EQ(bare.find("<!--vok:"), std::string::npos);
  EXPECT_NE(bare.find("<title>VOK</title>"), std::string::npos);
}

// A registered file is served from the bytes it was registered with, never from a copy made
// when the table is built (the fonts and libraries registered come to megabytes).
TEST(Assets, ARegisteredFileIsServedFromTheBytesGiven) {
  static constexpr std::string_view kBytes = "registered bytes";
  auto options = plain();
  options.files.emplace("lib.js", kBytes);
  const Assets assets(std::move(options));
  const auto answer = assets.get("ext/lib.js");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->view(), kBytes);
  EXPECT_EQ(answer->view().data(), kBytes.data());
}

TEST(Assets, ApplicationFilesComeFromTheReleaseThenTheFolderThenTheTable) {
  vok_test::TempDir dir;
  auto options = plain();
  static constexpr std::string_view kOnly = "registered only";
  options.files = {{"reduzuv.js", "registered"}, {"only.js", kOnly}};
  options.development.assets_dir = dir / "app";
  dir.write("app/reduzuv.js", "from folder");
  dir.write("app/index.html", "not the page");
  Assets assets(std::move(options));
  EXPECT_EQ(body(assets, "ext/reduzuv.js"), "from folder");
  EXPECT_EQ(body(assets, "ext/only.js"), "registered only");
  // A registered file is answered from the registered bytes themselves, never a copy.
  const auto only = assets.get("ext/only.js");
  ASSERT_TRUE(only && std::holds_alternative<std::string_view>(only->bytes));
  EXPECT_EQ(std::get<std::string_view>(only->bytes).data(), kOnly.data());
  // Never among the built-in page files, and the page's own files never among the app's.
  EXPECT_EQ(body(assets, "ext/js/app.js"), "<none>");
  EXPECT_EQ(body(assets, "js/app.js"), built_in("js/app.js"));

  dir.write("release/consumer/reduzuv.js", "from release");
  dir.write("release/web/js/app.js", "released app");
  assets.use_release(ReleasedAssets{dir / "release", "r7"});
  EXPECT_EQ(assets.release_revision(), "r7");
  EXPECT_EQ(assets.current_namespace(), "0.55.0/r7");
  EXPECT_EQ(body(assets, "/_vok/0.55.0/r7/ext/reduzuv.js"), "from release");
  EXPECT_EQ(body(assets, "/_vok/0.55.0/r7/js/app.js"), "released app");
  // The namespace before the release is no longer stripped.
  EXPECT_EQ(body(assets, "/_vok/0.55.0/index.html"), "<none>");
  const std::string page = body(assets, "/_vok/0.55.0/r7/index.html");
  EXPECT_NE(page.find("data-vok-assets=\"r7\""), std::string::npos);
  // A file the release lacks falls through to the built-in page.
  EXPECT_EQ(body(assets, "js/transport.js"), built_in("js/transport.js"));
  assets.use_release(std::nullopt);
  EXPECT_EQ(assets.release_revision(), "embedded");
}

TEST(Assets, DevelopmentServesTheFolderWithAStampThatFollowsChanges) {
  vok_test::TempDir dir;
  auto options = plain();
  options.development.web_dir = dir / "web";
  dir.write("web/js/app.js", "// edited");
  const Assets assets(std::move(options));
  EXPECT_TRUE(assets.development());
  EXPECT_EQ(body(assets, "js/app.js"), "// edited");
  EXPECT_EQ(body(assets, "__dev/0123456789ABCDEF/js/app.js"), "// edited");
  EXPECT_EQ(body(assets, "__dev/0123456789abcde/js/app.js"), "<none>");    // 15 digits
  EXPECT_EQ(body(assets, "__dev/0123456789abcdef0/js/app.js"), "<none>");  // 17 digits
  EXPECT_EQ(body(assets, "__dev/0123456789abcdeg/js/app.js"), "<none>");   // not hex
  // Files the folder lacks come from the built-in page.
  EXPECT_EQ(body(assets, "js/transport.js"), built_in("js/transport.js"));

  const std::string first = body(assets, "__vok_dev_revision");
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(assets.get("__vok_dev_revision")->content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(body(assets, "__vok_dev_revision"), first);
  dir.write("web/js/app.js", "// edited again");
  EXPECT_NE(body(assets, "__vok_dev_revision"), first);

  // The page gets the reload script; no base element (the page's policy forbids one).
  const std::string page = body(assets, "index.html");
  EXPECT_NE(page.find("    <script type=\"module\" src=\"js/dev-reload.js\"></script>\n"
                      "  </head>\n"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<base"), std::string::npos);
}

TEST(Assets, AFolderFileOverSixtyFourMebibytesCountsAsAbsent) {
  constexpr std::uintmax_t kLimit = 64u * 1024 * 1024;
  vok_test::TempDir dir;
  auto options = plain();
  options.development.web_dir = dir / "web";
  options.development.assets_dir = dir / "app";
  options.files = {{"big.js", "registered"}};
  dir.write("web/js/app.js", "");
  dir.write("web/js/theme.js", "");
  dir.write("app/big.js", "");
  // Sparse files: the sizes cost no disk.
  fs::resize_file(dir / "web/js/app.js", kLimit + 1);
  fs::resize_file(dir / "web/js/theme.js", kLimit);
  fs::resize_file(dir / "app/big.js", kLimit + 1);
  const Assets assets(std::move(options));
  EXPECT_EQ(body(assets, "js/app.js"), built_in("js/app.js"));
  EXPECT_EQ(body(assets, "js/theme.js").size(), kLimit);
  EXPECT_EQ(body(assets, "ext/big.js"), "registered");
}

TEST(Assets, FrameAndWorkerPathsAreRecognisedAfterStripping) {
  auto options = plain();
  options.frame_assets = {"ext/file-frame.html"};
  options.wasm_workers = {"ext/ifc-worker.js"};
  const Assets assets(std::move(options));
  EXPECT_TRUE(assets.is_frame_asset("/_vok/0.55.0/ext/file-frame.html"));
  EXPECT_TRUE(assets.is_frame_asset("ext/file-frame.html"));
  EXPECT_FALSE(assets.is_frame_asset("ext/./file-frame.html"));
  EXPECT_FALSE(assets.is_frame_asset(""));
  EXPECT_TRUE(assets.is_wasm_worker("/ext/ifc-worker.js"));
  EXPECT_FALSE(assets.is_wasm_worker("ext\\ifc-worker.js"));
}

// The server gets the same files where they lie: a built-in or a registered file is the
// table's own bytes, never a copy; the filled-in page is its own text.
TEST(ServedAssets, TheServerGetsTheSameFilesWhereTheyLieAndTitle) {
  static constexpr std::string_view kRegistered = "registered";
  auto options = plain();
  options.title = "Server VOK";
  options.frame_assets = {"ext/f.html"};
  options.files = {{"only.js", kRegistered}};
  const ServedAssets served(std::make_shared<const Assets>(std::move(options)));
  std::string_view app_js;
  for (const auto& a : vok_web::assets())
    if (a.path == "js/app.js") app_js = a.bytes;
  const struct {
    const char* path;
    std::string_view bytes;
    std::string_view type;
  } borrowed[] = {{"/js/app.js", app_js, "text/javascript; charset=utf-8"},
                  {"/ext/only.js", kRegistered, "text/javascript; charset=utf-8"}};
  for (const auto& file : borrowed) {
    auto asset = served.get(file.path);
    ASSERT_TRUE(asset) << file.path;
    const auto* view = std::get_if<std::string_view>(&asset->bytes);
    ASSERT_TRUE(view) << file.path;
    EXPECT_EQ(view->data(), file.bytes.data()) << file.path;
    EXPECT_EQ(*view, file.bytes) << file.path;
    EXPECT_EQ(asset->content_type, file.type) << file.path;
  }
  EXPECT_FALSE(served.get("/../x"));
  EXPECT_EQ(served.title(), "Server VOK");
  EXPECT_TRUE(served.is_frame_asset("/ext/f.html"));
  const auto page = served.get("/");
  ASSERT_TRUE(page);
  const auto* text = std::get_if<std::string>(&page->bytes);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("<title>Server VOK</title>"), std::string::npos);
}

}  // namespace
