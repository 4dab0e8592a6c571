// The helper daemon's entry. Filled in with the IPC service.
#include <cstdio>

#include "platform/bundle/bundle.h"

int main() {
  if (!platform::Bundle::main().bundleIdentifier()) return 1;
  return 0;
}
