#include "io/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gradient/gradient.h"

using Kelvorant::CANNOT_OPEN_FILE;
using Kelvorant::DIM_UNSUPPORTED;
using Kelvorant::FORMAT_ERROR;
using Kelvorant::INVALID_PARAL_ID;
using Kelvorant::INVALID_PARAMETER;
using Kelvorant::IO_ERROR;

namespace {

constexpr double RAND_SCALE = 2147483647.0;
constexpr double TWO_PI = 6.283185307179586;

// The recovery handles at most 100 peak columns, so no slice can start from
// more initial peaks.
constexpr unsigned MAX_INIT_PEAKS = 100;

// Values a slice read takes at a time. The slice and index buffers grow
// with the data that has arrived, so a header that announces more than a
// pipe delivers costs no more memory than the pipe sent.
constexpr size_t READ_CHUNK = size_t{1} << 16;

// Position draws per peak before the random source gives up on keeping
// min_distance; far more than any placeable configuration needs.
constexpr unsigned MAX_POSITION_DRAWS = 100000;

constexpr const char* RESULT_WRITE_ERROR = "IO error: writing the data";
constexpr const char* HEADER_WRITE_ERROR = "IO error: writing header";
constexpr const char* PIPE_COUNT_ERROR = "IO error: writing header: a pipe cannot take the rewritten slice count";
constexpr const char* DEBUG_WRITE_ERROR = "IO error: writing the debug infomation";
constexpr const char* INIT_WRITE_ERROR = "IO error: writing the init infomation";

// Sizes a header announces, which pass 64 bits: up to 2^32 slices of up to
// 2^68 bytes each.
using ByteCount = unsigned __int128;

std::string decimal(ByteCount value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

// "(3, 4)": an index tuple as the diagnostics show it.
std::string indexList(const std::vector<int>& tuple) {
    std::string text = "(";
    for (size_t i = 0; i < tuple.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(tuple[i]);
    return text + ")";
}

bool isDirectory(FILE* file) {
    struct stat status;
    return fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode);
}

// A file written on a big-endian machine shows its dimension count
// byte-swapped (3 reads as 50331648): the refusal says so.
[[noreturn]] void refuseDimensionCount(unsigned num_data_dims, const char* name) {
    const unsigned swapped = __builtin_bswap32(num_data_dims);
    if (swapped == 3 || swapped == 4)
        Debug::fatalErrLn(DIM_UNSUPPORTED,
                          "num_data_dims = %d is not supported: byte-swapped it reads %u, so %s may have "
                          "been written big-endian",
                          static_cast<int>(num_data_dims), swapped, name);
    Debug::fatalErrLn(DIM_UNSUPPORTED, "num_data_dims = %d is not supported", static_cast<int>(num_data_dims));
}

[[noreturn]] void refuseId(long long id) {
    Debug::fatalErrLn(INVALID_PARAL_ID, "Invalid parallel computation ID %d", static_cast<int>(id));
}

// Slice requests and slice writes must come with the object's own process
// index (never negative: construction refuses that).
void checkRequestId(unsigned id, int paral_id) {
    if (id != static_cast<unsigned>(paral_id)) refuseId(id);
}

template <typename T>
bool readValues(FILE* file, T* values, size_t count) {
    return count == 0 || std::fread(values, sizeof(T), count, file) == count;
}

using Output = FileOutput::Output;

// A write, flush or close of an output that failed: reported with the
// file's name, and the output counts as incomplete (the run then ends with
// status 255); the caller goes on with the remaining writes.
void failWrite(Output& out, const char* message) {
    out.failed = true;
    Debug::outErrLn(IO_ERROR, "%s: %s", message, out.name);
}

// One write of count values.
template <typename T>
void writeValues(Output& out, const T* values, size_t count, const char* message) {
    if (count != 0 && std::fwrite(values, sizeof(T), count, out.file.get()) != count)
        failWrite(out, message);
}

// Where a file of the run lives: two open files are one file when both are
// regular and share device and inode.
struct FileIdentity {
    bool regular;
    dev_t device;
    ino_t inode;
};

FileIdentity identify(FILE* file) {
    struct stat status;
    if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode)) return {false, 0, 0};
    return {true, status.st_dev, status.st_ino};
}

