// Runs the shell script that $E2E_OPENVPN_SCRIPT names, with this program's arguments. The daemon
// runs OpenVPN from the very file it checked, which must be a program: a test that wraps OpenVPN
// in a script puts this program in OpenVPN's place and hands it the script through the daemon's
// environment (which OpenVPN inherits).
#include <unistd.h>

#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  char* script = std::getenv("E2E_OPENVPN_SCRIPT");
  if (script == nullptr) return 127;
  std::vector<char*> arguments = {const_cast<char*>("/bin/sh"), script};
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  execv("/bin/sh", arguments.data());
  return 127;
}
