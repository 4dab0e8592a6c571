/*
 * Tests the path-trust checks `whyPathUntrusted`, `whyEntryUntrusted` and `TrustedFile`. Each
 * gives a reason string when a path or entry could be changed by a user other than root, and no
 * reason when it is trusted. Running as root, the fixture makes a fresh folder under /tmp for each
 * test and fills it with files, folders and symbolic links of chosen modes and owners. The tests
 * then compare each verdict with the expected one, check that reasons never name a link's target,
 * refuse /proc routes, and check that a kept descriptor is the judged entry while another thread
 * swaps the path.
 */
#include "platform/trusted_path/trusted_path.h"

#include "platform/trusted_path/trusted_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A uid other than root's 0; giving a file, folder or link to it makes that entry belong to
// another user.
constexpr uid_t kOtherUser = 65534;

class TrustedPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only root can `lchown` to another owner. Skipping here skips the test body, and `dir_` stays
    // empty, so TearDown removes nothing.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    char pattern[] = "/tmp/trusted-path-XXXXXX";
    // `mkdtemp` writes the created name over the X's in `pattern`, which is why `dir_` is copied
    // from it afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Creates a regular file, then sets its exact mode and owner, always with group 0. Failures are
  // reported through EXPECT, but the path is still returned.
  std::string file(const std::string& name, mode_t mode = 0755, uid_t owner = 0) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file exists with its
    // content before `chmod`.
    std::ofstream(path) << "#!/bin/sh\n";
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(lchown(path.c_str(), owner, 0), 0);
    return path;
  }
  std::string folder(const std::string& name, mode_t mode, uid_t owner = 0) {
    std::string path = dir_ + "/" + name;
    // `mkdir`'s mode is reduced by the umask, so `chmod` afterwards sets the exact bits, including
    // the sticky bit in 01777.
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    EXPECT_EQ(lchown(path.c_str(), owner, 0), 0);
    return path;
  }
  std::string link(const std::string& name, const std::string& target, uid_t owner = 0) {
    std::string path = dir_ + "/" + name;
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0);
    // `lchown` gives the link itself its owner; `chown` would follow the link and change the
    // target instead.
    EXPECT_EQ(lchown(path.c_str(), owner, 0), 0);
    return path;
  }
  std::string dir_;
};

TEST_F(TrustedPathTest, AcceptsOnlyWhatNoOtherUserCanChange) {
  const std::string good = file("good");
  folder("open", 0777);
  folder("sticky", 01777);
  folder("theirs", 0755, kOtherUser);
  // `dir_.substr(5)` drops the leading "/tmp/", so that case climbs to /tmp and comes back into
  // the same folder, and it is trusted. The "./x/.." case fails only because x does not exist. The
  // group-writable-folder case passes the folder's name relative to `dir_` to `file()`, which puts
  // "in-it" inside a 0775 folder.
  const struct {
    std::string path;
    bool trusted;
  } cases[] = {
      {good, true},
      {dir_ + "/./x/../good", false},  // x does not exist
      {dir_ + "/../" + dir_.substr(5) + "/good", true},
      {file("their-file", 0755, kOtherUser), false},
      {file("group-writable", 0775), false},
      {file(folder("group-writable-folder", 0775).substr(dir_.size() + 1) + "/in-it"), false},
      {file("world-writable", 0757), false},
      {file("open/in-open-folder"), false},
      {file("sticky/root-in-sticky"), true},
      {file("sticky/theirs-in-sticky", 0755, kOtherUser), false},
      {file("theirs/root-in-their-folder"), false},
      {link("root-link", good), true},
      {link("relative-link", "good"), true},
      {link("their-link", good, kOtherUser), false},
      {link("sticky/root-link-in-sticky", good), true},
      {link("link-to-theirs", dir_ + "/their-file"), false},
      {link("loop", dir_ + "/loop"), false},
      {dir_ + "/missing", false},
      {dir_, false},  // a folder, asked for a file
      {"relative/path", false},
      {"", false},
  };
  // No reason means trusted.
  for (const auto& c : cases)
    EXPECT_EQ(!platform::whyPathUntrusted(c.path).has_value(), c.trusted) << c.path;

  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // A FIFO owned by root with mode 0600 is still refused when a file is asked for.
  EXPECT_TRUE(platform::whyPathUntrusted(dir_ + "/fifo").has_value());
  // With `TrustedKind::Folder`, the root-owned 0700 test folder and the sticky 01777 folder pass,
  // and the 0777 folder does not.
  EXPECT_FALSE(platform::whyPathUntrusted(dir_, platform::TrustedKind::Folder).has_value());
  EXPECT_TRUE(platform::whyPathUntrusted(dir_ + "/open", platform::TrustedKind::Folder).has_value());
  EXPECT_FALSE(
      platform::whyPathUntrusted(dir_ + "/sticky", platform::TrustedKind::Folder).has_value());
}

