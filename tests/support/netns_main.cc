// Test main for programs whose tests need a network namespace of their own: the fixed management
// port, tun devices. Each test process (ctest runs one per test) gets a fresh namespace with its
// loopback up, so such tests run in parallel without meeting each other. Needs root.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

bool listingOnly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--gtest_list_tests") return true;
  return false;
}

bool enterNetworkNamespace() {
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (these tests need root)");
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  if (!ok) std::perror("bringing up lo");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const bool listing = listingOnly(argc, argv);  // before gtest takes its flags out of argv
  testing::InitGoogleTest(&argc, argv);
  if (!listing && !enterNetworkNamespace()) return 1;
  return RUN_ALL_TESTS();
}
