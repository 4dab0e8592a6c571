#include "tests/support/signing.h"

#include "tests/support/child_process.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace test_support {
namespace {

// Runs a program to its end; true when it exits with 0.
bool succeeds(const std::vector<std::string>& argv) {
  return runProgram(argv, {}, std::chrono::minutes(2)) == 0;
}

}  // namespace

Signing::Signing(std::string sourceDir, const std::string& cacheDir, std::string dir,
                 const std::string& team)
    : sourceDir_(std::move(sourceDir)), pkiDir_(cacheDir + "/test-pki-" + team), dir_(std::move(dir)) {
  namespace fs = std::filesystem;
  const int lock = open((cacheDir + "/test-pki.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) close(lock);
    return;
  }
  std::error_code error;
  const auto made = fs::last_write_time(pkiDir_, error);
  // The certificates are valid for a month; a day-old PKI is made anew well before that.
  if (error || fs::file_time_type::clock::now() - made > std::chrono::hours(24)) {
    const std::string fresh = pkiDir_ + ".new";
    fs::remove_all(fresh, error);
    if (succeeds({"/bin/sh", sourceDir_ + "/scripts/make-test-pki.sh", fresh, team})) {
      fs::remove_all(pkiDir_, error);
      fs::rename(fresh, pkiDir_, error);
    }
  }
  ok_ = fs::exists(pkiDir_ + "/anchors.pem", error);
  close(lock);
}

bool Signing::sign(const std::string& path, const std::string& identifier,
                   const std::string& leaf) const {
  return succeeds({"/bin/sh", sourceDir_ + "/scripts/codesign.sh", path, identifier,
                   pki(leaf + ".pem"), pki(leaf + ".key"), pki(leaf + "-chain.pem")});
}

std::string Signing::signedCopy(const std::string& program, const std::string& name,
                                const std::string& identifier, const std::string& leaf) const {
  const std::string path = dir_ + "/" + name;
  std::error_code error;
  std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing, error);
  if (error || !sign(path, identifier, leaf)) return {};
  return path;
}

}  // namespace test_support
