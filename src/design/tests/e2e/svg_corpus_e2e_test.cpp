// The SVG import against outside material: Debian's Adwaita icons, most of which lie outside
// the strict subset, are each refused with one of the import's messages or, for the few plain
// ones (a root and filled paths), read whole and proven to insert into a design; and xmllint,
// as the
// oracle of what is well-formed XML, agrees with the import's reader on a corpus of markup
// that stays inside the subset but for its form.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "../design_fixture.hpp"
#include "vok_core/hash.hpp"
#include "vok_design/svg_import/svg_import.hpp"

namespace {

namespace fs = std::filesystem;
using vok_design::svg_import::parse_svg;

// Every icon under the tree takes one of two paths: a fragment whose hash and insert command are
// checked, or an error whose text must be one of the known messages. An icon that fits neither
// fails with its path.
TEST(DesignSvgCorpusE2e, AdwaitaIcons) {
  const fs::path root = "/usr/share/icons/Adwaita/scalable";
  ASSERT_TRUE(fs::is_directory(root)) << "adwaita-icon-theme is missing: run scripts/setup";
  // Messages are matched whole against this set; the two families that end in a detail are matched
  // by prefix in the loop instead. A new refusal text in the import has to be added here, or the
  // first icon that meets it fails.
  const std::set<std::string> known = {"Unsupported SVG content",
                                       "Unsupported XML declaration",
                                       "SVG root is required",
                                       "Unsupported SVG root attribute",
                                       "Unsupported SVG viewBox",
                                       "Required SVG dimension is missing",
                                       "Unsupported SVG number",
                                       "SVG number exceeds limits",
                                       "SVG nesting or shape count exceeds limits",
                                       "Unsupported SVG element",
                                       "Unsupported SVG attribute",
                                       "Duplicate SVG attribute",
                                       "SVG path is missing",
                                       "Unsupported SVG path",
                                       "SVG geometry exceeds limits",
                                       "Unsupported SVG fill",
                                       "SVG path budget exceeded",
                                       "Invalid SVG nesting",
                                       "SVG is incomplete",
                                       "SVG exceeds its size limit",
                                       "SVG must be UTF-8"};
  std::size_t refused = 0, accepted = 0;
  // One design serves all icons: commands are built against it but not applied, so no icon depends
  // on the ones before it.
  const design_test::Builder design = design_test::one_screen();
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".svg") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    auto fragment = parse_svg(bytes.str());
    if (fragment) {
      ++accepted;
      // The hash must be that of the exact bytes given to parse_svg. It is read before the command
      // is built, since that call consumes the moved fragment.
      EXPECT_EQ(fragment->sha256, vok_core::hash::sha256_hex(bytes.str()));
      auto command =
          std::move(*fragment).command_for_document(design.doc, "import", "s1", 1, "icon");
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a command that holds a value.
      EXPECT_TRUE(command.has_value()) << entry.path() << ": " << command.error().message();
      continue;
    }
    ++refused;
    const std::string& m = fragment.error().message();
    EXPECT_TRUE(known.contains(m) || m.starts_with("Invalid SVG: ") ||
                m.starts_with("Invalid SVG attribute: "))
        << entry.path() << ": " << m;
  }
  // Keeps the test from passing on an empty or nearly empty icon tree, where the loop would check
  // next to nothing.
  EXPECT_GT(refused, 100u);
  EXPECT_GT(refused, accepted);
}

TEST(DesignSvgCorpusE2e, ReaderAgreesWithXmllint) {
  const std::string shape = R"(<rect width="1" height="1"/>)";
  // Every element and attribute here belongs to the subset, so a malformed entry is broken in its
  // form alone. A refusal for content would count below as no reader fault and hide a
  // disagreement.
  const std::vector<std::string> corpus = {
      R"(<svg width="1" height="1"/>)",
      R"(<svg width="1" height="1">)" + shape + "</svg>",
      R"(<svg width="1" height="1">)" + shape + "</svg >",
      R"(<svg width='1' height='1'/>)",
      R"(<svg width="1" height="1"><rect width="1" height="1"></rect></svg>)",
      R"(<svg width="1" height="1"><rect width="1" height="1"></svg></rect>)",
      R"(<svg width="1" height="1"></svg></svg>)",
      R"(<svg width="1" height="1" >)" + shape,
      R"(<svg width=1 height="1"/>)",
      R"(<svg width="1"height="1"/>)",
      R"(<svg width="1" height="1)",
      R"(<svg width="1" height="1"><rect width="1" height="1"/ ></svg>)",
      R"(<svg width="1" height="1"><rect width="1" height="1" =""/></svg>)",
      R"(<svg width="1" height="1"><rect width="1" width="1" height="1"/></svg>)",
      "<svg width=\"1\" height=\"1\">\n\t " + shape + "\r\n</svg>",
  };
  // The process id keeps parallel runs from writing to each other's file; within a run, the one
  // path is reused for each entry.
  const fs::path file =
      fs::temp_directory_path() / ("vok-design-xml-" + std::to_string(::getpid()) + ".svg");
  for (const auto& markup : corpus) {
    // The temporary stream closes at the end of the statement, so the whole markup is on disk
    // before xmllint opens it. Opening also truncates, so a shorter entry keeps no tail of a
    // longer one.
    std::ofstream(file, std::ios::binary) << markup;
    const std::string command = "xmllint --noout " + file.string() + " >/dev/null 2>&1";
    // Only exit status 0 counts as well-formed. If xmllint cannot be started the shell's status is
    // not 0 either, and the well-formed entries then fail the comparison.
    const bool well_formed = std::system(command.c_str()) == 0;
    auto fragment = parse_svg(markup);
    // Only these messages speak about form. The entry with width given twice must end in one of
    // them to agree with xmllint, as "Duplicate SVG attribute" is not among them.
    const bool reader_fault =
        !fragment && (fragment.error().message().starts_with("Invalid SVG: ") ||
                      fragment.error().message().starts_with("Invalid SVG attribute: ") ||
                      fragment.error().message() == "SVG is incomplete" ||
                      fragment.error().message() == "Invalid SVG nesting");
    EXPECT_EQ(!reader_fault, well_formed)
        << markup << " -> " << (fragment ? "accepted" : fragment.error().message());
  }
  fs::remove(file);
}

}  // namespace
