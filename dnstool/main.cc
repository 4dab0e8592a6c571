// ResolverHook: OpenVPN's up and down command. It prints nothing and exits 0 on every road.
#include "dnstool/dns_tool.h"

int main(int argc, char** argv) {
  try {
    recordArguments(argc, argv);
    runCommand();
  } catch (...) {
  }
  return 0;
}
