/*
 * Runs signed and altered copies of a test client as connected socket peers, and checks
 * CodeSigningCheck's verdict on each. A suite fixture keeps a shared temporary directory and a
 * test_support::Signing. program() copies, signs and optionally damages a client, RunningPeer
 * starts it and accepts its connection, and the check is then asked about the accepted descriptor.
 * Further tests call CodeSignature::verify directly to fix the order of its steps, and show that
 * the verdict follows the running file after its path is replaced.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "platform/codesign/code_signature.h"
#include "platform/codesign/code_signing_check.h"
#include "platform/codesign/trust_anchors.h"
#include "platform/codesign/signature_section.h"
#include "platform/plist/plist_value.h"
#include "tests/support/child_process.h"
#include "tests/support/signing.h"

using namespace std::chrono_literals;

namespace platform {
namespace {

namespace fs = std::filesystem;

// Whole file as bytes; a file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file's contents; the temporary stream is flushed and closed at the end of the
// statement.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Returns std::system's raw status, which is zero only when the shell command exited with 0.
int run(const std::string& command) { return std::system(command.c_str()); }

// The helper's authorized-client requirement, as built into its information list.
std::string authorizedClientRequirement() {
  // Yields an empty string when the list fails to parse, is not a dictionary, lacks the key, or
  // holds anything but exactly one string. The test that uses the result asserts that it is not
  // empty.
  const auto info = PlistValue::fromBytes(readFile(QUILLON_HELPER_INFO_PLIST));
  if (!info || !info->asDictionary()) return {};
  const auto entry = info->asDictionary()->find("SMAuthorizedClients");
  if (entry == info->asDictionary()->end()) return {};
  const auto clients = entry->second.asStringArray();
  return clients && clients->size() == 1 ? clients->front() : std::string();
}

// Each value names one alteration program() makes after copying; None keeps the signed copy as it
// is.
enum class Change { None, Unsigned, PatchedAfterSigning, SignatureNotCms, Padded, PaddedPastBound };
// Whether the peer is still running when checked. Both exited modes wait for the child to end
// before the check; only ExitedReaped also collects its status.
enum class Peer { Stays, ExitedNotReaped, ExitedReaped };

// The signed test client running as a peer: it connects to a listening socket, and the test
// holds the accepted end.
class RunningPeer {
 public:
  RunningPeer(const std::string& program, const std::string& socketPath, Peer mode) {
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is cut to fit sun_path, and the last byte stays zero from the value-initialised
    // address, so the name is always terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    // Removes a socket file left by an earlier run, since bind fails on a path that already
    // exists.
    unlink(socketPath.c_str());
    // On any failure the constructor returns early and connection() stays -1, which each test
    // asserts against.
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0)
      return;
    test_support::ChildProcess::Options options;
    options.arguments = {program, "stay", socketPath};
    // The client's arguments are passed as given; "exit" is added only for the two exited modes.
    if (mode != Peer::Stays) options.arguments.push_back("exit");
    options.inheritOutput = true;
    process_ = std::make_unique<test_support::ChildProcess>(options);
    pollfd p{listener_, POLLIN, 0};
    // Waits up to 60 seconds for the client to connect. If the child did not start or nothing
    // arrives, no accept happens and connection() stays -1.
    if (!process_->started() || poll(&p, 1, 60000) != 1) return;
    connection_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // The exited modes wait only after accepting, so the test holds a descriptor whose process has
    // already ended.
    if (mode == Peer::ExitedNotReaped) process_->waitForEndWithoutReaping(60s);
    if (mode == Peer::ExitedReaped) process_->waitForExit(60s);
  }

  ~RunningPeer() {
    if (connection_ >= 0) close(connection_);
    if (listener_ >= 0) close(listener_);
    // The client leaves when its connection closes; past the bound it is killed.
    if (process_) process_->waitForExit(5s);
  }

  int connection() const { return connection_; }

 private:
  int listener_ = -1;
  int connection_ = -1;
  std::unique_ptr<test_support::ChildProcess> process_;
};

class CodeSigningCheckTest : public ::testing::Test {
 protected:
  // Runs once for the suite, creating a fresh temporary directory and a Signing for it, whose PKI
  // files every test reads through pki(). Both live as static pointers across all tests and are
  // freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/codesign-test-XXXXXX";
    dir_ = new std::string(mkdtemp(pattern));
    signing_ = new test_support::Signing(QUILLON_SOURCE_DIR, QUILLON_BINARY_DIR, *dir_, QUILLON_SIGNING_TEAM);
    ASSERT_TRUE(signing_->ok());
  }

  static void TearDownTestSuite() {
    // Removes the directory with every signed copy and socket in it before the objects themselves
    // are deleted.
    fs::remove_all(*dir_);
    delete signing_;
    delete dir_;
  }

  // Path of a named file in the signing PKI directory, such as anchors.pem or a leaf's .pem
  // certificate.
  static std::string pki(const std::string& name) { return signing_->pki(name); }

  // A copy of the test client under `name`, signed with the PKI leaf `leaf` and then changed.
  static std::string program(const std::string& name, const std::string& leaf,
                             const std::string& identifier, Change change) {
    const std::string path = *dir_ + "/" + name;
    // Overwrites any earlier file of the same name, so one test can build a second copy under a
    // path it reuses.
    fs::copy_file(CODESIGN_TEST_CLIENT, path, fs::copy_options::overwrite_existing);
    // An Unsigned copy is returned as copied, with neither signing nor the permission change
    // below.
    if (change == Change::Unsigned) return path;
    // A signing failure is recorded as a test failure, but the copy is still returned.
    EXPECT_TRUE(signing_->sign(path, identifier, leaf));
    if (change == Change::PatchedAfterSigning) {
      std::string bytes = readFile(path);
      // Alters one byte of a marker string in the test client, so the file no longer matches the
      // hash it was signed with.
      const size_t at = bytes.find("QUILLON-CODESIGN-PATCH-ME");
      EXPECT_NE(at, std::string::npos);
      bytes[at] = 'X';
      writeFile(path, bytes);
    } else if (change == Change::SignatureNotCms) {
      // Well-formed DER, but a certificate rather than a CMS SignedData.
      EXPECT_EQ(run("openssl x509 -in " + pki(leaf + ".pem") + " -outform DER -out " + path +
                    ".der"),
                0);
      const std::string der = readFile(path + ".der");
      const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      // The certificate overwrites the start of the existing signature section and the rest is
      // zero-filled, so the section keeps the offset and size of the signed file.
      const auto section = SignatureSection::find(fd);
      EXPECT_TRUE(section);
      if (section) {
        const std::string filled = der + std::string(section->size() - der.size(), '\0');
        EXPECT_EQ(pwrite(fd, filled.data(), filled.size(), static_cast<off_t>(section->offset())),
                  static_cast<ssize_t>(filled.size()));
      }
      close(fd);
    } else if (change == Change::Padded || change == Change::PaddedPastBound) {
      // Zeros after the end, as a copy made to cost a full hash would have them.
      const off_t size = change == Change::Padded
                             ? static_cast<off_t>(fs::file_size(path)) + 4096
                             : static_cast<off_t>(CodeSignature::kMaxExecutableSize) + 1;
      EXPECT_EQ(truncate(path.c_str(), size), 0);
    }
    // Sets owner read, write and execute in place of the current bits, so the copy can be started
    // as the peer.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  static std::string* dir_;
  static test_support::Signing* signing_;
};

std::string* CodeSigningCheckTest::dir_ = nullptr;
test_support::Signing* CodeSigningCheckTest::signing_ = nullptr;

TEST_F(CodeSigningCheckTest, EvaluatesTheConnectedPeer) {
  // Read once from the built information list and used for every case whose requirement is null.
  const std::string kAuthorized = authorizedClientRequirement();
  ASSERT_NE(kAuthorized, "");
  // The rejected cases cover, in turn: identifier and signer-marker mismatches, an untrusted root,
  // damaged or absent signatures, a requirement outside the parser's language, unusable anchor
  // files, and a peer that has exited.
  static const struct {
    const char* name;
    const char* leaf;
    const char* identifier;
    Change change;
    Peer peer;
    const char* requirement;  // null: the helper's authorized-client requirement
    const char* anchors;      // file in the PKI directory
    bool accepted;
  } kCases[] = {
      {"app-store", "appstore", "com.quillon.Quillon", Change::None, Peer::Stays, nullptr,
       "anchors.pem", true},
      {"developer-id", "devid", "com.quillon.Quillon", Change::None, Peer::Stays, nullptr,
       "anchors.pem", true},
      {"other-identifier", "appstore", "com.quillon.Other", Change::None, Peer::Stays, nullptr,
       "anchors.pem", false},
      {"other-team", "devid-other-team", "com.quillon.Quillon", Change::None, Peer::Stays, nullptr,
       "anchors.pem", false},
      {"devid-markers-without-team", "devid-no-team", "com.quillon.Quillon", Change::None, Peer::Stays,
       nullptr, "anchors.pem", false},
      {"leaf-marker-and-team-without-ca-marker", "devid-plain-ca", "com.quillon.Quillon", Change::None, Peer::Stays,
       nullptr, "anchors.pem", false},
      {"no-marker", "no-marker", "com.quillon.Quillon", Change::None, Peer::Stays, nullptr,
       "anchors.pem", false},
      {"untrusted-root", "untrusted-appstore", "com.quillon.Quillon", Change::None, Peer::Stays,
       nullptr, "anchors.pem", false},
      {"changed-after-signing", "appstore", "com.quillon.Quillon", Change::PatchedAfterSigning,
       Peer::Stays, nullptr, "anchors.pem", false},
      {"no-signature", "appstore", "com.quillon.Quillon", Change::Unsigned, Peer::Stays, nullptr,
       "anchors.pem", false},
      {"signature-not-cms", "appstore", "com.quillon.Quillon", Change::SignatureNotCms,
       Peer::Stays, nullptr, "anchors.pem", false},
      {"requirement-does-not-parse", "appstore", "com.quillon.Quillon", Change::None, Peer::Stays,
       "anchor apple generic and identifier com.quillon.Quillon", "anchors.pem", false},
      {"anchor-file-missing", "appstore", "com.quillon.Quillon", Change::None, Peer::Stays,
       nullptr, "no-such-file.pem", false},
      {"anchor-file-not-pem", "appstore", "com.quillon.Quillon", Change::None, Peer::Stays,
       nullptr, "pki.cnf", false},
      {"peer-exited", "appstore", "com.quillon.Quillon", Change::None, Peer::ExitedNotReaped,
       nullptr, "anchors.pem", false},
      {"peer-reaped", "appstore", "com.quillon.Quillon", Change::None, Peer::ExitedReaped,
       nullptr, "anchors.pem", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own program and socket, named after the case, inside the suite directory.
    const std::string path = program(c.name, c.leaf, c.identifier, c.change);
    RunningPeer peer(path, *dir_ + "/" + c.name + ".sock", c.peer);
    ASSERT_GE(peer.connection(), 0);
    // Built per case so that each case's anchor file applies; the missing and non-PEM files are
    // both expected to give false.
    const auto check = CodeSigningCheck::withTrustAnchors(pki(c.anchors));
    EXPECT_EQ(check->peerSatisfiesRequirement(peer.connection(),
                                              c.requirement ? c.requirement : kAuthorized),
              c.accepted);
  }
}

// The check reads the file the peer runs, not whatever its path names by the time it looks.
TEST_F(CodeSigningCheckTest, ReadsTheRunningFileNotItsPath) {
  // running is how the started copy is made, and replacement is how the file later renamed over
  // its path is made; the expected verdict follows running.
  static const struct {
    const char* name;
    Change running;
    Change replacement;
    bool accepted;
  } kCases[] = {
      {"signed-then-path-replaced", Change::None, Change::Unsigned, true},
      {"unsigned-then-path-replaced", Change::Unsigned, Change::None, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path =
        program(c.name, "appstore", "com.quillon.Quillon", c.running);
    RunningPeer peer(path, *dir_ + "/" + c.name + ".sock", Peer::Stays);
    ASSERT_GE(peer.connection(), 0);
    const std::string other = program(std::string(c.name) + "-other", "appstore",
                                      "com.quillon.Quillon", c.replacement);
    // rename swaps the directory entry, while the started process keeps running the file it was
    // started from, so the path and the running program now differ.
    fs::rename(other, path);
    EXPECT_EQ(CodeSigningCheck::withTrustAnchors(pki("anchors.pem"))
                  ->peerSatisfiesRequirement(peer.connection(), authorizedClientRequirement()),
              c.accepted);
  }
}

// system() is called twice under different values of QUILLON_TRUST_ANCHORS and the answers differ,
// so the anchor file comes from the environment as it stands at each call.
TEST_F(CodeSigningCheckTest, SystemCheckTakesAnchorsFromTheEnvironment) {
  const std::string path = program("system", "appstore", "com.quillon.Quillon", Change::None);
  RunningPeer peer(path, *dir_ + "/system.sock", Peer::Stays);
  ASSERT_GE(peer.connection(), 0);
  ASSERT_EQ(setenv("QUILLON_TRUST_ANCHORS", pki("anchors.pem").c_str(), 1), 0);
  EXPECT_TRUE(CodeSigningCheck::system()->peerSatisfiesRequirement(peer.connection(),
                                                                   authorizedClientRequirement()));
  ASSERT_EQ(setenv("QUILLON_TRUST_ANCHORS", pki("untrusted-root.pem").c_str(), 1), 0);
  EXPECT_FALSE(CodeSigningCheck::system()->peerSatisfiesRequirement(
      peer.connection(), authorizedClientRequirement()));
  // Removed so later tests in the same process do not see the variable.
  unsetenv("QUILLON_TRUST_ANCHORS");
}

// The signer is asked about before the file is hashed, and only once its chain verified: a
// program changed after signing (whose hash no longer matches) still reaches the question, one
// signed under an untrusted root does not, and a no ends the verification. A file whose size is
// not the signed one, or past the bound, is refused before the signature is even verified.
TEST_F(CodeSigningCheckTest, AsksAboutTheSignerAfterTheChainAndBeforeTheHash) {
  static const struct {
    const char* name;
    const char* leaf;
    Change change;
    bool answer;
    bool asked;
    bool verified;
  } kCases[] = {
      {"order-signed", "appstore", Change::None, true, true, true},
      {"order-unwanted", "appstore", Change::None, false, true, false},
      {"order-patched", "appstore", Change::PatchedAfterSigning, true, true, false},
      {"order-untrusted", "untrusted-appstore", Change::None, true, false, false},
      {"order-padded", "appstore", Change::Padded, true, false, false},
      {"order-past-bound", "appstore", Change::PaddedPastBound, true, false, false},
  };
  // The anchors are loaded once for all cases, and verify is handed each file directly, with no
  // socket or peer involved.
  const auto anchors = TrustAnchors::load(pki("anchors.pem"));
  ASSERT_TRUE(anchors);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = program(c.name, c.leaf, "com.quillon.Quillon", c.change);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    bool asked = false;
    // The callback records that verify reached it, checks the identifier it is shown, and returns
    // the case's answer.
    const auto identity = CodeSignature::verify(fd, *anchors, [&](const CodeIdentity& id) {
      asked = true;
      EXPECT_EQ(id.identifier, "com.quillon.Quillon");
      return c.answer;
    });
    close(fd);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(identity.has_value(), c.verified);
  }
}

// A descriptor with no connected process behind it.
TEST_F(CodeSigningCheckTest, RefusesWhatIsNotAConnectedSocket) {
  // One pipe end is a valid descriptor but not a socket, and -1 is no descriptor at all. The
  // requirement text is one the parser accepts, so both false answers come from the descriptors.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const auto check = CodeSigningCheck::withTrustAnchors(pki("anchors.pem"));
  EXPECT_FALSE(check->peerSatisfiesRequirement(fds[0], "anchor apple generic"));
  EXPECT_FALSE(check->peerSatisfiesRequirement(-1, "anchor apple generic"));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace platform
