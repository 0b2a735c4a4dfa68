// The embedded page table: sorted for the lookup, the template's markers intact, content
// types by extension, and the files the page loads all present.
#include "vok_web/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace {

// Checks the table of built-in page files for what its users depend on: strict order by path, the
// template's markers, content types and the files the page loads. The lookup walks the whole
// table, so it works even when the order is broken; it gives null for an absent path, which the
// tests assert on before they use the result.
const vok_web::Asset* find(std::string_view path) {
  for (const auto& asset : vok_web::assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

TEST(PageAssets, SortedByPathInByteOrderWithoutDuplicates) {
  const auto assets = vok_web::assets();
  // An empty table would pass the loop below without a single check.
  ASSERT_FALSE(assets.empty());
  for (std::size_t i = 1; i < assets.size(); ++i) {
    // Strictly less, so a repeated path fails as well as a misplaced one.
    EXPECT_LT(assets[i - 1].path, assets[i].path) << assets[i].path;
  }
}

TEST(PageAssets, TemplateKeepsItsMarkersAsWholeLines) {
  const auto* index = find("index.html");
  ASSERT_NE(index, nullptr);
  const std::string_view text = index->bytes;
  // Line breaks and indentation are part of some markers: such a marker moved to another indent,
  // or sharing its line with other text, is not found.
  for (std::string_view marker :
       {std::string_view{"<html lang=\"en\" data-theme-default=\"<!--vok:theme-->\">"},
        std::string_view{"<title><!--vok:title--></title>"},
        std::string_view{"\n    <!--vok:styles-->\n"},
        std::string_view{"\n    <!--vok:scripts-->\n"}, std::string_view{"\n  </head>\n"},
        std::string_view{"<head>"}}) {
    EXPECT_NE(text.find(marker), std::string_view::npos) << marker;
  }
  // The head holds its parts in the order the template filling relies on.
  const auto at = [&](std::string_view s) { return text.find(s); };
  // A missing piece gives npos, the largest value, and fails the line where it stands on the left.
  // Only the closing head tag never stands there, and the markers above cover it.
  EXPECT_LT(at("<!--vok:title-->"), at("href=\"app.css\""));
  EXPECT_LT(at("href=\"app.css\""), at("src=\"js/theme.js\""));
  EXPECT_LT(at("src=\"js/theme.js\""), at("<!--vok:styles-->"));
  EXPECT_LT(at("<!--vok:styles-->"), at("src=\"js/app.js\""));
  EXPECT_LT(at("src=\"js/app.js\""), at("<!--vok:scripts-->"));
  EXPECT_LT(at("<!--vok:scripts-->"), at("  </head>"));
  // No inline script: the page's security policy allows scripts from files only.
  EXPECT_EQ(text.find("<script>"), std::string_view::npos);
}

TEST(PageAssets, ContentTypesFollowTheExtension) {
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  // The licence file has no extension and shows the type given when none is known.
  for (const Case& c :
       {Case{"index.html", "text/html; charset=utf-8"}, Case{"app.css", "text/css; charset=utf-8"},
        Case{"js/app.js", "text/javascript; charset=utf-8"},
        Case{"vendor/marked/LICENSE", "application/octet-stream"}}) {
    const auto* asset = find(c.path);
    ASSERT_NE(asset, nullptr) << c.path;
    EXPECT_EQ(asset->content_type, c.type) << c.path;
  }
}

TEST(PageAssets, EveryModuleThePageLoadsIsThere) {
  for (std::string_view path :
       {"js/app.js", "js/theme.js", "js/transport.js", "js/sidebar.js", "js/chat-view.js",
        "js/composer.js", "js/report.js", "js/md.js", "js/dev-reload.js", "js/waiting.js",
        "js/agents.js", "js/board.js", "js/exchange.js", "team.css", "vendor/marked/marked.js",
        "vendor/dompurify/purify.js"}) {
    const auto* asset = find(path);
    // Ends the test at the first missing file, so later names are not looked at in that run.
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_FALSE(asset->bytes.empty()) << path;
  }
  // Covers the whole table, not only the files listed above.
  for (const auto& asset : vok_web::assets()) {
    EXPECT_FALSE(asset.path.starts_with('/')) << asset.path;
    EXPECT_EQ(asset.path.find('\\'), std::string_view::npos) << asset.path;
  }
}

}  // namespace
