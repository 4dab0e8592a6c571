// ResolverHook: OpenVPN's up and down command. It exits 0 on every road; it prints only the
// line on standard error that tells why the store kept it from its work (see runCommand).
#include "dnstool/dns_tool.h"

int main(int argc, char** argv) {
  try {
    recordArguments(argc, argv);
    runCommand();
  } catch (...) {
  }
  return 0;
}
