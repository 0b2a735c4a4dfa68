// Libraries opened on first use: a function found is the library's own, and a missing library
// or function is answered as missing rather than failing later.
#include <gtest/gtest.h>

#include <cstring>

#include "vok_os/shared_library.hpp"

namespace vok_os::shared_library {
namespace {

TEST(SharedLibrary, FindsTheLibrarysFunctionsAndAnswersWhatIsMissing) {
  void* c = open("libc.so.6");
  ASSERT_NE(c, nullptr);
  decltype(&std::strlen) length = nullptr;
  ASSERT_TRUE(find(c, "strlen", length));
  EXPECT_EQ(length("four"), 4u);
  decltype(&std::strlen) missing = &std::strlen;
  EXPECT_FALSE(find(c, "vok_no_such_function", missing));
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(open("libvok-no-such-library.so.0"), nullptr);
}

}  // namespace
}  // namespace vok_os::shared_library
