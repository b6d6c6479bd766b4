/*
 * Redirects diagnostics into memory and rebuilds the expected line in the same format, so tests
 * can compare text exactly.
 */
#include "support/err_capture.h"

#include <cstdlib>
#include <cstring>

#include "common/common.h"

ErrCapture::ErrCapture() : saved_(Debug::err), stream_(open_memstream(&buffer_, &size_)) {
    Debug::err = stream_;
}

ErrCapture::~ErrCapture() {
    // Restored before the stream closes, so Debug::err is not left pointing at a closed one.
    Debug::err = saved_;
    std::fclose(stream_);
    std::free(buffer_);  // open_memstream hands out a malloc'ed buffer
}

std::string ErrCapture::text() {
    // buffer_ and size_ are up to date only after a flush.
    std::fflush(stream_);
    return std::string(buffer_, size_);
}

std::string errLine(int code, const std::string& message) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%2d[%20s]: ", code, Kelvorant::ERROR_NAMES[code]);
    return prefix + message + "\n";
}

std::string lineRegex(int code, const std::string& message) {
    std::string out;
    for (char c : errLine(code, message)) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr) out += '\\';
        out += c;
    }
    return out;
}
