/*
 * Writes a test's binary input files, runs the executable on them in a child process and parses
 * the files that come back. Writers gather a whole file in one string through put; the parsers
 * load it whole and step through it with Reader, so field order and widths must match the
 * program's. StartedRun keeps its state in ended_ and status_, which only reap changes once the
 * fork has succeeded.
 */
#include "support/program_files.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace ProgramFiles {

namespace {

constexpr double PI = 3.141592653589793;

}  // namespace

// Peak x runs along the rows and y along the columns, in bins. On 15 x 15, a peak at (1, 0) adds
// to row 5 a term of phase 2 pi * 5 / 15 and magnitude |value| / 15.
std::vector<Complex> samplesOf(const std::vector<Peak>& peaks, unsigned rows, unsigned cols) {
    std::vector<Complex> samples(size_t{rows} * cols);
    for (const Peak& p : peaks)
        for (unsigned r = 0; r < rows; ++r)
            for (unsigned c = 0; c < cols; ++c)
                samples[r * cols + c] += p.value * std::exp(Complex(0, 2 * PI * (p.x * r / rows + p.y * c / cols))) /
                                         std::sqrt(static_cast<double>(rows * cols));
    return samples;
}

// The header announces two indices per slice, so each slice must bring two, and rows * cols
// samples. Two 15 x 15 slices give the fields 2, 2, 3, 15, 15, 1. In a record all real parts
// precede all imaginary parts.
std::string dataFileBytes(const std::vector<Slice>& slices, unsigned rows, unsigned cols) {
    std::string bytes;
    for (uint32_t field : {static_cast<uint32_t>(slices.size()), 2u, 3u, rows, cols, 1u}) put(bytes, field);
    for (const Slice& s : slices) {
        for (int32_t index : s.indices) put(bytes, index);
        for (const Complex& c : s.samples) put(bytes, c.real());
        for (const Complex& c : s.samples) put(bytes, c.imag());
    }
    return bytes;
}

void writeDataFile(const fs::path& name, const std::vector<Slice>& slices, unsigned rows, unsigned cols) {
    std::ofstream(name, std::ios::binary) << dataFileBytes(slices, rows, cols);
}

// There is no header, records just follow each other. Starts (1, 2) and (3, 4) are stored as 1, 3,
// 2, 4: all x before all y.
void writeInitFile(const fs::path& name, const std::vector<InitRecord>& records) {
    std::string bytes;
    for (const InitRecord& r : records) {
        for (int32_t index : r.indices) put(bytes, index);
        put(bytes, static_cast<uint32_t>(r.peaks.size()));
        for (const auto& p : r.peaks) put(bytes, p.first);
        for (const auto& p : r.peaks) put(bytes, p.second);
    }
    std::ofstream(name, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, which lets waitForText poll for one that
// does not exist yet.
std::string readFile(const fs::path& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<PeakRecord> readPeakRecords(const fs::path& name) {
    Reader in(readFile(name));
    std::vector<PeakRecord> records;
    while (in.remaining() > 0) {
        PeakRecord r;
        const int32_t count = in.get<int32_t>();
        // Here the four doubles of a peak stand together, unlike in the init file; a record of 2
        // peaks takes 4 + 2 * 32 + 17 = 85 bytes.
        for (int32_t p = 0; p < count; ++p) {
            const double x = in.get<double>(), y = in.get<double>();
            const double re = in.get<double>(), im = in.get<double>();
            r.peaks.push_back({x, y, {re, im}});
        }
        r.residue = in.get<double>();
        r.time = in.get<double>();
        r.error = in.get<uint8_t>();
        records.push_back(r);
    }
    return records;
}

ResultFile readResults(const fs::path& name, unsigned num_indices, unsigned num_data_dims) {
    Reader in(readFile(name));
    ResultFile file;
    file.count = in.get<uint32_t>();
    for (uint32_t expected : {num_indices, num_data_dims, N_V, N_H}) EXPECT_EQ(in.get<uint32_t>(), expected);
    for (unsigned d = 2; d < num_data_dims; ++d) in.get<uint32_t>();  // n3 (and n4)
    for (uint32_t s = 0; s < file.count; ++s) {
        std::vector<int32_t> indices;
        for (unsigned k = 0; k < num_indices; ++k) indices.push_back(in.get<int32_t>());
        std::vector<Complex> spectrum(CELLS);
        for (Complex& c : spectrum) c.real(in.get<double>());
        for (Complex& c : spectrum) c.imag(in.get<double>());
        file.indices.push_back(indices);
        file.spectra.push_back(spectrum);
    }
    EXPECT_EQ(in.remaining(), 0u) << name;
    return file;
}

StartedRun::StartedRun(const char* exe, const fs::path& dir, const std::vector<std::string>& args,
                       const fs::path& err_file)
    : pid_(fork()) {
    // Without a process there is nothing to signal or wait for (a pid of
    // -1 would signal every process of the user).
    if (pid_ < 0) {
        ADD_FAILURE() << "cannot start " << exe;
        ended_ = true;
    }
    if (pid_ == 0) {
        // The directory changes first, so a relative err_file or exe counts from dir. Failures
        // leave through _exit, which skips the exit handlers and unflushed output inherited from
        // the test process; 120, 121 and 122 tell which step failed.
        if (chdir(dir.c_str()) != 0) _exit(120);
        if (!std::freopen(err_file.c_str(), "w", stderr) || !std::freopen("/dev/null", "w", stdout)) _exit(121);
        std::vector<char*> argv{const_cast<char*>(exe)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe, argv.data());
        _exit(122);
    }
}

StartedRun::~StartedRun() {
    if (ended_) return;
    signal(SIGKILL);
    wait();
}

void StartedRun::signal(int number) const {
    // Once reaped, the pid may belong to another process, so it must not be signalled any more.
    if (!ended_) kill(pid_, number);
}

int StartedRun::wait() {
    while (!ended_) reap(0);
    return status_;
}

bool StartedRun::ended() {
    if (!ended_) reap(WNOHANG);
    return ended_;
}

// The status of the run, when waitpid with these options finds it ended
// (or finds no such process: a fork that failed).
void StartedRun::reap(int options) {
    int wait_status = 0;
    const pid_t found = waitpid(pid_, &wait_status, options);
    // 0 means still running under WNOHANG, and an interrupted call tells nothing. Both leave
    // ended_ false, so wait tries again.
    if (found == 0 || (found < 0 && errno == EINTR)) return;
    status_ = found == pid_ && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    ended_ = true;
}

bool StartedRun::waitForText(const fs::path& file, const std::string& text) {
    for (int wait = 0; wait < 12000; ++wait) {
        // The end is checked before the file is read, so text written just before the exit is
        // still found by the last read.
        const bool over = ended();
        if (readFile(file).find(text) != std::string::npos) return true;
        if (over) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

Finished runProgram(const char* exe, const fs::path& dir, const std::vector<std::string>& args) {
    const fs::path err_file = dir / "stderr.txt";
    Finished run;
    // wait returns before the temporary is destroyed, so its destructor finds the run ended and
    // kills nothing.
    run.status = StartedRun(exe, dir, args, err_file).wait();
    run.err = readFile(err_file);
    fs::remove(err_file);
    return run;
}

TempDir::TempDir(const char* name) {
    std::string pattern = std::string("/tmp/") + name + "_XXXXXX";
    // mkdtemp overwrites the six X in place, so pattern then holds the real directory name.
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make " << pattern;
    path_ = pattern;
}

TempDir::~TempDir() { fs::remove_all(path_); }

}  // namespace ProgramFiles
