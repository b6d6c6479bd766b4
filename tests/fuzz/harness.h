// What the two fuzz targets share: the program's process-ending
// diagnostics turned into an unwinding back to the target, a count of them,
// quiet output and a private directory for the files an input becomes.
#ifndef KELVORANT_FUZZ_HARNESS_H
#define KELVORANT_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Fuzz {

// Points the program's standard error and diagnostics at /dev/null, makes
// the directory and reports the counts when the fuzzer ends.
void initialize(const char* target_name);

// The directory for this run's files, with a trailing "/".
const std::string& directory();

// Writes the bytes into a file of the directory and returns its path.
std::string writeFile(const char* name, const uint8_t* data, size_t size);

// Runs one input. An exit the program takes on the way (its answer to bad
// input, status 255) unwinds back here and is counted; any other exit
// status is a fault and aborts.
void runInput(void (*body)(const uint8_t*, size_t), const uint8_t* data, size_t size);

// Counts an input that the target left unrun because it would need more
// memory than the fuzzer grants (the program's own limits lie above it).
void countSkipped();

}  // namespace Fuzz

#endif
