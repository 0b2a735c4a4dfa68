// PDF text: the document made of page texts, the real reader in its child process, and what
// each way a reader can fail becomes (through stand-in readers that fail on purpose).
#include <gtest/gtest.h>

#include "pdf_fixture.hpp"
#include "vok_exec/sandbox.hpp"
#include "vok_files/format/pdf.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_files::format::pdf {
namespace {

// Each block becomes one "kind: text" string, so a whole document compares as a single vector and
// a mismatch prints as readable lines.
std::vector<std::string> shown(const model::Document& d) {
  std::vector<std::string> out;
  for (const auto& b : d.blocks) out.push_back(fmt::format("{}: {}", b.kind.view_name(), b.text));
  return out;
}

// Blank lines split a page into paragraphs, each paragraph loses its outer spaces, and runs of
// blank lines add no empty blocks. A page holding only spaces keeps its heading, so page numbers
// stay those of the PDF.
TEST(Pdf, DocumentOfPages) {
  EXPECT_EQ(shown(document_of({"Intro\n\n  Body \n\n\n", "  \n"})),
            (std::vector<std::string>{"heading: Page 1", "paragraph: Intro", "paragraph: Body",
                                      "heading: Page 2"}));
  // The note about the missing text layer comes after the headings, and only when no page has
  // text: the blank second page above did not bring it. A PDF with no pages gets the note alone.
  EXPECT_EQ(
      shown(document_of({" ", ""})),
      (std::vector<std::string>{"heading: Page 1", "heading: Page 2",
                                "other: this PDF has no text layer (a scan or images only)"}));
  EXPECT_EQ(
      shown(document_of({})),
      (std::vector<std::string>{"other: this PDF has no text layer (a scan or images only)"}));
  // One short page is enough to look at what shown() leaves out: the heading level and the
  // document's own spacing values.
  const auto d = document_of({"x"});
  EXPECT_EQ(d.blocks[0].kind, model::BlockKind::heading(6));
  EXPECT_FALSE(d.blocks[0].origin);
  EXPECT_EQ(d.margin_top, 1.0);
  EXPECT_EQ(d.line_spacing, 1.15);
  EXPECT_EQ(d.paragraph_after, 8);
}

TEST(Pdf, ReadsPagesInAChildProcess) {
  const std::string bytes = testing::make_pdf(
      {{"Intro", "", "Body line one", "Body line two"}, {}, {"Costs (net) \\ 100"}});
  const auto content = Pdf().read(bytes);
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(shown(std::get<model::Document>(*content)),
            (std::vector<std::string>{"heading: Page 1", "paragraph: Intro",
                                      "paragraph: Body line one\nBody line two", "heading: Page 2",
                                      "heading: Page 3", "paragraph: Costs (net) \\ 100"}));
  // With no text on either page the note is the last block, after both page headings.
  const auto scan = Pdf().read(testing::make_pdf({{}, {}}));
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(std::get<model::Document>(*scan).blocks.back().text,
            "this PDF has no text layer (a scan or images only)");
}

TEST(Pdf, Refusals) {
  // Three bytes are too short to hold the whole "%PDF" mark, so this input checks that a short one
  // is refused rather than read past its end.
  EXPECT_EQ(Pdf().read("%PD").error().message(), "not a PDF");
  EXPECT_EQ(Pdf().read("PK\x03\x04 not a pdf").error().message(), "not a PDF");
  // This input carries the right mark and so gets past the "not a PDF" answer; it ends with the
  // same message as exit code 3 in the table below.
  EXPECT_EQ(Pdf().read("%PDF-1.4 nothing else").error().message(),
            "the PDF is damaged or not a PDF VOK can read");
  EXPECT_EQ(Pdf().edit("%PDF", {}).error().message(),
            "VOK reads PDFs but does not change them; write a new file (a .docx or .md) instead");
  EXPECT_TRUE(Pdf().create(model::Content(std::string("x"))).error().is<Error::Input>());
}

TEST(Pdf, EveryFailureOfTheReaderIsAMessage) {
  const vok_test::TempDir dir;
  // The script is the body of a shell script standing in for the reader; an empty expected text
  // means the answer must read well.
  struct Case {
    std::string script, expected;
  };
  // Exit codes 3 to 6 each have their own message, and code 5 takes the page count from the
  // "pages" line printed before it. Any other code reports what stderr held. A good answer is
  // "pages N", then for each page its length in bytes, a line break and that many bytes: "2" with
  // "ab" reads, "9" with "ab" falls short. A full answer of zero pages followed by a sleep is
  // still a timeout, because the reader must also end.
  const Case cases[] = {
      {"exit 3", "the PDF is damaged or not a PDF VOK can read"},
      {"exit 4", "the PDF is protected by a password"},
      {"exit 6", "reading the PDF needs more memory than VOK allows"},
      {"printf 'pages 2500\\n'; exit 5",
       "the PDF has 2500 pages; VOK reads PDFs of up to 2,000 pages"},
      {"echo 'it broke' >&2; exit 9", "the PDF reader stopped (it broke)"},
      {"kill -SEGV $$", "the PDF reader stopped (killed by signal 11)"},
      {"printf 'pages 1\\n9\\nab'", "the PDF reader stopped (its answer did not read)"},
      {"printf 'pages 1\\n2\\nab'", ""},
      {"exec sleep 30", "reading the PDF took longer than 0.25 seconds"},
      {"printf 'pages 0\\n'; exec sleep 30", "reading the PDF took longer than 0.25 seconds"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each script gets its own file name and the execute bits, without which it could not be
    // started as a program.
    const auto helper =
        dir.write(fmt::format("reader{}", n++), "#!/bin/sh\n" + c.script + "\n", 0755);
    // The 250 milliseconds are what the timeout message prints as 0.25 seconds; the quick scripts
    // must finish within the same time.
    const auto pages = extract_pages("%PDF-1.4", Reader{helper, std::chrono::milliseconds(250)});
    if (c.expected.empty()) {
      ASSERT_TRUE(pages) << pages.error();
      EXPECT_EQ(*pages, std::vector<std::string>{"ab"});
    } else {
      ASSERT_FALSE(pages) << c.script;
      EXPECT_EQ(pages.error().message(), c.expected) << c.script;
    }
  }
  // No such file was written, so this is the failure to find the reader, apart from every failure
  // of one that ran.
  EXPECT_EQ(extract_pages("%PDF", Reader{dir / "missing"}).error().message(),
            "VOK's PDF reader (vok-pdf-text) is missing");
}

TEST(Pdf, TheReaderSeesNothingOfTheComputer) {
  // Hiding the rest of the computer is the sandbox's work, so without one there is nothing here to
  // check.
  if (!vok_exec::Sandbox::native()) GTEST_SKIP() << "this computer cannot make the sandbox";
  const vok_test::TempDir dir;
  const auto secret = dir.write("secret.txt", "x");
  // The script reports through its answer: if it can see the file it leaves without printing a
  // page count, and otherwise it prints a valid answer of zero pages. Only the second can give the
  // empty list expected below.
  const auto helper = dir.write(
      "reader",
      fmt::format("#!/bin/sh\n[ -e '{}' ] && exit 0\nprintf 'pages 0\\n'\n", secret.string()),
      0755);
  const auto pages = extract_pages("%PDF", Reader{helper});
  ASSERT_TRUE(pages) << pages.error();  // the file beside the reader was not there for it
  EXPECT_TRUE(pages->empty());
}

}  // namespace
}  // namespace vok_files::format::pdf