Utils::FftwBuffer allocSliceBuffer(const char* what, unsigned n_v, unsigned n_h) {
    Utils::AllocationScope scope("%s of %u x %u cells", what, n_v, n_h);
    return Utils::allocFftw(size_t{n_v} * n_h);
}

// An exclusive lock on the whole of a regular output, without waiting. The
// lock belongs to the process: it goes when the process ends, also when it
// is killed, and a second run writing the same file (a batch task started
// again while the first still runs) is refused before it empties anything.
// Where the file system has no locks, the run goes on and says so.
void lockOutput(const Output& out) {
    const int fd = fileno(out.file.get());
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) == 0) return;
    if (errno == EACCES || errno == EAGAIN)
        Debug::fatalErrLn(CANNOT_OPEN_FILE, "Cannot lock file %s: another run is writing it", out.name);
    Debug::outErrLn(IO_ERROR, "IO error: cannot lock file %s (%s): another run writing it would go unnoticed",
                    out.name, std::strerror(errno));
}

// Opens an output for writing, creating it when missing but not yet
// truncating it: what an earlier run wrote is emptied only in the sink's
// init (truncateOutput), once every output of the run has been opened and
// found apart from the others. Devices and pipes take no lock.
void openOutput(Output& out) {
    const int fd = ::open(out.name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        out.file.reset(::fdopen(fd, "wb"));  // fdopen truncates nothing
        if (!out.file) ::close(fd);
    }
    if (!out.file) Debug::fatalErrLn(CANNOT_OPEN_FILE, "Cannot open file %s", out.name);
    if (identify(out.file.get()).regular) lockOutput(out);
    std::fprintf(stderr, "Writing file %s\n", out.name);
}

// Empties an output that openOutput opened; a pipe or a device has nothing
// to empty. A file that keeps its old bytes would mix them with the new
// records, which is reported like a failed write.
void truncateOutput(Output& out) {
    if (!out.file) return;
    FILE* file = out.file.get();
    if (identify(file).regular && ftruncate(fileno(file), 0) != 0) failWrite(out, out.write_error);
}

void flushOutput(Output& out) {
    if (out.file && std::fflush(out.file.get()) != 0) failWrite(out, out.write_error);
}

// Closing flushes what stdio still buffers, so a failed close loses data of
// that file and is reported like a failed write.
void closeOutput(Output& out) {
    FILE* f = out.file.release();
    if (f != nullptr && std::fclose(f) != 0) failWrite(out, out.write_error);
}

// count, then x, y and value of each peak, residue, time and the error byte.
void writePeakRecord(Output& out, const std::list<Peaks<double>>& peaks, double residue,
                     double time, bool error) {
    const char* message = out.write_error;
    const int32_t count = static_cast<int32_t>(peaks.size());
    writeValues(out, &count, 1, message);
    for (const Peaks<double>& peak : peaks) {
        writeValues(out, &peak.x, 1, message);
        writeValues(out, &peak.y, 1, message);
        writeValues(out, &peak.value, 1, message);
    }
    writeValues(out, &residue, 1, message);
    writeValues(out, &time, 1, message);
    const uint8_t flag = error ? 1 : 0;
    writeValues(out, &flag, 1, message);
}

}  // namespace

bool fitFileName(char (&name)[TEXT_LENGTH], const char* format, const char* prefix,
                 int paral_id) {
    const int length = std::snprintf(name, TEXT_LENGTH, format, prefix, paral_id);
    return length >= 0 && length < TEXT_LENGTH;
}

void formatFileName(char (&name)[TEXT_LENGTH], const char* format, const char* prefix,
                    int paral_id) {
    if (!fitFileName(name, format, prefix, paral_id)) {
        const int length = std::snprintf(nullptr, 0, format, prefix, paral_id);
        Debug::fatalErrLn(INVALID_PARAMETER,
                          "file name from prefix %s and process index %d has %d characters, "
                          "more than %d",
                          prefix, paral_id, length, TEXT_LENGTH - 1);
    }
}