// The reason says what is at fault and why, never a path a link leads to.
TEST_F(TrustedPathTest, ReasonNamesNoLinkTarget) {
  folder("open", 0777);
  file("open/x");
  // The root-owned link itself is trusted, but it leads into the world-writable folder. The reason
  // blames that folder, and the exact text carries no path.
  const auto why = platform::whyPathUntrusted(link("to-open", dir_ + "/open/x"));
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(*why, "a folder on the way: folder writable by others and not sticky");
}

// /proc's links to open files and other processes' views lead wherever the kernel takes them,
// whatever their text: refused even when they reach a trusted file, as are /proc's own entries.
TEST_F(TrustedPathTest, ProcLinksAndEntriesAreRefused) {
  const std::string good = file("good");
  // The descriptor is held open so that the /proc/self/fd and /dev/fd entries for it exist.
  const int fd = open(good.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string pid = std::to_string(getpid());
  // The path from the current directory makes "/proc/<pid>/cwd/" plus it reach the good file.
  const std::string fromCwd = std::filesystem::relative(good).string();
  const std::string cases[] = {
      "/proc/self/fd/" + std::to_string(fd),
      "/dev/fd/" + std::to_string(fd),
      "/proc/" + pid + "/fd/" + std::to_string(fd),
      "/proc/" + pid + "/root" + good,
      "/proc/" + pid + "/cwd/" + fromCwd,
      "/proc/self/exe",
      link("to-fd", "/proc/self/fd/" + std::to_string(fd)),
      "/proc/self/cmdline",
  };
  for (const auto& path : cases) {
    const auto why = platform::whyPathUntrusted(path);
    ASSERT_TRUE(why.has_value()) << path;
    // No reason may contain the test folder, where these links lead.
    EXPECT_EQ(why->find(dir_), std::string::npos) << *why;
  }
  close(fd);
  // After the descriptor is closed, the file itself is still trusted, so the refusals came from
  // the /proc routes alone.
  EXPECT_FALSE(platform::whyPathUntrusted(good).has_value());
}

// A path re-pointed while it is being checked (as only root could) between an entry that is
// trusted and one whose folder others can change: whatever the timing, a kept descriptor is the
// trusted entry, the one the folder walk judged.
TEST_F(TrustedPathTest, PathRepointedWhileCheckedKeepsOnlyTheJudgedEntry) {
  const std::string trusted = file("trusted");
  const std::string open = folder("open", 0777);
  const std::string exposed = open + "/program";
  std::ofstream(exposed) << "x";
  ASSERT_EQ(chmod(exposed.c_str(), 0755), 0);
  const std::string path = link("current", trusted);
  // "current" starts at the trusted file and "spare" at the file in the 0777 folder; the flipper
  // keeps exchanging the two link entries.
  const std::string spare = link("spare", exposed);
  struct stat judged {};
  // The inode judged trusted, against which every kept descriptor is compared.
  ASSERT_EQ(stat(trusted.c_str(), &judged), 0);
  std::atomic<bool> stop{false};
  // `RENAME_EXCHANGE` swaps both names in one step, so "current" always exists but leads to either
  // target at any moment.
  std::thread flipper([&] {
    while (!stop.load())
      syscall(SYS_renameat2, AT_FDCWD, path.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE);
  });
  int kept = 0, raced = 0;
  for (int i = 0; i < 20000; ++i) {
    const platform::TrustedFile checked(path);
    // Each construction either refuses, with races counted by their exact reason, or keeps a
    // descriptor that must be the trusted inode.
    if (checked.whyUntrusted()) {
      raced += *checked.whyUntrusted() == "changed while it was being checked";
      continue;
    }
    struct stat st {};
    ASSERT_EQ(fstat(checked.descriptor(), &st), 0);
    ASSERT_EQ(st.st_ino, judged.st_ino) << "kept the entry in the folder others can change";
    ++kept;
  }
  stop = true;
  flipper.join();
  // The counts depend on timing, so they are printed rather than asserted.
  std::printf("%d kept, %d refused as changed while checked\n", kept, raced);
}

// `whyEntryUntrusted` judges a stat result alone: a root-owned 0644 file passes and another user's
// does not. The test folder fails as a file but passes as a folder.
TEST_F(TrustedPathTest, OpenedEntryIsCheckedByItsStat) {
  const std::string good = file("good", 0644);
  const std::string theirs = file("theirs", 0644, kOtherUser);
  struct stat st {};
  ASSERT_EQ(stat(good.c_str(), &st), 0);
  EXPECT_FALSE(platform::whyEntryUntrusted(st).has_value());
  ASSERT_EQ(stat(theirs.c_str(), &st), 0);
  EXPECT_TRUE(platform::whyEntryUntrusted(st).has_value());
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_TRUE(platform::whyEntryUntrusted(st).has_value());
  EXPECT_FALSE(platform::whyEntryUntrusted(st, platform::TrustedKind::Folder).has_value());
}

}  // namespace
