// Memory limits for death tests of the out-of-memory paths.
#ifndef KELVORANT_TESTS_MEMORY_CAP_H
#define KELVORANT_TESTS_MEMORY_CAP_H

#include <cstddef>

// Whether the tests run under AddressSanitizer. Its allocator reports a
// failed allocation itself and ends the process, so the program's own
// out-of-memory path can only be reached without it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool UNDER_ADDRESS_SANITIZER = true;
#else
constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif
#else
constexpr bool UNDER_ADDRESS_SANITIZER = false;
#endif

// For the child of a death test: caps the address space at bytes and
// installs the program's allocation failure handler, so that anything sized
// beyond the cap ends with the out-of-memory diagnostic rather than taking
// the machine's memory. Does nothing under AddressSanitizer, whose shadow
// memory needs the address space.
void capMemory(size_t bytes);

#endif
