#pragma once
// Helpers for test mains that run their tests in namespaces of their own.

namespace test_support {

// True when gtest was asked only to list the tests (no namespace is needed for that).
bool listingOnly(int argc, char** argv);

// Brings up "lo" in the calling process's network namespace.
bool bringUpLoopback();

}  // namespace test_support
