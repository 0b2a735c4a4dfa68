// The export receipt's check and written form.
#include <functional>

#include <gtest/gtest.h>

#include "design_fixture.hpp"
#include "vok_design/model/receipt.hpp"

namespace {

using namespace design_test;

// Baseline that passes the check, built anew for each use so that one case's change cannot leak
// into the next. WrittenForm spells out these values too, so a changed field here needs the
// expected JSON changed with it.
ExportReceipt complete() {
  return ExportReceipt{"doc-1",
                       3,
                       ExportFormat::svg,
                       {ExportOutput{"exports/a.svg", std::nullopt, std::string(64, 'f')}},
                       {},
                       ExportStatus::complete};
}

TEST(DesignReceipt, Check) {
  // One edit to a valid receipt and the message it must lead to. An empty message means the
  // receipt must still pass.
  struct Case {
    std::string what;
    std::function<void(ExportReceipt&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"valid", [](ExportReceipt&) {}, ""},
      {"complete without output", [](ExportReceipt& r) { r.outputs.clear(); },
       "Completed export has no output"},
      {"cancelled without output",
       [](ExportReceipt& r) {
         // Outputs are emptied as in the case before and just the status differs, so the pair
         // shows that a missing output is refused by status, not by itself.
         r.outputs.clear();
         r.status = ExportStatus::cancelled;
       },
       ""},
      {"1,024 warnings", [](ExportReceipt& r) { r.warnings.assign(1'024, "w"); }, ""},
      {"1,025 warnings", [](ExportReceipt& r) { r.warnings.assign(1'025, "w"); },
       "Invalid export receipt"},
      {"warning of 4,097 bytes", [](ExportReceipt& r) { r.warnings = {std::string(4'097, 'w')}; },
       "Invalid export receipt"},
      {"leading slash", [](ExportReceipt& r) { r.outputs[0].path = "/a.svg"; },
       "Invalid export output"},
      {"dot dot", [](ExportReceipt& r) { r.outputs[0].path = "a/../b"; }, "Invalid export output"},
      {"63 digits", [](ExportReceipt& r) { r.outputs[0].digest.pop_back(); },
       "Invalid export output"},
      {"a g", [](ExportReceipt& r) { r.outputs[0].digest[5] = 'g'; }, "Invalid export output"},
      {"upper case", [](ExportReceipt& r) { r.outputs[0].digest = std::string(64, 'F'); }, ""},
      {"artifact 256", [](ExportReceipt& r) { r.outputs[0].artifact_id = std::string(256, 'a'); },
       ""},
      {"artifact 257", [](ExportReceipt& r) { r.outputs[0].artifact_id = std::string(257, 'a'); },
       "Invalid export output"},
      {"artifact empty", [](ExportReceipt& r) { r.outputs[0].artifact_id = ""; },
       "Invalid export output"},
  };
  for (const auto& c : cases) {
    ExportReceipt r = complete();
    c.change(r);
    auto v = r.validate();
    // Success is turned into an empty string, so one comparison covers both outcomes: an
    // unexpected pass fails against a message, and an unexpected refusal prints its text.
    EXPECT_EQ(v ? std::string() : v.error().message(), c.message) << c.what;
  }
}

TEST(DesignReceipt, WrittenForm) {
  // The comparison is on the exact text, so field order counts, and an absent artifact id must be
  // written as null, not left out.
  EXPECT_EQ(text_of(complete()),
            R"({"document_id":"doc-1","revision":3,"format":"svg","outputs":[{"path":)"
            R"("exports/a.svg","artifact_id":null,"digest":")" +
                std::string(64, 'f') + R"("}],"warnings":[],"status":"complete"})");
}

}  // namespace
