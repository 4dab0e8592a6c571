#include "tests/support/bounded_call.h"

#include <future>
#include <memory>
#include <thread>

namespace test_support {

bool returnsWithin(std::chrono::milliseconds bound, std::function<void()> call) {
  auto returned = std::make_shared<std::promise<void>>();
  auto future = returned->get_future();
  std::thread runner([returned, call = std::move(call)] {
    call();
    returned->set_value();
  });
  if (future.wait_for(bound) == std::future_status::ready) {
    runner.join();
    return true;
  }
  runner.detach();
  return false;
}

}  // namespace test_support
