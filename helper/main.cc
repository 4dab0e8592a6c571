// The helper daemon: serves HelperProtocol to authorized clients on the service named by its
// bundle identifier, and runs until the system ends it.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "helper/connection_delegate.h"
#include "helper/helper.h"
#include "helper/management_password.h"
#include "helper/syslog.h"
#include "platform/bundle/bundle.h"
#include "platform/codesign/code_signing_check.h"
#include "platform/xpc/listener.h"

int main() {
  const platform::Bundle& bundle = platform::Bundle::main();
  auto identifier = bundle.bundleIdentifier();
  if (!identifier) return 1;

  auto logger = std::make_shared<Syslog>(*identifier);
  // A daemon killed while OpenVPN ran left its private password folder behind.
  ManagementPassword::removeLeftovers(ManagementPassword::defaultBaseDirectory());
  auto delegate = ConnectionDelegate::create(platform::CodeSigningCheck::system(),
                                             ConnectionDelegate::authorizedClientRequirement(bundle));
  delegate->helper()->setLogger(logger);

  identifier = bundle.bundleIdentifier();
  if (!identifier) return 1;
  auto listener = platform::xpc::Listener::forService(*identifier);
  if (!listener) {
    std::fprintf(stderr, "%s: cannot listen on %s\n", identifier->c_str(),
                 platform::xpc::Listener::servicePath(*identifier).c_str());
    return 1;
  }
  listener->setDelegate(delegate);
  listener->resume();

  for (;;) pause();
}
