/*
 * Bounds test steps in time: returnsWithin waits on a promise that its runner thread fulfils once
 * the call returns, and eventually polls a condition every 2 ms until a steady-clock deadline.
 */
#include "tests/support/bounded_call.h"

#include <future>
#include <memory>
#include <thread>

namespace test_support {

bool returnsWithin(std::chrono::milliseconds bound, std::function<void()> call) {
  auto returned = std::make_shared<std::promise<void>>();
  auto future = returned->get_future();
  // The lambda owns the promise through a shared pointer, so a detached runner can still set it
  // after the test has returned.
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

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace test_support
