// Whether the tests run under AddressSanitizer. Its allocator reports a
// failed allocation itself and ends the process, so the program's own
// out-of-memory path can only be reached without it.
#ifndef KELVORANT_TESTS_SANITIZER_H
#define KELVORANT_TESTS_SANITIZER_H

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

#endif
