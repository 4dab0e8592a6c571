// Test main for programs whose tests need a network namespace of their own: fixed ports, tun
// devices. Each test process (ctest runs one per test) gets a fresh namespace with its
// loopback up, so such tests run in parallel without meeting each other. Needs root.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <string_view>

#include "tests/support/network_namespace.h"

namespace {

bool enterNetworkNamespace() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (these tests need root)");
    return false;
  }
  const bool ok = test_support::bringUpLoopback();
  if (!ok) std::perror("bringing up lo");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Asked before gtest takes its flags out of argv.
  const bool listing = test_support::listingOnly(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  if (!listing && !enterNetworkNamespace()) return 1;
  return RUN_ALL_TESTS();
}
