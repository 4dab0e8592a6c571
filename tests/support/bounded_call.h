#pragma once
// A bound of a test's own on a call that must not block: the call runs on a thread of its own,
// and the test waits for it to return only within the bound, so that a call that blocks fails its
// test with a message of its own instead of holding the test program until CTest's timeout.

#include <chrono>
#include <functional>

namespace test_support {

// True when `call` returned within `bound`. When it did not, it is left running on a detached
// thread: whatever it uses must be owned by the call itself (captured shared pointers), never
// borrowed from the test's stack.
bool returnsWithin(std::chrono::milliseconds bound, std::function<void()> call);

}  // namespace test_support