void refuseSharedOutputs(const std::vector<RunFile>& files) {
    std::vector<FileIdentity> identities;
    for (const RunFile& file : files) identities.push_back(identify(file.file));
    for (size_t later = 0; later < files.size(); ++later) {
        if (!files[later].output || !identities[later].regular) continue;
        for (size_t earlier = 0; earlier < later; ++earlier) {
            const FileIdentity& a = identities[earlier];
            const FileIdentity& b = identities[later];
            if (a.regular && a.device == b.device && a.inode == b.inode)
                Debug::fatalErrLn(INVALID_PARAMETER, "%s %s is %s %s: give each output a file of its own",
                                  files[later].role, files[later].name, files[earlier].role,
                                  files[earlier].name);
        }
    }
}

void checkParalId(int paral_id, unsigned num_parals) {
    if (paral_id == -1)
        Debug::fatalErrLn(Kelvorant::UNIMPLEMENTED,
                          "DataSource: parallel computation master is not implemented yet");
    if (paral_id < 0 || static_cast<unsigned>(paral_id) >= num_parals) refuseId(paral_id);
}

// ---------------------------------------------------------------- DataSource

DataSource::DataSource(int paral_id, unsigned num_parals)
    : num_parals(num_parals),
      paral_id(paral_id),
      n_v(0),
      n_h(0),
      n3(0),
      n4(0),
      num_indices(0),
      num_data_dims(0),
      num_slices(0) {
    checkParalId(paral_id, num_parals);
}

bool DataSource::getInitPeaks(std::list<Peaks<double>>&, unsigned&) { return false; }

void DataSource::listFiles(std::vector<RunFile>&) const {}

void DataSource::closeOutputs(std::vector<std::string>&) {}

void DataSource::checkSliceId(unsigned id) const { checkRequestId(id, paral_id); }

void DataSource::checkIndicesId(unsigned id) const {
    if (id >= num_parals) refuseId(id);
}

// ----------------------------------------------------------------- FileInput

// Slices are numbered from 0 in file order, as the run's "index" lines
// number them: the slice being read is the one after those delivered.
void FileInput::failDataRead() const {
    Debug::fatalErrLn(IO_ERROR, "IO error: reading the data: %s ends at slice %u of %u", data_name,
                      slices_read, num_slices);
}

// The initial-peaks record being read belongs to the slice delivered last.
unsigned FileInput::lastSlice() const { return slices_read == 0 ? 0 : slices_read - 1; }

void FileInput::failInitRead() const {
    Debug::fatalErrLn(IO_ERROR, "IO error: reading the init file %s: it ends at slice %u", init_name,
                      lastSlice());
}

FileInput::FileInput(int paral_id, unsigned num_parals, const char* prefix)
    : DataSource(paral_id, num_parals), indices(2, 0), slices_read(0) {
    if (prefix == nullptr) Debug::fatalErrLn(CANNOT_OPEN_FILE, "FileInput: no input file prefix");
    formatFileName(data_name, "%s_%04d.dat", prefix, paral_id);
    // The initial-peaks file is optional: a name too long to hold counts as
    // a file that is not there.
    const bool init_name_fits = fitFileName(init_name, "%s_init_%04d.dat", prefix, paral_id);

    data_file.reset(std::fopen(data_name, "rb"));
    if (!data_file) Debug::fatalErrLn(CANNOT_OPEN_FILE, "Cannot open file %s", data_name);
    // fopen opens a directory for reading; its first read would fail as a
    // short header.
    if (isDirectory(data_file.get()))
        Debug::fatalErrLn(CANNOT_OPEN_FILE, "Cannot open file %s: it is a directory", data_name);
    std::fprintf(stderr, "Reading file %s\n", data_name);
    readHeader();
    checkSliceCells();
    checkFileSize();
    if (num_slices == 0)
        Debug::outErrLn(INVALID_PARAMETER, "%s holds no slice: its header's slice count is 0", data_name);

    if (init_name_fits) openInitFile();
}

