// The export archive read back by Python's zipfile: every entry stored, in path order, dated
// 1980-01-01 00:00:00 with mode 0644, none outside the archive's root, the bytes unchanged;
// two exports of one design byte-identical.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "design_fixture.hpp"
#include "vok_design_export/bundle/bundle.hpp"
#include "vok_test/temp_dir.hpp"

namespace vok_design_export {
namespace {

// Collects what the command prints, in chunks of up to 4096 bytes, until a read gives nothing. The
// exit status is not kept, so the caller judges by the text alone. If the pipe cannot be opened
// the text is empty, which cannot equal the expected ok line.
std::string run_zip_check(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

TEST(ExportArchive, ReadsBackWithZipfile) {
  auto b = design_test::one_screen();
  b.screen("p1", "s2");
  AssetReader none = [](const vok_design::model::Asset&) -> Result<std::string> {
    return vok_design::fail("no assets here");
  };
  auto bundle = html_bundle_selected(b.doc, ExportTheme::light, std::nullopt, none);
  ASSERT_TRUE(bundle) << bundle.error().message();
  auto first = archive(*bundle);
  ASSERT_TRUE(first) << first.error().message();
  // The bundle is built a second time, not just archived twice, so the comparison also covers the
  // order and content of the bundle's files.
  auto second_bundle = html_bundle_selected(b.doc, ExportTheme::light, std::nullopt, none);
  ASSERT_TRUE(second_bundle);
  EXPECT_EQ(*archive(*second_bundle), *first);

  vok_test::TempDir dir;
  auto zip = dir.write("export.zip", *first);
  // The script compares against these copies, laid out under the same names the archive uses.
  for (const auto& [name, data] : bundle->files) dir.write("expected/" + name, data);
  // The upper 16 bits of external_attr hold the Unix mode, so 0o100644 is a regular file with mode
  // 0644. The loop visits archive entries only; a bundle file left out shows in the printed count.
  const std::string script = R"PY(
import os, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = [i.filename for i in z.infolist()]
assert names == sorted(names), names
for i in z.infolist():
    assert i.compress_type == zipfile.ZIP_STORED, (i.filename, i.compress_type)
    assert i.date_time == (1980, 1, 1, 0, 0, 0), (i.filename, i.date_time)
    assert (i.external_attr >> 16) == 0o100644, (i.filename, oct(i.external_attr >> 16))
    assert not i.filename.startswith('/') and '..' not in i.filename.split('/'), i.filename
    with open(os.path.join(sys.argv[2], i.filename), 'rb') as f:
        assert z.read(i) == f.read(), i.filename
assert z.testzip() is None
print('ok', len(names))
)PY";
  auto py = dir.write("check.py", script);
  // Standard error is joined in so that a failed assertion's traceback appears in the test's
  // message.
  const std::string out = run_zip_check("/usr/bin/python3 " + py.string() + " " + zip.string() +
                                        " " + (dir / "expected").string() + " 2>&1");
  EXPECT_EQ(out, "ok " + std::to_string(bundle->files.size()) + "\n");
}

}  // namespace
}  // namespace vok_design_export
