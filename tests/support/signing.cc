#include "tests/support/signing.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace test_support {
namespace {

// Runs a program to its end; true when it exits with 0.
bool succeeds(std::vector<std::string> argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

Signing::Signing(std::string sourceDir, std::string dir, const std::string& team)
    : sourceDir_(std::move(sourceDir)), dir_(std::move(dir)) {
  ok_ = succeeds({"/bin/sh", sourceDir_ + "/scripts/make-test-pki.sh", pki(""), team});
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