void FileInput::readHeader() {
    const char* name = data_name;
    FILE* file = data_file.get();
    const auto readField = [file, name](unsigned& field) {
        if (!readValues(file, &field, 1))
            Debug::fatalErrLn(IO_ERROR, "IO error: reading header of %s", name);
    };
    readField(num_slices);
    readField(num_indices);
    readField(num_data_dims);
    if (num_data_dims != 3 && num_data_dims != 4) refuseDimensionCount(num_data_dims, name);
    readField(n_v);
    readField(n_h);
    readField(n3);
    n4 = 1;
    if (num_data_dims == 4) readField(n4);
}

// The header's counts must describe a slice record with at least one cell
// (an empty slice would read as "no further slice") whose cells a signed
// 32-bit index reaches. A file without slices needs no record.
void FileInput::checkSliceCells() const {
    if (num_slices == 0) return;
    const uint64_t cells = uint64_t{n_v} * n_h;
    if (cells == 0)
        Debug::fatalErrLn(FORMAT_ERROR, "slice size %u x %u in %s has no cells", n_v, n_h, data_name);
    if (cells > static_cast<uint64_t>(INT32_MAX))
        Debug::fatalErrLn(FORMAT_ERROR, "slice size %u x %u in %s exceeds %d cells", n_v, n_h, data_name,
                          INT32_MAX);
}

// A regular file must hold what its header announces, so that no record is
// read from bytes that belong to another layout and a file cut short is
// refused before any slice of it is processed; bytes beyond the last record
// are named and left unread. A pipe's size is unknown: its buffers grow
// only as its data arrives, and a stream that ends early is found by the
// read that misses its bytes.
void FileInput::checkFileSize() const {
    struct stat status;
    if (fstat(fileno(data_file.get()), &status) != 0 || !S_ISREG(status.st_mode)) return;
    const uint64_t header_bytes = num_data_dims == 4 ? 28 : 24;
    const ByteCount record_bytes = 4 * ByteCount{num_indices} + 16 * (ByteCount{n_v} * n_h);
    const ByteCount announced = header_bytes + num_slices * record_bytes;
    const uint64_t held = static_cast<uint64_t>(status.st_size);
    if (held == announced) return;
    char layout[200];
    std::snprintf(layout, sizeof layout,
                  "a header of %llu bytes and %u x %s bytes of slices, each of %u indices of 4 bytes and "
                  "%u x %u samples of 16 bytes",
                  static_cast<unsigned long long>(header_bytes), num_slices, decimal(record_bytes).c_str(),
                  num_indices, n_v, n_h);
    const std::string total = decimal(announced);
    if (held < announced)
        Debug::fatalErrLn(FORMAT_ERROR,
                          "%s holds %llu bytes, less than the %s its header announces: %s; usual causes: a "
                          "file cut short, float32 samples instead of doubles, a header whose index count or "
                          "slice size differs from the records'",
                          data_name, static_cast<unsigned long long>(held), total.c_str(), layout);
    const std::string extra = decimal(held - announced);
    Debug::outErrLn(INVALID_PARAMETER,
                    "%s holds %llu bytes, %s more than the %s its header announces: %s; the %s bytes after "
                    "them stay unread; usual causes: more slices than the header's count, a header whose "
                    "index count or slice size differs from the records'",
                    data_name, static_cast<unsigned long long>(held), extra.c_str(), total.c_str(), layout,
                    extra.c_str());
}

// A missing file means no initial peaks; a directory in its place would
// read as a file without records.
void FileInput::openInitFile() {
    init_file.reset(std::fopen(init_name, "rb"));
    if (init_file && isDirectory(init_file.get()))
        Debug::fatalErrLn(IO_ERROR, "IO error: reading the init file %s: it is a directory", init_name);
}

