// The client example of docs/ipc.md, taken from the document as it stands and run against the
// built daemon: a client written from the docs alone is served and runs to its end; refused, it
// ends too, rather than waiting for ever.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bounded_call.h"
#include "tests/support/child_process.h"
#include "tests/support/signing.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The code between the document's example markers, without its fence lines.
std::optional<std::string> exampleFromDocs() {
  const auto text = test_support::readFile(QUILLON_SOURCE_DIR "/docs/ipc.md");
  if (!text) return std::nullopt;
  const std::string begin = "<!-- ipc-example: begin -->\n```python\n";
  const std::string end = "```\n<!-- ipc-example: end -->";
  const size_t from = text->find(begin);
  const size_t to = text->find(end);
  if (from == std::string::npos || to == std::string::npos || to < from + begin.size())
    return std::nullopt;
  return text->substr(from + begin.size(), to - from - begin.size());
}


TEST(IpcDocsExample, RunsToItsEndServedOrRefused) {
  char temporary[] = "/tmp/ipc-example.XXXXXX";
  ASSERT_NE(mkdtemp(temporary), nullptr);
  const std::string dir = temporary;
  const auto example = exampleFromDocs();
  ASSERT_TRUE(example.has_value()) << "docs/ipc.md lost its example markers";
  const std::string script = dir + "/example.py";
  ASSERT_TRUE(test_support::writeFile(script, *example));

  test_support::Signing signing(QUILLON_SOURCE_DIR, QUILLON_BINARY_DIR, dir, QUILLON_SIGNING_TEAM);
  ASSERT_TRUE(signing.ok());
  const std::string signedLauncher = signing.signedCopy(EMBEDDED_PYTHON_PATH, "example-client");
  ASSERT_FALSE(signedLauncher.empty());

  test_support::ChildProcess::Options daemonOptions;
  daemonOptions.arguments = {HELPER_DAEMON_PATH};
  daemonOptions.environment = {"XPC_SERVICE_DIR=" + dir,
                               "QUILLON_TRUST_ANCHORS=" + signing.anchors(),
                               "SYSLOG_SOCKET=" + dir + "/no-logger"};
  daemonOptions.inheritOutput = true;
  auto daemon = std::make_unique<test_support::ChildProcess>(daemonOptions);
  ASSERT_TRUE(test_support::eventually(
      [&] { return fs::exists(dir + "/com.quillon.Quillon.Helper"); }, 60s));

  static const struct {
    std::string launcher;
    int status;
    std::string output;
  } kCases[] = {
      {signedLauncher, 0, "version 3.0.0\n"},
      {EMBEDDED_PYTHON_PATH, 1, ""},  // unsigned: refused, and says so on standard error
  };
  for (const auto& c : kCases) {
    test_support::ChildProcess::Options options;
    options.arguments = {c.launcher, script};
    options.environment = {"XPC_SERVICE_DIR=" + dir};
    options.inheritErrors = true;
    // The example bounds each message by two minutes itself; this only stops a hung program.
    const auto outcome = test_support::runProgramForOutput(options, 150s);
    EXPECT_EQ(outcome.status, c.status) << c.launcher;
    EXPECT_EQ(outcome.output, c.output) << c.launcher;
  }
  daemon->stop();
  fs::remove_all(dir);
}

}  // namespace
