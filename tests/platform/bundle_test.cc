/*
 * Checks that Bundle reads its identifier and keys from an information list. It also checks that
 * no identifier comes back for an empty, unparseable or wrongly typed list, or for this test
 * program itself. A final test confirms that the plists embedded as sections in the built programs
 * equal their source files byte for byte and load with Python's plistlib.
 */
#include "platform/bundle/bundle.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "tests/support/child_process.h"

namespace platform {
namespace {

// Reads the whole file as bytes; a file that cannot be opened gives an empty string rather than an
// error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Bundle, AnswersFromTheInformationList) {
  const Bundle bundle = Bundle::fromInfoPlist(readFile(QUILLON_HELPER_INFO_PLIST));
  EXPECT_EQ(bundle.bundleIdentifier(), "com.quillon.Quillon.Helper");
  ASSERT_NE(bundle.objectForInfoDictionaryKey("CFBundleVersion"), nullptr);
  EXPECT_EQ(*bundle.objectForInfoDictionaryKey("CFBundleVersion")->asString(), "3.0.0");
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("NoSuchKey"), nullptr);
}

TEST(Bundle, MissingOrBrokenListHasNoIdentifier) {
  EXPECT_FALSE(Bundle::fromInfoPlist("").bundleIdentifier());
  EXPECT_FALSE(Bundle::fromInfoPlist("not a plist").bundleIdentifier());
  // A list whose identifier key holds the number 7 instead of a string also yields no identifier.
  EXPECT_FALSE(Bundle::fromInfoPlist(PlistValue(PlistValue::Dictionary{{"CFBundleIdentifier", 7}})
                                         .toXml())
                   .bundleIdentifier());
  // This test program carries no information list of its own.
  EXPECT_FALSE(Bundle::main().bundleIdentifier());
}

// The sections extracted from the built programs equal the files, and any plist reader reads them.
TEST(EmbeddedPlists, SectionsGiveBackTheFiles) {
  static const struct {
    const char* program;
    const char* section;
    const char* file;
  } kCases[] = {
      {HELPER_DAEMON_PATH, "__info_plist", QUILLON_HELPER_INFO_PLIST},
      {HELPER_DAEMON_PATH, "__launchd_plist", QUILLON_HELPER_LAUNCHD_PLIST},
      {RESOLVERHOOK_PATH, "__info_plist", QUILLON_TOOL_INFO_PLIST},
  };
  // mkdtemp replaces the six X characters in place, so dir holds the created directory's path
  // afterwards.
  char dir[] = "/tmp/embedded-plist-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (const auto& c : kCases) {
    const std::string out = std::string(dir) + "/" + c.section + ".plist";
    const std::string section = std::string("--only-section=") + c.section;
    // objcopy copies only the named section, raw, into the output file; a nonzero exit ends the
    // test.
    ASSERT_EQ(
        test_support::runProgram({"/usr/bin/objcopy", "-O", "binary", section, c.program, out}), 0);
    EXPECT_EQ(readFile(out), readFile(c.file)) << c.program << " " << c.section;
    // Loading with plistlib shows the extracted bytes are a valid plist in their own right, apart
    // from the comparison with the file above.
    const std::string load = "import plistlib,sys; plistlib.load(open(sys.argv[1],'rb'))";
    EXPECT_EQ(test_support::runProgram({"/usr/bin/python3", "-c", load, out}), 0);
    // Each extracted file is removed inside the loop, so the directory is empty by the time rmdir
    // runs.
    std::remove(out.c_str());
  }
  rmdir(dir);
}

}  // namespace
}  // namespace platform