std::complex<double>* FileInput::getNextSlice(unsigned id) {
    if (slices_read >= num_slices) return nullptr;
    checkSliceId(id);
    readIndices();
    std::fprintf(stderr, "%d %d\n", indices[0], indices[1]);
    readSliceParts();
    ++slices_read;
    return slice.data();
}

// The buffers grow by at most one chunk ahead of the data read so far.
void FileInput::readIndices() {
    Utils::AllocationScope scope("the %u indices of a slice", num_indices);
    for (size_t start = 0; start < num_indices; start += READ_CHUNK) {
        const size_t count = std::min<size_t>(READ_CHUNK, num_indices - start);
        if (indices.size() < start + count) indices.resize(start + count, 0);
        if (!readValues(data_file.get(), indices.data() + start, count)) failDataRead();
    }
}

// All real parts in cell order, then all imaginary parts.
void FileInput::readSliceParts() {
    Utils::AllocationScope scope("the slice of %u x %u cells", n_v, n_h);
    const size_t cells = size_t{n_v} * n_h;
    std::vector<double> parts;
    for (size_t start = 0; start < cells; start += READ_CHUNK) {
        const size_t count = readPartsChunk(parts, cells - start);
        if (slice.size() < start + count) slice.resize(start + count);
        for (size_t j = 0; j < count; ++j) slice[start + j].real(parts[j]);
    }
    for (size_t start = 0; start < cells; start += READ_CHUNK) {
        const size_t count = readPartsChunk(parts, cells - start);
        for (size_t j = 0; j < count; ++j) slice[start + j].imag(parts[j]);
    }
}

// The next chunk of at most READ_CHUNK of the remaining values into parts.
size_t FileInput::readPartsChunk(std::vector<double>& parts, size_t remaining) {
    const size_t count = std::min(READ_CHUNK, remaining);
    parts.resize(count);
    if (!readValues(data_file.get(), parts.data(), count)) failDataRead();
    return count;
}

void FileInput::listFiles(std::vector<RunFile>& files) const {
    files.push_back({"the data file", data_name, data_file.get(), false});
    if (init_file) files.push_back({"the initial-peaks file", init_name, init_file.get(), false});
}

int* FileInput::getCurIndices(unsigned id) {
    checkIndicesId(id);
    return indices.data();
}

bool FileInput::getInitPeaks(std::list<Peaks<double>>& peaks, unsigned& count) {
    if (!init_file) return false;
    FILE* file = init_file.get();

    // The whole tuple is read before it is compared; an index the current
    // slice lacks counts as 0.
    std::vector<int> record_indices(num_indices);
    std::vector<int> slice_indices(num_indices);
    for (unsigned i = 0; i < num_indices; ++i) {
        if (!readValues(file, &record_indices[i], 1)) failInitRead();
        slice_indices[i] = i < indices.size() ? indices[i] : 0;
    }
    if (record_indices != slice_indices)
        Debug::fatalErrLn(IO_ERROR, "IO error: index from init file is different: slice %u has indices %s, its "
                          "record in %s has %s",
                          lastSlice(), indexList(slice_indices).c_str(), init_name,
                          indexList(record_indices).c_str());

    unsigned peak_count;
    if (!readValues(file, &peak_count, 1)) failInitRead();
    if (peak_count > MAX_INIT_PEAKS)
        Debug::fatalErrLn(FORMAT_ERROR, "init file: %u initial peaks for one slice, at most %u",
                          peak_count, MAX_INIT_PEAKS);
    std::vector<double> xs(peak_count);
    std::vector<double> ys(peak_count);
    if (!readValues(file, xs.data(), peak_count)) failInitRead();
    if (!readValues(file, ys.data(), peak_count)) failInitRead();

    peaks.clear();
    for (unsigned i = 0; i < peak_count; ++i) peaks.push_back({xs[i], ys[i], {0.0, 0.0}});
    count = peak_count;
    return true;
}

// ------------------------------------------------------------------ DataSink

DataSink::DataSink(int paral_id, unsigned num_parals)
    : num_parals(num_parals), paral_id(paral_id), source(nullptr) {
    checkParalId(paral_id, num_parals);
}

