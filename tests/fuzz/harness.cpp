/*
 * Lets a fuzzer survive a program that ends its process on bad input. runInput raises inside_input
 * and calls the target; an exit inside it reaches __wrap_exit, which throws ProgramExit back to
 * runInput's catch, where it is counted. initialize has to run first: it opens report, silences
 * the other streams, makes the directory that writeFile fills, and registers finish, which removes
 * that directory and prints the counts.
 */
#include "harness.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/common.h"

// The targets are linked with --wrap=exit: every call of exit in the
// program lands here.
extern "C" [[noreturn]] void __real_exit(int status);

namespace {

// Thrown in place of an exit inside an input, caught by runInput.
struct ProgramExit {
    int status;
};

// While false, __wrap_exit passes an exit through to the real one, so the fuzzer can still end its
// own process.
bool inside_input = false;
const char* target = "";
FILE* report = nullptr;  // the real standard error
std::string dir;

struct Counts {
    unsigned long long inputs = 0;
    unsigned long long diagnostics = 0;
    unsigned long long skipped = 0;
} counts;

void finish() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::fprintf(report,
                 "%s: %llu inputs, %llu ended with the program's diagnostic (exit status 255), "
                 "%llu skipped for the memory budget\n",
                 target, counts.inputs, counts.diagnostics, counts.skipped);
}

}  // namespace

extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (!inside_input) __real_exit(status);
    // The status arrives as the caller wrote it, before the system cuts it to eight bits, so
    // exit(-1) shows up here as -1 and both spellings must pass.
    if (status != -1 && status != 255) {
        std::fprintf(report, "%s: the program exited with status %d\n", target, status);
        std::abort();
    }
    throw ProgramExit{status};
}

namespace Fuzz {

void initialize(const char* target_name) {
    target = target_name;
    report = stderr;
    FILE* quiet = std::fopen("/dev/null", "w");
    if (quiet == nullptr) std::abort();
    stderr = quiet;
    Debug::err = quiet;
    char pattern[] = "/tmp/kelvorant_fuzz_XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    dir = std::string(pattern) + "/";
    std::atexit(finish);
}

const std::string& directory() { return dir; }

std::string writeFile(const char* name, const uint8_t* data, size_t size) {
    const std::string path = dir + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
    return path;
}

void runInput(void (*body)(const uint8_t*, size_t), const uint8_t* data, size_t size) {
    ++counts.inputs;
    inside_input = true;
    try {
        body(data, size);
    } catch (const ProgramExit&) {
        ++counts.diagnostics;
    }
    inside_input = false;
}

void countSkipped() { ++counts.skipped; }

}  // namespace Fuzz
