#pragma once
// Bounds of a test's own. A call that must not block runs on a thread of its own, and the test
// waits for it to return only within the bound, so that a call that blocks fails its test with a
// message of its own instead of holding the test program until CTest's timeout. A condition that
// must come to hold is polled until it does, within a bound that only a broken program meets.

#include <chrono>
#include <functional>

namespace test_support {

// True when `call` returned within `bound`. When it did not, it is left running on a detached
// thread: whatever it uses must be owned by the call itself (captured shared pointers), never
// borrowed from the test's stack.
bool returnsWithin(std::chrono::milliseconds bound, std::function<void()> call);

// True once `condition` holds, polled every few milliseconds; false when it still does not after
// `bound`.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound);

}  // namespace test_support