void DataSink::listFiles(std::vector<RunFile>&) const {}

void DataSink::closeOutputs(std::vector<std::string>&) {}

// ---------------------------------------------------------------- FileOutput

const FileOutput::Roles FileOutput::RUN_ROLES = {"the result file", "the debug record file",
                                                 "the init record file"};

FileOutput::FileOutput(int paral_id, unsigned num_parals, const char* result_prefix,
                       const char* debug_prefix, const char* init_prefix, const Roles& roles)
    : DataSink(paral_id, num_parals),
      outputs{{{result_file, roles.result, RESULT_WRITE_ERROR, {}, false},
               {debug_file, roles.debug, DEBUG_WRITE_ERROR, {}, false},
               {init_file, roles.init, INIT_WRITE_ERROR, {}, false}}} {
    const char* const prefixes[] = {result_prefix, debug_prefix, init_prefix};
    const char* const formats[] = {"%s_%04d.dat", "%s_%04d.debug", "%s_%04d.debug"};
    for (size_t i = 0; i < outputs.size(); ++i)
        if (prefixes[i] != nullptr) formatFileName(outputs[i].name, formats[i], prefixes[i], paral_id);
    for (size_t i = 0; i < outputs.size(); ++i)
        if (prefixes[i] != nullptr) openOutput(outputs[i]);
}

FileOutput::~FileOutput() {
    for (Output& out : outputs) closeOutput(out);
}

void FileOutput::listFiles(std::vector<RunFile>& files) const {
    for (const Output& out : outputs)
        if (out.file) files.push_back({out.role, out.name, out.file.get(), true});
}

void FileOutput::closeOutputs(std::vector<std::string>& incomplete) {
    for (Output& out : outputs) {
        closeOutput(out);
        if (out.failed) incomplete.push_back(out.name);
    }
}

// Empties the outputs, then writes the source's header, but for the slice
// count: it counts the records written so far (countRecord), since a run
// may process fewer slices than the source announces. The run calls this
// only after every sink of the run has opened its files and found them
// apart, so an output that cannot be opened costs no other output its
// earlier contents. The header reaches the file at once: a run stopped in
// its first slice leaves a result file without records.
void FileOutput::init(DataSource* bound_source) {
    source = bound_source;
    for (Output& out : outputs) truncateOutput(out);
    if (result_file) {
        const unsigned fields[] = {num_records, source->num_indices, source->num_data_dims,
                                   source->n_v, source->n_h,         source->n3,
                                   source->n4};
        const size_t num_fields = source->num_data_dims > 3 ? 7 : 6;
        for (size_t i = 0; i < num_fields; ++i)
            writeValues(outputs[0], &fields[i], 1, HEADER_WRITE_ERROR);
    }
    flushAll();
}

void FileOutput::writeNextSlice(unsigned id, const std::complex<double>* spectrum,
                                const std::list<Peaks<double>>* peaks, const double* residue,
                                const double* time, const bool* error,
                                const std::list<Peaks<double>>* init_peaks,
                                const double* init_residue) {
    checkRequestId(id, paral_id);
    const int* slice_indices = source->getCurIndices(id);
    if (result_file) {
        writeSpectrum(slice_indices, spectrum);
        countRecord();
    }
    if (debug_file) writePeakRecord(outputs[1], *peaks, *residue, *time, *error);
    if (init_file) writePeakRecord(outputs[2], *init_peaks, *init_residue, 0.0, false);
    flushAll();
}

// The slice's indices, then all real parts and all imaginary parts, one
// write per value.
void FileOutput::writeSpectrum(const int* slice_indices, const std::complex<double>* spectrum) {
    Output& out = outputs[0];
    writeValues(out, slice_indices, source->num_indices, RESULT_WRITE_ERROR);
    const size_t cells = size_t{source->n_v} * source->n_h;
    for (size_t j = 0; j < cells; ++j) {
        const double part = spectrum[j].real();
        writeValues(out, &part, 1, RESULT_WRITE_ERROR);
    }
    for (size_t j = 0; j < cells; ++j) {
        const double part = spectrum[j].imag();
        writeValues(out, &part, 1, RESULT_WRITE_ERROR);
    }
}

