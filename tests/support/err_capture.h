// Points Debug::err at a memory stream for the lifetime of the object, so a
// test can compare the exact diagnostic lines a call wrote.
#ifndef KELVORANT_TESTS_ERR_CAPTURE_H
#define KELVORANT_TESTS_ERR_CAPTURE_H

#include <cstdio>
#include <string>

class ErrCapture {
public:
    ErrCapture();
    ~ErrCapture();
    ErrCapture(const ErrCapture&) = delete;
    ErrCapture& operator=(const ErrCapture&) = delete;

    // Everything written so far.
    std::string text();

private:
    FILE* saved_;
    FILE* stream_;
    char* buffer_ = nullptr;
    size_t size_ = 0;
};

// The line outErrLn writes for a code and a message, newline included.
std::string errLine(int code, const std::string& message);

// The whole line as a POSIX extended regex, for death tests.
std::string lineRegex(int code, const std::string& message);

#endif
