// Hosts one service object, as the daemon does, and asks it to connect:
//   helper_host <domain> <openvpn> <config> <dns tool>
// It then runs until killed, printing each callback as a line.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "helper/helper.h"
#include "platform/trusted_path/user_identity.h"

namespace {

class PrintingDelegate : public HelperDelegateProtocol {
 public:
  void openvpnConnect(const std::optional<std::string>& d) override { say("connect", d); }
  void openvpnDisconnect(const std::optional<std::string>& d) override { say("disconnect", d); }
  void openvpnError(const std::optional<std::string>& d) override { say("error", d); }
  void openvpnReconnect(const std::optional<std::string>& d) override { say("reconnect", d); }
  void openvpnDataUsage(int64_t, int64_t) override {}

 private:
  static void say(const char* what, const std::optional<std::string>& domain) {
    printf("%s %s\n", what, domain.value_or("").c_str());
    fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  auto delegate = std::make_shared<PrintingDelegate>();
  auto helper = std::make_shared<Helper>();
  helper->setDelegate(delegate);
  // As the daemon with these two programs named, for a client of this process's user.
  helper->setNamedPrograms({argv[2]}, {argv[4]});
  helper->openvpnConnect(platform::UserIdentity(getuid(), getgid(), {}), argv[1], argv[2], argv[3],
                         argv[4], std::nullopt, "user", "pass");
  for (;;) pause();
}