// One more record: the header's slice count is rewritten in place, so that
// the file announces what it holds at every point of the run.
void FileOutput::countRecord() {
    ++num_records;
    Output& out = outputs[0];
    FILE* file = result_file.get();
    // The seek flushes the buffered record: a failure loses data. A pipe
    // takes the record but not the seek, so its header keeps the count 0.
    if (std::fseek(file, 0, SEEK_SET) != 0) {
        failWrite(out, errno == ESPIPE ? PIPE_COUNT_ERROR : RESULT_WRITE_ERROR);
        return;
    }
    writeValues(out, &num_records, 1, HEADER_WRITE_ERROR);
    if (std::fseek(file, 0, SEEK_END) != 0) failWrite(out, HEADER_WRITE_ERROR);
}

void FileOutput::flushAll() {
    for (Output& out : outputs) flushOutput(out);
}

// --------------------------------------------------------------- RandomInput

double Utils::randGaussian(double mean, double sd) {
    static int phase = 0;
    static double V1;
    static double V2;
    static double S;
    double X;
    if (phase == 0) {
        do {
            V1 = 2 * (std::rand() / RAND_SCALE) - 1.0;
            V2 = 2 * (std::rand() / RAND_SCALE) - 1.0;
            S = V1 * V1 + V2 * V2;
        } while (S >= 1 || S == 0);
        X = V1 * std::sqrt(-2 * std::log(S) / S);
    } else {
        X = V2 * std::sqrt(-2 * std::log(S) / S);
    }
    phase = 1 - phase;
    return mean + sd * X;
}

RandomInput::RandomInput(unsigned n_v, unsigned n_h, unsigned n3, unsigned k, double snr,
                         double min_distance, const char* full_file,
                         const char* ground_truth_debugging)
    : DataSource(0, 1),
      k(k),
      snr(snr),
      peaks(k, Peaks<double>{0.0, 0.0, {0.0, 0.0}}),
      output(0, 1, full_file, ground_truth_debugging, nullptr,
             {"the full-spectrum file", "the ground-truth file", nullptr}),
      min_distance(min_distance),
      time_slice(allocSliceBuffer("the random source's slice", n_v, n_h)),
      spectrum(allocSliceBuffer("the random source's spectrum", n_v, n_h)),
      cur_index(-1),
      cur_indices{-1, 0} {
    this->n_v = n_v;
    this->n_h = n_h;
    this->n3 = n3;
    n4 = 1;
    num_indices = 1;
    num_data_dims = 3;
    num_slices = n3;
}

void RandomInput::checkRunParalId(int paral_id, unsigned num_parals) {
    checkParalId(paral_id, num_parals);
    if (paral_id != 0) refuseId(paral_id);
}

void RandomInput::init() { output.init(this); }

void RandomInput::listFiles(std::vector<RunFile>& files) const { output.listFiles(files); }

void RandomInput::closeOutputs(std::vector<std::string>& incomplete) { output.closeOutputs(incomplete); }

int* RandomInput::getCurIndices(unsigned id) {
    checkIndicesId(id);
    return cur_indices.data();
}

std::complex<double>* RandomInput::getNextSlice(unsigned id) {
    checkSliceId(id);
    if (int64_t{cur_index} + 1 >= int64_t{n3}) return nullptr;
    ++cur_index;
    cur_indices[0] = cur_index;
    std::fprintf(stderr, "%d\n", cur_index);

    drawPeaks();
    synthesizeTimeSlice();
    const double noise_norm = addNoise();
    computeSpectrum();

    const double no_time = 0.0;
    const bool no_error = false;
    output.writeNextSlice(id, spectrum.get(), &peaks, &noise_norm, &no_time, &no_error, nullptr,
                          nullptr);
    return time_slice.get();
}

