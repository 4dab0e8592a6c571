// The helper daemon: serves HelperProtocol to authorized clients on the service named by its
// bundle identifier, and runs until the system ends it.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "helper/connection_delegate.h"
#include "helper/helper.h"
#include "helper/management_password.h"
#include "helper/syslog.h"
#include "platform/bundle/bundle.h"
#include "platform/codesign/code_signing_check.h"
#include "platform/xpc/connection_quota.h"
#include "platform/xpc/listener.h"

namespace {

// Raises the soft descriptor limit as far as the connection caps want (never past the hard
// limit, never lower), and gives the limit now in force.
uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t wanted = std::min<rlim_t>(ConnectionDelegate::kWantedDescriptors, limit.rlim_max);
  if (limit.rlim_cur < wanted) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
  }
  return limit.rlim_cur;
}

}  // namespace

int main() {
  const platform::Bundle& bundle = platform::Bundle::main();
  auto identifier = bundle.bundleIdentifier();
  if (!identifier) return 1;

  auto logger = std::make_shared<Syslog>(*identifier);
  const std::string runtimeDirectory = ManagementPassword::defaultBaseDirectory();
  // Every connect would fail: OpenVPN's management socket could not be named under it.
  if (!ManagementPassword::socketPathFits(runtimeDirectory)) {
    std::fprintf(stderr, "%s: the runtime folder %s is too long for OpenVPN's management socket\n",
                 identifier->c_str(), runtimeDirectory.c_str());
    return 1;
  }
  // A daemon killed while OpenVPN ran left its private folder behind.
  ManagementPassword::removeLeftovers(runtimeDirectory);
  auto delegate = ConnectionDelegate::create(
      platform::CodeSigningCheck::system(), ConnectionDelegate::authorizedClientRequirement(bundle),
      ConnectionDelegate::quotaForDescriptorLimit(raiseDescriptorLimit()), logger);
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
