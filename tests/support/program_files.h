// The program's files as the tests that run the built executable write and
// read them: slice data files of given slices, result and peak record files
// read back, and a run of the program as a process in a directory.
#ifndef KELVORANT_TESTS_PROGRAM_FILES_H
#define KELVORANT_TESTS_PROGRAM_FILES_H

#include <complex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <gtest/gtest.h>

namespace ProgramFiles {

namespace fs = std::filesystem;
using Complex = std::complex<double>;

constexpr unsigned N_V = 15, N_H = 15, CELLS = N_V * N_H;

struct Peak {
    double x, y;
    Complex value;
};

struct Slice {
    std::vector<int32_t> indices;
    std::vector<Complex> samples;
};

// Appends the bytes of value, in the host's byte order.
template <typename T>
void put(std::string& bytes, T value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The time samples of a sum of peaks on a rows x cols grid.
std::vector<Complex> samplesOf(const std::vector<Peak>& peaks, unsigned rows = N_V, unsigned cols = N_H);

// The bytes of a slice data file of three dimensions, two indices per
// slice: its header, then the records.
std::string dataFileBytes(const std::vector<Slice>& slices, unsigned rows = N_V, unsigned cols = N_H);
constexpr size_t HEADER_BYTES = 24, RECORD_BYTES = 2 * 4 + 16 * CELLS;

// A slice data file of three dimensions, two indices per slice.
void writeDataFile(const fs::path& name, const std::vector<Slice>& slices, unsigned rows = N_V,
                   unsigned cols = N_H);

// An initial-peaks file of one record per slice: its indices and its (x, y)
// starting positions.
struct InitRecord {
    std::vector<int32_t> indices;
    std::vector<std::pair<double, double>> peaks;
};
void writeInitFile(const fs::path& name, const std::vector<InitRecord>& records);

std::string readFile(const fs::path& name);

// Reads fields one after another; reading past the end is a test failure.
class Reader {
public:
    explicit Reader(std::string bytes) : bytes_(std::move(bytes)) {}
    template <typename T>
    T get() {
        T value{};
        if (at_ + sizeof value > bytes_.size()) {
            ADD_FAILURE() << "read past the end at " << at_;
            at_ = bytes_.size();
            return value;
        }
        std::memcpy(&value, bytes_.data() + at_, sizeof value);
        at_ += sizeof value;
        return value;
    }
    size_t remaining() const { return bytes_.size() - at_; }

private:
    std::string bytes_;
    size_t at_ = 0;
};

struct PeakRecord {
    std::vector<Peak> peaks;
    double residue = 0.0;
    double time = 0.0;
    uint8_t error = 0;
};

// Every record of a debug or init record file; the records fill the file.
std::vector<PeakRecord> readPeakRecords(const fs::path& name);

struct ResultFile {
    uint32_t count = 0;
    std::vector<std::vector<int32_t>> indices;
    std::vector<std::vector<Complex>> spectra;
};

// A slice file (data or result) of 15 x 15 slices with num_indices indices
// per slice and num_data_dims dimensions: the header's count, then exactly
// that many records.
ResultFile readResults(const fs::path& name, unsigned num_indices = 2, unsigned num_data_dims = 3);

struct Finished {
    int status = -1;
    std::string err;
};

// Runs the executable in dir with the arguments; standard output is dropped.
Finished runProgram(const char* exe, const fs::path& dir, const std::vector<std::string>& args);

// The executable started in dir and not waited for: its standard error
// goes to err_file, its standard output is dropped. A run still going when
// the object goes is killed.
class StartedRun {
public:
    StartedRun(const char* exe, const fs::path& dir, const std::vector<std::string>& args, const fs::path& err_file);
    ~StartedRun();
    StartedRun(const StartedRun&) = delete;
    StartedRun& operator=(const StartedRun&) = delete;

    void signal(int number) const;
    // Waits for the end: the exit status, or -1 when a signal ended it.
    int wait();
    // Waits until the file holds the text; false when the run ended without
    // it, or has not written it after two minutes (a run that hangs).
    bool waitForText(const fs::path& file, const std::string& text);

private:
    bool ended();
    void reap(int options);

    pid_t pid_;
    bool ended_ = false;
    int status_ = -1;
};

// A fresh directory under /tmp, removed with the object.
class TempDir {
public:
    explicit TempDir(const char* name);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace ProgramFiles

#endif