// Amplitude 1, 2, 3, ... and a uniform phase, then an off-grid position.
void RandomInput::drawPeaks() {
    for (auto peak = peaks.begin(); peak != peaks.end(); ++peak) {
        const int amplitude = std::abs(static_cast<int>(Utils::randGaussian(0, 1))) + 1;
        const double theta = (std::rand() / RAND_SCALE) * TWO_PI;
        peak->value = std::exp(Kelvorant::I * theta) * static_cast<double>(amplitude);
        placePeak(peak);
    }
}

// Redraws the position until it keeps min_distance from every peak before it
// in the list; gives up when the grid seems to have no room left.
void RandomInput::placePeak(std::list<Peaks<double>>::iterator peak) {
    for (unsigned draw = 0; draw < MAX_POSITION_DRAWS; ++draw) {
        const int r1 = std::rand();
        const int r2 = std::rand();
        peak->x = std::fmod(n_v + n_v * (r2 / RAND_SCALE), n_v);
        peak->y = std::fmod(n_h + n_h * (r1 / RAND_SCALE), n_h);
        if (keepsDistance(peak)) return;
    }
    Debug::fatalErrLn(INVALID_PARAMETER,
                      "RandomInput: cannot place %u peaks at least %f apart on a %u x %u grid", k,
                      min_distance, n_v, n_h);
}

bool RandomInput::keepsDistance(std::list<Peaks<double>>::const_iterator peak) const {
    for (auto earlier = peaks.begin(); earlier != peak; ++earlier)
        if (min_distance > peakDistance(*peak, *earlier)) return false;
    return true;
}

// Each peak adds value * exp(2 pi i (x r / n_v + y c / n_h)) / sqrt(n).
void RandomInput::synthesizeTimeSlice() {
    const size_t cells = size_t{n_v} * n_h;
    std::fill(time_slice.get(), time_slice.get() + cells, std::complex<double>());
    for (const Peaks<double>& peak : peaks) {
        generateSincTemplate(peak.x, peak.y, SincForm::TimeDomain);
        for (size_t r = 0; r < n_v; ++r)
            for (size_t c = 0; c < n_h; ++c)
                time_slice[r * n_h + c] +=
                    peak.value * (Utils::horizontalSinc[c] * Utils::verticalSinc[r]);
    }
}

// Complex Gaussian noise at snr dB below the slice's mean energy per cell
// (sigma / 2 per component); returns the norm of the noise added.
double RandomInput::addNoise() {
    const size_t cells = size_t{n_v} * n_h;
    double energy = 0.0;
    for (size_t j = 0; j < cells; ++j) energy += std::norm(time_slice[j]);
    const double sigma = std::sqrt(std::pow(10.0, -snr / 10.0) * energy / cells);
    double noise_energy = 0.0;
    for (size_t j = 0; j < cells; ++j) {
        const double g1 = Utils::randGaussian(0, sigma / 2);
        time_slice[j].imag(time_slice[j].imag() + g1);
        const double g2 = Utils::randGaussian(0, sigma / 2);
        time_slice[j].real(time_slice[j].real() + g2);
        noise_energy += g1 * g1 + g2 * g2;
    }
    return std::sqrt(noise_energy);
}

// Forward 2-D DFT of the noisy slice, scaled by 1 / sqrt(n).
void RandomInput::computeSpectrum() {
    const std::unique_ptr<fftw_plan_s, decltype(&fftw_destroy_plan)> plan(
        fftw_plan_dft_2d(static_cast<int>(n_v), static_cast<int>(n_h),
                         reinterpret_cast<fftw_complex*>(time_slice.get()),
                         reinterpret_cast<fftw_complex*>(spectrum.get()), FFTW_FORWARD,
                         FFTW_ESTIMATE),
        &fftw_destroy_plan);
    fftw_execute(plan.get());
    const size_t cells = size_t{n_v} * n_h;
    const double scale = 1.0 / std::sqrt(static_cast<double>(n_v) * n_h);
    for (size_t j = 0; j < cells; ++j) spectrum[j] *= scale;
}
