/*
 * Lowers the hard limit along with the soft one, so an unprivileged process cannot raise it again.
 */
#include "support/memory_cap.h"

#include <sys/resource.h>

#include "common/common.h"

void capMemory(size_t bytes) {
    if (UNDER_ADDRESS_SANITIZER) return;
    rlimit cap;
    cap.rlim_cur = bytes;
    cap.rlim_max = bytes;
    setrlimit(RLIMIT_AS, &cap);
    Utils::installAllocationHandler();
}
