/*
 * These tests drive the file source, the file sink and the random source against binary files that
 * the helpers here build or decode field by field. A test writes input bytes into its own
 * temporary directory, constructs a source and often a sink fed from it, pulls slices until a null
 * pointer, and compares bytes, decoded records and diagnostic lines. Sources and sinks live in
 * inner scopes where their files or logs are examined afterwards, so that they are destroyed
 * first. Refusals that end the process run as death tests, whose child process leaves the parent's
 * objects and files as they were.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "io/io.h"
#include "support/err_capture.h"
#include "support/memory_cap.h"

namespace {

using Cells = std::vector<std::complex<double>>;

constexpr double PI = 3.141592653589793;

// Little builder of binary file contents, field by field in host order.
struct Bytes {
    std::vector<char> data;

    // Appends the object representation of the value, so the argument's type decides the width:
    // put(1.0f) adds 4 bytes where f64(1.0) adds 8. The returned reference lets calls be chained,
    // also on a temporary.
    template <typename T>
    Bytes& put(T value) {
        const char* p = reinterpret_cast<const char*>(&value);
        data.insert(data.end(), p, p + sizeof value);
        return *this;
    }
    Bytes& u32(uint32_t v) { return put(v); }
    Bytes& i32(int32_t v) { return put(v); }
    Bytes& f64(double v) { return put(v); }
    // Drops bytes from the end to imitate a truncated file. The count must not exceed the current
    // size, since the unsigned subtraction would wrap around.
    Bytes& cut(size_t count) {
        data.resize(data.size() - count);
        return *this;
    }
};

// Slice data file header; n3 is 7 and, for four dimensions, n4 is 9.
Bytes header(uint32_t slices, uint32_t indices, uint32_t dims, uint32_t n_v, uint32_t n_h) {
    Bytes b;
    b.u32(slices).u32(indices).u32(dims).u32(n_v).u32(n_h).u32(7);
    // Six fields make 24 bytes and a seventh makes 28. Any other dimension count, such as the
    // refused 5, still gets six fields.
    if (dims == 4) b.u32(9);
    return b;
}

// Lays a record out as indices, then the real parts of the whole slice, then its imaginary parts,
// not as interleaved complex numbers. Two indices and two cells take 2 x 4 + 2 x 16 = 40 bytes.
// Nothing is compared with the header, so a test can write records that contradict it.
void appendRecord(Bytes& b, const std::vector<int32_t>& indices, const Cells& cells) {
    for (int32_t index : indices) b.i32(index);
    for (const auto& c : cells) b.f64(c.real());
    for (const auto& c : cells) b.f64(c.imag());
}

// Values whose bit patterns a conversion would disturb: -0.0, a subnormal,
// thirds.
Cells awkwardCells(size_t count, double salt) {
    Cells cells;
    // With salt 1.0, cell 1 is (2/3, 5e-324) and cell 2 is (1, -2/7). The salt gives slices of one
    // file different values, so a slice delivered twice or out of order is noticed.
    for (size_t j = 0; j < count; ++j)
        cells.emplace_back(j == 0 ? -0.0 : (j + salt) / 3.0, j == 1 ? 5e-324 : -(j * salt) / 7.0);
    return cells;
}

// Replaces an existing file. The stream closes when the function returns, so a source constructed
// right after it sees the complete contents.
void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data.data(), static_cast<std::streamsize>(bytes.data.size()));
}

// A file that cannot be opened yields an empty vector, which then differs from any non-empty
// expectation.
std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// Reads fields one after another from a file's bytes.
class Reader {
public:
    explicit Reader(const std::string& path) : bytes_(readFile(path)) {}
    template <typename T>
    T get() {
        T value{};
        // The range is checked before copying. A read past the end records a non-fatal failure and
        // returns zero without moving the offset, so a short file ends in a failed test and not in
        // an invalid read; a missing peak count, for instance, reads as 0 peaks.
        if (offset_ + sizeof(T) > bytes_.size()) {
            ADD_FAILURE() << "read past the end at offset " << offset_;
            return value;
        }
        // Fields are packed without padding: the first double of a peak record starts at offset 4.
        // Copying the bytes avoids a misaligned access.
        std::memcpy(&value, bytes_.data() + offset_, sizeof(T));
        offset_ += sizeof(T);
        return value;
    }
    // get() never moves the offset beyond the size, so this difference cannot wrap. Tests use it
    // to check the file's length before decoding and to show that nothing follows the last record.
    size_t remaining() const { return bytes_.size() - offset_; }

private:
    std::vector<char> bytes_;
    size_t offset_ = 0;
};

// One debug or init record as written by the sink.
struct PeakRecord {
    PeakList peaks;
    double residue;
    double time;
    uint8_t error;
};

// Decodes a 4-byte count, 32 bytes for each peak, two doubles and one error byte. A record
// therefore takes 21 bytes plus 32 per peak, the sum that the size checks below rely on. The reads
// must stay in file order because each one advances the shared reader.
PeakRecord readPeakRecord(Reader& r) {
    PeakRecord record;
    const int32_t count = r.get<int32_t>();
    for (int32_t i = 0; i < count; ++i) {
        Peaks<double> p;
        p.x = r.get<double>();
        p.y = r.get<double>();
        // A peak's amplitude is stored as one real and imaginary pair, unlike slice cells, whose
        // real and imaginary parts lie in separate blocks.
        p.value = r.get<std::complex<double>>();
        record.peaks.push_back(p);
    }
    record.residue = r.get<double>();
    record.time = r.get<double>();
    record.error = r.get<uint8_t>();
    return record;
}

// Two passes mirror appendRecord: the count of cells is needed first, because the imaginary parts
// begin only after the last real part.
Cells readCells(Reader& r, size_t count) {
    Cells cells(count);
    for (auto& c : cells) c.real(r.get<double>());
    for (auto& c : cells) c.imag(r.get<double>());
    return cells;
}

// A process index and count, and the diagnostic that refuses them.
struct ParalCase {
    int paral_id;
    unsigned num_parals;
    int code;
    std::string message;
};

class IoTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable array and
    // not a string literal. The fresh directory keeps tests that use the same file names apart.
    void SetUp() override {
        char pattern[] = "/tmp/io_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Death-test children leave through exit and do not come here, so the directory lasts until
    // the parent has finished with it.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string prefix() const { return path("x"); }
    std::string dataName(int id = 0) const { return numbered("x_%04d.dat", id); }
    std::string initName(int id = 0) const { return numbered("x_init_%04d.dat", id); }
    // The format must hold exactly one int conversion. With %04d, index 1 gives x_0001.dat and
    // index -1 gives x_-001.dat, which the tests of refused indices depend on.
    std::string numbered(const char* format, int id) const {
        char name[64];
        std::snprintf(name, sizeof name, format, id);
        return path(name);
    }

    std::string dir_;
};

using IoDeathTest = IoTest;

// ------------------------------------------------------------------ FileInput

// A data file read by the source and written back by the sink as the result:
// both layouts agree byte for byte, header (24 or 28 bytes) included.
TEST_F(IoTest, DataFileRoundTripThroughSourceAndSink) {
    for (uint32_t dims : {3u, 4u}) {
        SCOPED_TRACE(dims);
        // Different row and column counts make exchanged header fields visible.
        const uint32_t n_v = 2, n_h = 3;
        Bytes file = header(2, 2, dims, n_v, n_h);
        ASSERT_EQ(file.data.size(), dims == 4 ? 28u : 24u);
        // The negative value and the largest 32-bit integer show that indices pass through as
        // signed 32-bit numbers.
        const std::vector<std::vector<int32_t>> indices = {{4, -7}, {5, 2147483647}};
        const Cells slices[] = {awkwardCells(6, 1.0), awkwardCells(6, 2.5)};
        for (int s = 0; s < 2; ++s) appendRecord(file, indices[s], slices[s]);
        writeFile(dataName(1), file);

        // Capturing begins before the constructors so that the lines naming both files are
        // included. The inner scope destroys the sink before its file is compared.
        testing::internal::CaptureStderr();
        {
            FileInput input(1, 2, prefix().c_str());
            // Process 1 of 2 reads x_0001.dat and writes r_0001.dat. The null prefixes turn off
            // the debug and init outputs.
            FileOutput output(1, 2, path("r").c_str(), nullptr, nullptr);
            input.init();
            // The sink takes the slice geometry from the source, which is how n3 and n4 reach the
            // result header without being passed here.
            output.init(&input);
            EXPECT_EQ(input.n_v, n_v);
            EXPECT_EQ(input.n_h, n_h);
            EXPECT_EQ(input.n3, 7u);
            EXPECT_EQ(input.n4, dims == 4 ? 9u : 1u);
            for (int s = 0; s < 2; ++s) {
                std::complex<double>* slice = input.getNextSlice(1);
                ASSERT_NE(slice, nullptr);
                // Comparing bytes and not values matters here, because -0.0 == 0.0 would hide a
                // lost sign.
                EXPECT_EQ(std::memcmp(slice, slices[s].data(), 6 * sizeof(slice[0])), 0);
                // The indices belong to the slice delivered last, so they are read after
                // getNextSlice and before the next call.
                const int* got = input.getCurIndices(0);
                EXPECT_EQ(std::vector<int32_t>(got, got + 2), indices[s]);
                // The peak, residue, time and error arguments may be null here because no debug or
                // init file is being written.
                output.writeNextSlice(1, slice, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
            }
            EXPECT_EQ(input.getNextSlice(1), nullptr);
            // After the last slice no id is tested.
            EXPECT_EQ(input.getNextSlice(0), nullptr);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Reading file " + dataName(1) + "\nWriting file " + path("r_0001.dat") +
                      "\n4 -7\n5 2147483647\n");
        EXPECT_EQ(readFile(path("r_0001.dat")), file.data);
    }
}

// A count of 0 is reported but does not end the run: the source is constructed, and its first
// request already returns null.
TEST_F(IoTest, EmptyDataFileHasNoSliceAndSaysSo) {
    writeFile(dataName(), header(0, 2, 3, 15, 15));
    // Two captures separate two kinds of output: ErrCapture collects the diagnostic lines, while
    // gtest's capture takes progress lines such as the one naming the file being read. The text
    // compared below thus holds diagnostics alone.
    ErrCapture capture;
    testing::internal::CaptureStderr();
    FileInput input(0, 1, prefix().c_str());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(capture.text(), errLine(13, dataName() + " holds no slice: its header's slice count is 0"));
    EXPECT_EQ(input.getNextSlice(0), nullptr);
}

// A regular file that holds more than its header announces is read as the
// header says; one line names the bytes left unread.
TEST_F(IoTest, BytesBeyondTheAnnouncedRecordsAreNamedAndLeftUnread) {
    // The third cell makes a record of 8 + 3 x 16 = 56 bytes. Under a header announcing 1 x 2
    // cells, the file holds 24 + 56 = 80 bytes against 24 + 40 = 64 expected, 16 too many.
    const Cells cells = awkwardCells(3, 1.0);
    const Cells first_two(cells.begin(), cells.begin() + 2);
    Bytes wider_slices = header(1, 2, 3, 1, 2);  // records of 1 x 3 samples
    appendRecord(wider_slices, {3, 4}, cells);
    Bytes more_records = header(1, 2, 3, 1, 2);
    appendRecord(more_records, {3, 4}, first_two);
    appendRecord(more_records, {5, 6}, first_two);
    // The header alone accounts for 24 bytes, so the whole 40-byte record is surplus. This case
    // expects two lines, first the surplus and then the missing slices.
    Bytes records_without_count = header(0, 2, 3, 1, 2);
    appendRecord(records_without_count, {3, 4}, first_two);
    const std::string one_slice =
        "a header of 24 bytes and 1 x 40 bytes of slices, each of 2 indices of 4 bytes and 1 x 2 samples of 16 "
        "bytes";
    const std::string causes =
        "usual causes: more slices than the header's count, a header whose index count or slice size "
        "differs from the records'";
    const std::string no_slice = errLine(13, dataName() + " holds no slice: its header's slice count is 0");

    struct Case {
        const char* what;
        Bytes data;
        std::string lines;
        std::vector<Cells> slices;  // as the header lays them out
    };
    // In the first case the doubles after the indices are re0, re1, re2, im0, im1, im2. A reader
    // expecting two cells takes re0 and re1 as real parts and re2 and im0 as imaginary parts,
    // giving (re0, re2) and (re1, im0). The other cases deliver the first record intact and no
    // slice at all.
    const Case cases[] = {
        {"records wider than the header's slices", wider_slices,
         errLine(13, dataName() + " holds 80 bytes, 16 more than the 64 its header announces: " + one_slice +
                         "; the 16 bytes after them stay unread; " + causes),
         {{{cells[0].real(), cells[2].real()}, {cells[1].real(), cells[0].imag()}}}},
        {"more records than the header's count", more_records,
         errLine(13, dataName() + " holds 104 bytes, 40 more than the 64 its header announces: " + one_slice +
                         "; the 40 bytes after them stay unread; " + causes),
         {first_two}},
        {"records under a count of 0", records_without_count,
         errLine(13, dataName() +
                         " holds 64 bytes, 40 more than the 24 its header announces: a header of 24 bytes and 0 x "
                         "40 bytes of slices, each of 2 indices of 4 bytes and 1 x 2 samples of 16 bytes; the 40 "
                         "bytes after them stay unread; " +
                         causes) +
             no_slice,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dataName(), c.data);
        ErrCapture capture;
        // Requests for slices print their indices, so this capture stays open until the loop below
        // has drained the source.
        testing::internal::CaptureStderr();
        FileInput input(0, 1, prefix().c_str());
        EXPECT_EQ(capture.text(), c.lines);
        std::vector<Cells> delivered;
        // Both cells are copied out before the next request, since the pointer leads to the
        // source's own slice buffer.
        for (const std::complex<double>* slice; (slice = input.getNextSlice(0)) != nullptr;)
            delivered.emplace_back(slice, slice + 2);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(delivered, c.slices);
    }
}

// Fewer than two indices per slice: the tuple still reads two entries, the
// missing ones 0, and the result file carries only the declared indices.
TEST_F(IoTest, ShortIndexTuplesReadMissingIndicesAsZero) {
    for (uint32_t num_indices : {0u, 1u}) {
        SCOPED_TRACE(num_indices);
        Bytes file = header(1, num_indices, 3, 1, 2);
        // A vector of 0 or 1 entries, each 9, makes the record as short as the header declares: 32
        // or 36 bytes in place of 40.
        appendRecord(file, std::vector<int32_t>(num_indices, 9), awkwardCells(2, 1.0));
        writeFile(dataName(), file);
        testing::internal::CaptureStderr();
        {
            FileInput input(0, 1, prefix().c_str());
            FileOutput output(0, 1, path("r").c_str(), nullptr, nullptr);
            output.init(&input);
            ASSERT_NE(input.getNextSlice(0), nullptr);
            const int* tuple = input.getCurIndices(0);
            EXPECT_EQ(tuple[0], num_indices == 1 ? 9 : 0);
            EXPECT_EQ(tuple[1], 0);
            // Passes the source's own buffer, which still holds the slice fetched above.
            output.writeNextSlice(0, input.slice.data(), nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr);
        }
        const std::string log = testing::internal::GetCapturedStderr();
        // The progress line prints two entries even for a shorter tuple, so a lone index 9 appears
        // as "9 0". The byte comparison that follows shows that this padding does not reach the
        // result file.
        EXPECT_NE(log.find(num_indices == 1 ? "\n9 0\n" : "\n0 0\n"), std::string::npos) << log;
        EXPECT_EQ(readFile(path("r_0000.dat")), file.data);
    }
}

// An init record repeats the slice's indices, then gives a 32-bit count, the x positions as one
// block and the y positions as another. It is matched to the slice fetched last, so getInitPeaks
// follows getNextSlice.
TEST_F(IoTest, InitialPeaksReplaceListAndCountPerSlice) {
    Bytes file = header(2, 2, 3, 1, 1);
    appendRecord(file, {3, 4}, {{1.0, 2.0}});
    appendRecord(file, {3, 5}, {{1.0, 2.0}});
    writeFile(dataName(), file);
    // The first record reads as peaks (1.5, 0.5) and (2.25, 13.75). Reading the doubles as x, y
    // pairs would give (1.5, 2.25) instead, which the checks below would catch.
    writeFile(initName(),
              Bytes().i32(3).i32(4).u32(2).f64(1.5).f64(2.25).f64(0.5).f64(13.75)  // slice 1
                  .i32(3).i32(5).u32(0));                                            // slice 2

    FileInput input(0, 1, prefix().c_str());
    // Starting with three leftover peaks shows that the list is replaced and not extended.
    PeakList peaks = {{9, 9, {1, 1}}, {8, 8, {2, 2}}, {7, 7, {3, 3}}};
    unsigned count = 3;
    ASSERT_NE(input.getNextSlice(0), nullptr);
    ASSERT_TRUE(input.getInitPeaks(peaks, count));
    ASSERT_EQ(count, 2u);
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_EQ(peaks.front().x, 1.5);
    EXPECT_EQ(peaks.front().y, 0.5);
    EXPECT_EQ(peaks.back().x, 2.25);
    EXPECT_EQ(peaks.back().y, 13.75);
    // The file holds positions only, so amplitudes start at zero.
    for (const auto& p : peaks) EXPECT_EQ(p.value, std::complex<double>(0, 0));

    ASSERT_NE(input.getNextSlice(0), nullptr);
    // A record with no peaks still counts as found: the call returns true and empties the list.
    // Without a file, the return value is false and the list stays.
    EXPECT_TRUE(input.getInitPeaks(peaks, count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(peaks.empty());
}

// The caller can keep its own starting peaks when the call returns false, because neither the list
// nor the count is touched.
TEST_F(IoTest, WithoutInitialPeaksFileNothingChanges) {
    Bytes file = header(1, 2, 3, 1, 1);
    appendRecord(file, {3, 4}, {{1.0, 2.0}});
    writeFile(dataName(), file);
    FileInput input(0, 1, prefix().c_str());
    PeakList peaks = {{9, 9, {1, 1}}};
    unsigned count = 1;
    ASSERT_NE(input.getNextSlice(0), nullptr);
    EXPECT_FALSE(input.getInitPeaks(peaks, count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(peaks.size(), 1u);
}

// Slices and index tuples longer than one read chunk arrive whole, record
// after record.
TEST_F(IoTest, LargeSlicesArriveWhole) {
    // One slice takes 75000 x 16 = 1,200,000 bytes. Two of them show that reading resumes at the
    // exact start of the second record.
    const uint32_t n_v = 300, n_h = 250;  // 75000 cells
    const std::vector<std::vector<int32_t>> indices = {{1, 2, 3}, {-4, 5, 6}};
    const Cells slices[] = {awkwardCells(n_v * n_h, 0.5), awkwardCells(n_v * n_h, 3.25)};
    Bytes file = header(2, 3, 3, n_v, n_h);
    for (int s = 0; s < 2; ++s) appendRecord(file, indices[s], slices[s]);
    writeFile(dataName(), file);
    FileInput input(0, 1, prefix().c_str());
    for (int s = 0; s < 2; ++s) {
        SCOPED_TRACE(s);
        testing::internal::CaptureStderr();
        const std::complex<double>* slice = input.getNextSlice(0);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(slice, nullptr);
        EXPECT_EQ(std::memcmp(slice, slices[s].data(), n_v * n_h * sizeof(slice[0])), 0);
        // Three indices are declared, so the tuple has three valid entries here, more than the
        // minimum of two.
        const int* got = input.getCurIndices(0);
        EXPECT_EQ(std::vector<int32_t>(got, got + 3), indices[s]);
    }
}

// The initial-peaks file's name is five characters longer than the data
// file's: when only the data file's fits its 255 characters, the data is
// read and the initial-peaks file counts as absent.
TEST_F(IoTest, InitialPeaksFileWhoseNameDoesNotFitIsAbsent) {
    // The prefix has 246 characters. Adding "_0000.dat" gives 255, which just fits, while
    // "_init_0000.dat" gives 260.
    const std::string long_prefix = dir_ + "/" + std::string(246 - dir_.size() - 1, 'p');
    ASSERT_EQ(long_prefix.size(), 246u);
    Bytes file = header(1, 2, 3, 1, 1);
    appendRecord(file, {3, 4}, {{1.0, 2.0}});
    writeFile(long_prefix + "_0000.dat", file);
    // This file does exist on disk, so the false result below comes from the name limit and not
    // from a missing file. Its indices match the slice and would otherwise be accepted.
    writeFile(long_prefix + "_init_0000.dat", Bytes().i32(3).i32(4).u32(0));
    testing::internal::CaptureStderr();
    FileInput input(0, 1, long_prefix.c_str());
    ASSERT_NE(input.getNextSlice(0), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(input.init_file);
    PeakList peaks = {{9, 9, {1, 1}}};
    unsigned count = 1;
    EXPECT_FALSE(input.getInitPeaks(peaks, count));
    EXPECT_EQ(count, 1u);
}

// A data file that is a pipe: its header cannot be checked against a file
// size, so the source takes memory only as the data arrives.
class PipeInputTest : public IoTest {
protected:
    // The base set-up comes first because the pipe is created inside its directory.
    void SetUp() override {
        IoTest::SetUp();
        ASSERT_EQ(mkfifo(dataName().c_str(), 0600), 0);
    }
    // Writes the bytes into the pipe once the reader has opened it, then closes it.
    std::thread startWriter(const Bytes& bytes) const {
        // Opening a pipe for writing waits for a reader, so it needs its own thread. The name and
        // bytes are captured by value because the thread runs on after this function returns. The
        // caller has to join the thread before the object goes away.
        return std::thread([name = dataName(), bytes] {
            std::ofstream out(name, std::ios::binary);
            out.write(bytes.data.data(), static_cast<std::streamsize>(bytes.data.size()));
        });
    }
};

using PipeInputDeathTest = PipeInputTest;

// The writer starts before the source is constructed, since the constructor reads the header and
// would otherwise wait for data forever. The join comes after the source has taken what it needs.
TEST_F(PipeInputTest, WholeSlicesAreRead) {
    Bytes file = header(1, 2, 3, 2, 3);
    const Cells cells = awkwardCells(6, 1.5);
    appendRecord(file, {7, 8}, cells);
    std::thread writer = startWriter(file);
    testing::internal::CaptureStderr();
    {
        FileInput input(0, 1, prefix().c_str());
        const std::complex<double>* slice = input.getNextSlice(0);
        ASSERT_NE(slice, nullptr);
        EXPECT_EQ(std::memcmp(slice, cells.data(), 6 * sizeof(slice[0])), 0);
        EXPECT_EQ(input.getNextSlice(0), nullptr);
    }
    testing::internal::GetCapturedStderr();
    writer.join();
}

// A header announcing 40,000 x 40,000 cells (25.6 GB a record) followed by a
// few values: the short stream gets the short-file diagnostic. With memory
// capped at 2 GiB, sizing the slice from the header would end with the
// out-of-memory diagnostic instead.
TEST_F(PipeInputDeathTest, ShortStreamAfterAHugeHeaderIsAShortFile) {
    Bytes file = header(1, 2, 3, 40000, 40000);
    // Only 24 bytes follow the header: the two indices and two real parts out of 1.6 billion.
    file.i32(1).i32(2).f64(0.5).f64(0.25);
    // The thread is started inside the statement because a forked child keeps only the thread that
    // forked. The memory cap likewise binds the child alone. Reaching exit(0) would mean that the
    // short stream was accepted, and the expected status 255 would not match.
    EXPECT_EXIT(
        {
            capMemory(size_t{2} << 30);
            std::thread writer = startWriter(file);
            FileInput input(0, 1, prefix().c_str());
            input.getNextSlice(0);
            writer.join();
            std::exit(0);
        },
        ::testing::ExitedWithCode(255),
        lineRegex(10, "IO error: reading the data: " + dataName() + " ends at slice 0 of 1"));
}

// A stream that ends before its announced records is found by the read
// that misses its bytes: the slices before it are delivered.
TEST_F(PipeInputDeathTest, StreamThatEndsEarlyNamesTheSliceItLacks) {
    Bytes file = header(3, 2, 3, 1, 2);
    appendRecord(file, {3, 4}, {{1, 2}, {3, 4}});
    appendRecord(file, {3, 5}, {{1, 2}, {3, 4}});
    // Status 1 marks the failure of a slice that should have arrived. The writer is joined before
    // the third request, so that request meets a closed stream. Slices are numbered from 0 in the
    // message: the third is slice 2 of 3.
    EXPECT_EXIT(
        {
            std::thread writer = startWriter(file);
            FileInput input(0, 1, prefix().c_str());
            for (int s = 0; s < 2; ++s)
                if (input.getNextSlice(0) == nullptr) std::exit(1);
            writer.join();
            input.getNextSlice(0);
            std::exit(0);
        },
        ::testing::ExitedWithCode(255),
        lineRegex(10, "IO error: reading the data: " + dataName() + " ends at slice 2 of 3"));
}

// Each malformed input ends the run with its diagnostic line, status 255.
TEST_F(IoDeathTest, MalformedInputsAreRefused) {
    // The reference file has 24 + 2 x 40 = 104 bytes, and the truncated cases are cut from copies
    // of it.
    Bytes good = header(2, 2, 3, 1, 2);
    appendRecord(good, {3, 4}, {{1, 2}, {3, 4}});
    appendRecord(good, {3, 5}, {{1, 2}, {3, 4}});
    // Three 4-byte fields and one position pair make 28 bytes. Cutting 1 byte damages y, and
    // cutting 9 leaves only 7 bytes of x.
    const Bytes init_first = Bytes().i32(3).i32(4).u32(1).f64(0.5).f64(0.25);
    Bytes announces_three = good;
    // Changing the first byte alone works on a little-endian host, where it turns the count 2 into
    // 3 and leaves the records as they are.
    announces_three.data[0] = 3;  // the slice count's low byte
    const std::string data = dataName();
    const std::string short_init = "IO error: reading the init file " + initName() + ": it ends at slice ";
    const std::string swapped = "may have been written big-endian";
    // A regular file that holds less than its header announces.
    const auto short_file = [&data](const std::string& held, const std::string& announced,
                                    const std::string& layout) {
        return data + " holds " + held + " bytes, less than the " + announced + " its header announces: " +
               layout +
               "; usual causes: a file cut short, float32 samples instead of doubles, a header whose "
               "index count or slice size differs from the records'";
    };
    const std::string good_layout =
        "a header of 24 bytes and 2 x 40 bytes of slices, each of 2 indices of 4 bytes and 1 x 2 samples "
        "of 16 bytes";
    Bytes float32_samples = header(1, 2, 3, 1, 2);
    // Four floats take 16 bytes where doubles take 32, so the file holds 48 bytes and its header
    // announces 64.
    float32_samples.i32(3).i32(4).put(1.0f).put(3.0f).put(2.0f).put(4.0f);

    struct Case {
        const char* what;
        Bytes data;
        Bytes init;          // no initial-peaks file when empty
        // With 0 the loop below does not run, so the refusal has to come from constructing the
        // source. Init-file faults need at least 1, since a record is compared when its slice is
        // current.
        int slices_to_read;  // each followed by getInitPeaks, as the run does
        int code;
        std::string message;
    };
    // Several cases sit right at a limit. Cutting 36 bytes leaves 68, which is the header, one
    // full record and a single index. 65536 x 32768 is 2147483648 cells, one above the limit. 101
    // initial peaks exceed 100 by one, and that file holds no positions, so the count has to be
    // refused before any are read. A dimension count that reads 5 when byte-swapped gets no
    // big-endian hint, because 5 is unsupported either way.
    const Case cases[] = {
        {"short header", header(1, 2, 3, 1, 2).cut(6), {}, 0, 10,
         "IO error: reading header of " + data},
        {"four-dimensional header without n4", header(1, 2, 4, 1, 2).cut(4), {}, 0, 10,
         "IO error: reading header of " + data},
        {"dimension count 5", header(1, 2, 5, 1, 2), {}, 0, 11, "num_data_dims = 5 is not supported"},
        {"dimension count 3 written big-endian", header(1, 2, 0x03000000u, 1, 2), {}, 0, 11,
         "num_data_dims = 50331648 is not supported: byte-swapped it reads 3, so " + data + " " + swapped},
        {"dimension count 4 written big-endian", header(1, 2, 0x04000000u, 1, 2), {}, 0, 11,
         "num_data_dims = 67108864 is not supported: byte-swapped it reads 4, so " + data + " " + swapped},
        {"dimension count 5 written big-endian", header(1, 2, 0x05000000u, 1, 2), {}, 0, 11,
         "num_data_dims = 83886080 is not supported"},
        // A regular file cut short is refused before its first slice.
        {"truncated last record", Bytes(good).cut(1), {}, 0, 14, short_file("103", "104", good_layout)},
        {"last record cut inside its indices", Bytes(good).cut(36), {}, 0, 14,
         short_file("68", "104", good_layout)},
        {"fewer records than the header announces", announces_three, {}, 0, 14,
         short_file("104", "144",
                    "a header of 24 bytes and 3 x 40 bytes of slices, each of 2 indices of 4 bytes and 1 x 2 "
                    "samples of 16 bytes")},
        {"float32 samples", float32_samples, {}, 0, 14,
         short_file("48", "64",
                    "a header of 24 bytes and 1 x 40 bytes of slices, each of 2 indices of 4 bytes and 1 x 2 "
                    "samples of 16 bytes")},
        {"init file with different indices", good, Bytes().i32(3).i32(5).u32(0), 1, 10,
         "IO error: index from init file is different: slice 0 has indices (3, 4), its record in " +
             initName() + " has (3, 5)"},
        {"init file with different indices for the second slice", good,
         Bytes(init_first).i32(-3).i32(5).u32(0), 2, 10,
         "IO error: index from init file is different: slice 1 has indices (3, 5), its record in " +
             initName() + " has (-3, 5)"},
        {"init file shorter than the indices", good, Bytes().i32(3), 1, 10, short_init + "0"},
        {"init file without count", good, Bytes().i32(3).i32(4), 1, 10, short_init + "0"},
        {"init file with short x positions", good, Bytes(init_first).cut(9), 1, 10, short_init + "0"},
        {"init file with short y positions", good, Bytes(init_first).cut(1), 1, 10, short_init + "0"},
        {"init file for a slice not there", good, init_first, 2, 10, short_init + "1"},
        {"absurd index count", header(1, 0xFFFFFFFFu, 3, 1, 2), {}, 0, 14,
         short_file("24", "17179869236",
                    "a header of 24 bytes and 1 x 17179869212 bytes of slices, each of 4294967295 indices of 4 "
                    "bytes and 1 x 2 samples of 16 bytes")},
        // Beyond 64 bits: 2^32 - 1 slices of nearly 2^34 bytes each.
        {"absurd slice and index counts", header(0xFFFFFFFFu, 0xFFFFFFFFu, 3, 1, 2), {}, 0, 14,
         short_file("24", "73786976397917421564",
                    "a header of 24 bytes and 4294967295 x 17179869212 bytes of slices, each of 4294967295 "
                    "indices of 4 bytes and 1 x 2 samples of 16 bytes")},
        {"slice size beyond 32-bit cell indices", header(1, 2, 3, 65536, 32768), {}, 0, 14,
         "slice size 65536 x 32768 in " + data + " exceeds 2147483647 cells"},
        {"slice without rows", header(1, 2, 3, 0, 2), {}, 0, 14,
         "slice size 0 x 2 in " + data + " has no cells"},
        {"slice without columns", header(3, 0, 4, 5, 0), {}, 0, 14,
         "slice size 5 x 0 in " + data + " has no cells"},
        {"slice size beyond the file", header(1, 2, 3, 1000, 1000).u32(0), {}, 0, 14,
         short_file("28", "16000032",
                    "a header of 24 bytes and 1 x 16000008 bytes of slices, each of 2 indices of 4 bytes and "
                    "1000 x 1000 samples of 16 bytes")},
        {"absurd initial-peak count", good, Bytes().i32(3).i32(4).u32(0xFFFFFFFFu), 1, 14,
         "init file: 4294967295 initial peaks for one slice, at most 100"},
        {"more initial peaks than the recovery holds", good, Bytes().i32(3).i32(4).u32(101), 1, 14,
         "init file: 101 initial peaks for one slice, at most 100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(data, c.data);
        // Removes the init file of the previous case, which would otherwise be found by a case
        // that declares none.
        std::filesystem::remove(initName());
        if (!c.init.data.empty()) writeFile(initName(), c.init);
        EXPECT_EXIT(
            {
                FileInput input(0, 1, prefix().c_str());
                PeakList peaks;
                unsigned count = 0;
                for (int s = 0; s < c.slices_to_read; ++s) {
                    // Both calls are made for each slice so that data and init records advance
                    // together; a fault planned for slice 1 needs slice 0 to pass first.
                    input.getNextSlice(0);
                    input.getInitPeaks(peaks, count);
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(255), lineRegex(c.code, c.message));
    }
}

// The checks build on each other: the data file is first absent, then a directory, then valid, so
// that each expected refusal is the first one the constructor meets.
TEST_F(IoDeathTest, DataFileNamesAndOpening) {
    // a data name of 256 characters does not fit
    const std::string long_prefix = dir_ + "/" + std::string(247 - dir_.size() - 1, 'p');
    // Adding the nine characters of "_0000.dat" makes 256, one more than fits.
    ASSERT_EQ(long_prefix.size(), 247u);
    EXPECT_EXIT(FileInput(0, 1, long_prefix.c_str()), ::testing::ExitedWithCode(255),
                lineRegex(13, "file name from prefix " + long_prefix +
                                  " and process index 0 has 256 characters, more than 255"));
    EXPECT_EXIT(FileInput(0, 1, prefix().c_str()), ::testing::ExitedWithCode(255),
                lineRegex(9, "Cannot open file " + dataName()));
    EXPECT_EXIT(FileInput(0, 1, nullptr), ::testing::ExitedWithCode(255),
                lineRegex(9, "FileInput: no input file prefix"));

    // A directory opens for reading, but reads as a file without bytes.
    std::filesystem::create_directory(dataName());
    EXPECT_EXIT(FileInput(0, 1, prefix().c_str()), ::testing::ExitedWithCode(255),
                lineRegex(9, "Cannot open file " + dataName() + ": it is a directory"));
    // Frees the name for a valid data file. With that in place, construction gets as far as the
    // init file, whose name is then taken by a directory.
    std::filesystem::remove(dataName());
    Bytes file = header(1, 2, 3, 1, 1);
    appendRecord(file, {3, 4}, {{1.0, 2.0}});
    writeFile(dataName(), file);
    std::filesystem::create_directory(initName());
    EXPECT_EXIT(FileInput(0, 1, prefix().c_str()), ::testing::ExitedWithCode(255),
                lineRegex(10, "IO error: reading the init file " + initName() + ": it is a directory"));
}

// Process index and count are checked at construction, before any file is
// opened: an existing output keeps its contents.
TEST_F(IoDeathTest, ProcessIndexCheckedBeforeAnyFileIsOpened) {
    // An index is accepted from 0 up to the count minus 1: 4 of 4 is one too high, and a count of
    // 0 leaves no acceptable index. Index -1 stands apart with its own message and code.
    const ParalCase cases[] = {
        {-1, 4, 1, "DataSource: parallel computation master is not implemented yet"},
        {-2, 4, 12, "Invalid parallel computation ID -2"},
        {4, 4, 12, "Invalid parallel computation ID 4"},
        {0, 0, 12, "Invalid parallel computation ID 0"},
    };
    for (const ParalCase& c : cases) {
        SCOPED_TRACE(c.paral_id);
        const std::string kept = numbered("r_%04d.dat", c.paral_id);
        // Four known bytes stand where the sink's result file would be. No input file exists at
        // all, so an index diagnostic from the source shows that the check came before opening.
        writeFile(kept, Bytes().u32(42));
        const std::string expected = lineRegex(c.code, c.message);
        EXPECT_EXIT(FileInput(c.paral_id, c.num_parals, prefix().c_str()),
                    ::testing::ExitedWithCode(255), expected);
        EXPECT_EXIT(FileOutput(c.paral_id, c.num_parals, path("r").c_str(), nullptr, nullptr),
                    ::testing::ExitedWithCode(255), expected);
        EXPECT_EQ(readFile(kept), Bytes().u32(42).data);
    }
}

TEST_F(IoDeathTest, RequestsForAnotherProcessAreRefused) {
    Bytes file = header(1, 2, 3, 1, 1);
    appendRecord(file, {3, 4}, {{1.0, 2.0}});
    // Serving process 2 of 3 separates two refusals: id 1 belongs to the run but not to this
    // object, while id 3 lies outside the run.
    writeFile(numbered("x_%04d.dat", 2), file);
    FileInput input(2, 3, prefix().c_str());
    FileOutput output(2, 3, nullptr, nullptr, nullptr);
    output.init(&input);
    const std::string id1 = lineRegex(12, "Invalid parallel computation ID 1");
    EXPECT_EXIT(input.getNextSlice(1), ::testing::ExitedWithCode(255), id1);
    EXPECT_EXIT(output.writeNextSlice(1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr),
                ::testing::ExitedWithCode(255), id1);
    // Reading the indices accepts another process of the run, whereas getNextSlice insists on the
    // object's own id.
    EXPECT_EQ(input.getCurIndices(1), input.indices.data());  // any id of the run
    EXPECT_EXIT(input.getCurIndices(3), ::testing::ExitedWithCode(255),
                lineRegex(12, "Invalid parallel computation ID 3"));
    // The refused request above ran in a child process, so this source has not advanced and still
    // delivers its only slice.
    EXPECT_NE(input.getNextSlice(2), nullptr);
}

// ----------------------------------------------------------------- FileOutput

class FileOutputTest : public IoTest {
protected:
    // A source of one 1 x 2 slice with indices (3, 4), served as process 1 of 2.
    void SetUp() override {
        IoTest::SetUp();
        Bytes file = header(1, 2, 3, 1, 2);
        appendRecord(file, {3, 4}, {{1, 2}, {3, 4}});
        writeFile(dataName(1), file);
        source_ = std::make_unique<FileInput>(1, 2, prefix().c_str());
        // Fetching the slice makes (3, 4) the current indices. The sink writes these into its
        // result records, so a test can write several records from this single slice.
        source_->getNextSlice(1);
    }

    std::unique_ptr<FileInput> source_;
    // The values in these members are exact in binary, so what comes back from the files can be
    // compared with plain equality.
    const Cells spectrum_ = {{0.5, -0.5}, {1.5, -1.5}};
    const PeakList peaks_ = {{1.25, 2.5, {3.0, -4.0}}, {0.125, 14.0, {-1.0, 0.5}}};
    const PeakList init_peaks_ = {{7.0, 8.0, {0.0, 0.0}}};
    const double residue_ = 0.75, time_ = 0.0125, init_residue_ = 2.5;
    const bool error_ = true;

    // Writes one record to each open output. Only the recovered peaks vary between calls; the
    // initial peaks, residues, time and error flag come from the fixture.
    void writeSlice(FileOutput& output, const PeakList& peaks) {
        output.writeNextSlice(1, spectrum_.data(), &peaks, &residue_, &time_, &error_,
                              &init_peaks_, &init_residue_);
    }
};

using FileOutputDeathTest = FileOutputTest;

TEST_F(FileOutputTest, RecordLayouts) {
    testing::internal::CaptureStderr();
    {
        FileOutput output(1, 2, path("r").c_str(), path("d").c_str(), path("i").c_str());
        output.init(source_.get());
        writeSlice(output, peaks_);
        // The empty list gives the shortest debug record, 21 bytes with a count of 0, and shows
        // that the record after a longer one starts in the right place.
        writeSlice(output, PeakList());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Writing file " + path("r_0001.dat") + "\nWriting file " + path("d_0001.debug") +
                  "\nWriting file " + path("i_0001.debug") + "\n");

    // The source announces one slice; the header counts the two records.
    Bytes result = header(2, 2, 3, 1, 2);
    for (int s = 0; s < 2; ++s) appendRecord(result, {3, 4}, spectrum_);
    EXPECT_EQ(readFile(path("r_0001.dat")), result.data);

    Reader debug(path("d_0001.debug"));
    // Two peaks give 21 + 64 = 85 bytes and the empty record 21, together 106. Checking the size
    // first keeps a wrong layout from being decoded as plausible values.
    ASSERT_EQ(debug.remaining(), (21 + 32 * 2) + 21u);
    const PeakRecord first = readPeakRecord(debug);
    ASSERT_EQ(first.peaks.size(), 2u);
    auto p = first.peaks.begin();
    for (const auto& expected : peaks_) {
        EXPECT_EQ(p->x, expected.x);
        EXPECT_EQ(p->y, expected.y);
        EXPECT_EQ(p->value, expected.value);
        ++p;
    }
    EXPECT_EQ(first.residue, residue_);
    EXPECT_EQ(first.time, time_);
    EXPECT_EQ(first.error, 1);
    const PeakRecord empty = readPeakRecord(debug);
    EXPECT_TRUE(empty.peaks.empty());
    EXPECT_EQ(empty.residue, residue_);

    Reader init(path("i_0001.debug"));
    ASSERT_EQ(init.remaining(), 2 * (21 + 32u));
    for (int s = 0; s < 2; ++s) {
        const PeakRecord record = readPeakRecord(init);
        ASSERT_EQ(record.peaks.size(), 1u);
        EXPECT_EQ(record.peaks.front().x, 7.0);
        EXPECT_EQ(record.peaks.front().y, 8.0);
        EXPECT_EQ(record.residue, init_residue_);
        // Init records share the debug layout but carry only peaks and a residue. Time and error
        // stay 0 although writeSlice passes 0.0125 and true.
        EXPECT_EQ(record.time, 0.0);
        EXPECT_EQ(record.error, 0);
    }
}

// Real peaks and residues are passed, yet the directory ends up with nothing but the source's data
// file. A null prefix thus disables an output without any change at the call.
TEST_F(FileOutputTest, MissingPrefixesWriteNothing) {
    {
        FileOutput output(1, 2, nullptr, nullptr, nullptr);
        output.init(source_.get());
        writeSlice(output, peaks_);
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        files.push_back(entry.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{"x_0001.dat"});
}

// Every failed write is reported with its file, the remaining writes still
// happen, and closing names the files whose records are incomplete.
TEST_F(FileOutputTest, EveryFailedWriteIsReported) {
    ErrCapture capture;
    std::vector<std::string> incomplete;
    {
        FileOutput output(1, 2, path("r").c_str(), path("d").c_str(), path("i").c_str());
        for (FileHandle* file : {&output.result_file, &output.debug_file, &output.init_file}) {
            // Each handle is replaced after the constructor has opened the real file. Writes to
            // /dev/full fail for lack of space, while the sink still reports the names it built
            // itself.
            file->reset(std::fopen("/dev/full", "wb"));
            ASSERT_TRUE(*file);
            // Without buffering a write fails in the call that makes it, so the diagnostics can be
            // counted one by one. With buffering the failures would surface only at a flush.
            std::setvbuf(file->get(), nullptr, _IONBF, 0);
        }
        output.init(source_.get());
        writeSlice(output, peaks_);
        output.closeOutputs(incomplete);
    }
    std::string expected;
    const auto lines = [&expected](int count, const std::string& message) {
        for (int i = 0; i < count; ++i) expected += errLine(10, message);
    };
    const std::string result = path("r_0001.dat"), debug = path("d_0001.debug"), init = path("i_0001.debug");
    // One line for each of the six header fields of a three-dimensional file.
    lines(6, "IO error: writing header: " + result);
    // One write for the indices, then one for each of the two real and two imaginary parts. The
    // slice count in the header is rewritten after them, which gives the next line.
    lines(1 + 2 + 2, "IO error: writing the data: " + result);                 // indices, parts
    lines(1, "IO error: writing header: " + result);                           // its slice count
    // Each peak takes three writes (x, y, value), and residue, time and error take three more. Two
    // peaks give 1 + 6 + 3 = 10 lines, and the single initial peak below gives 7.
    lines(1 + 3 * 2 + 3, "IO error: writing the debug infomation: " + debug);  // count, peaks, tail
    lines(1 + 3 * 1 + 3, "IO error: writing the init infomation: " + init);
    EXPECT_EQ(capture.text(), expected);
    EXPECT_EQ(incomplete, (std::vector<std::string>{result, debug, init}));
}

// Buffered data that cannot be written out shows up when the file is
// flushed: the result header after init, every file after each slice, and
// what is still buffered when the file closes.
TEST_F(FileOutputTest, FailedFlushAndCloseAreReported) {
    ErrCapture capture;
    const std::string result = errLine(10, "IO error: writing the data: " + path("r_0001.dat"));
    const std::string debug = errLine(10, "IO error: writing the debug infomation: " + path("d_0001.debug"));
    std::vector<std::string> incomplete;
    {
        FileOutput output(1, 2, path("r").c_str(), path("d").c_str(), path("i").c_str());
        // These handles keep their default buffering, so small writes seem to succeed and fail
        // only when flushed. The init file stays a real one, to show that failures are tracked for
        // each file.
        for (FileHandle* file : {&output.result_file, &output.debug_file}) file->reset(std::fopen("/dev/full", "wb"));
        output.init(source_.get());
        // The debug file has no header, so at this point it has nothing to flush and adds no line.
        EXPECT_EQ(capture.text(), result);
        writeSlice(output, peaks_);
        EXPECT_EQ(capture.text(), result + result + debug);
        // Leaves a byte in the buffer after the last flush, so that closing has something to write
        // and fails once more.
        std::fputc('x', output.debug_file.get());
        output.closeOutputs(incomplete);
    }
    // Closing adds one debug line and none for the result file, which is nevertheless listed as
    // incomplete because of its earlier failures.
    EXPECT_EQ(capture.text(), result + result + debug + debug);
    // The init file took its record: it is complete.
    EXPECT_EQ(incomplete, (std::vector<std::string>{path("r_0001.dat"), path("d_0001.debug")}));
    EXPECT_EQ(readFile(path("i_0001.debug")).size(), 21 + 32u);
}

// A result file that is a pipe takes every record, but not the seek that
// rewrites its header's count: each record says so, and the file counts
// as incomplete.
TEST_F(FileOutputTest, ResultPipeCannotCountItsRecords) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ErrCapture capture;
    std::vector<std::string> incomplete;
    {
        FileOutput output(1, 2, path("r").c_str(), nullptr, nullptr);
        // The sink's handle now owns the write end and closes it; the test closes only the read
        // end.
        output.result_file.reset(fdopen(ends[1], "wb"));
        output.init(source_.get());
        writeSlice(output, peaks_);
        output.closeOutputs(incomplete);
    }
    EXPECT_EQ(capture.text(), errLine(10, "IO error: writing header: a pipe cannot take the rewritten slice count: " +
                                              path("r_0001.dat")));
    EXPECT_EQ(incomplete, std::vector<std::string>{path("r_0001.dat")});
    // The header goes out with a count of 0 and is corrected after each record. A pipe keeps the 0
    // already sent, so this is what the reader receives.
    Bytes sent = header(0, 2, 3, 1, 2);
    appendRecord(sent, {3, 4}, spectrum_);
    // The spare byte lets a message longer than expected show up in the returned length. The 64
    // bytes fit in the pipe's buffer, so they can be read after the sink has finished, in one
    // call.
    std::vector<char> received(sent.data.size() + 1);
    EXPECT_EQ(read(ends[0], received.data(), received.size()), static_cast<ssize_t>(sent.data.size()));
    received.pop_back();
    EXPECT_EQ(received, sent.data);
    close(ends[0]);
}

// A name that does not fit is refused before any output is opened, so an
// earlier output is not truncated.
TEST_F(FileOutputDeathTest, TooLongNameRefusedBeforeAnyFileIsTruncated) {
    writeFile(path("r_0001.dat"), Bytes().u32(42));
    // The 250 characters plus "_0001.debug" make 261. Only the init name is too long, yet the
    // result file must stay untouched, so the names have to be checked before the first file is
    // opened.
    const std::string long_prefix = dir_ + "/" + std::string(250 - dir_.size() - 1, 'd');
    EXPECT_EXIT(FileOutput(1, 2, path("r").c_str(), nullptr, long_prefix.c_str()),
                ::testing::ExitedWithCode(255),
                lineRegex(13, "file name from prefix " + long_prefix +
                                  " and process index 1 has 261 characters, more than 255"));
    EXPECT_EQ(readFile(path("r_0001.dat")), Bytes().u32(42).data);
    // The directory "none" does not exist, so here the name fits and the opening itself fails.
    EXPECT_EXIT(FileOutput(1, 2, path("none/r").c_str(), nullptr, nullptr),
                ::testing::ExitedWithCode(255),
                lineRegex(9, "Cannot open file " + path("none/r_0001.dat")));
}

// Opening keeps what the files hold, so that an output that cannot be
// opened (a directory in its place) costs the others nothing; init empties
// them before the header, so no byte of an earlier, longer file is left.
TEST_F(FileOutputDeathTest, FilesAreEmptiedOnlyByInit) {
    // At 4 + 4 x 8 = 36 bytes this is longer than the 24-byte header, so a header written over it
    // without emptying the file would leave 12 old bytes behind.
    const Bytes earlier = Bytes().u32(42).f64(1.5).f64(2.5).f64(3.5).f64(4.5);
    for (const char* name : {"r_0001.dat", "d_0001.debug"}) writeFile(path(name), earlier);
    std::filesystem::create_directory(path("i_0001.debug"));
    EXPECT_EXIT(FileOutput(1, 2, path("r").c_str(), path("d").c_str(), path("i").c_str()),
                ::testing::ExitedWithCode(255), lineRegex(9, "Cannot open file " + path("i_0001.debug")));
    for (const char* name : {"r_0001.dat", "d_0001.debug"}) EXPECT_EQ(readFile(path(name)), earlier.data) << name;

    testing::internal::CaptureStderr();
    {
        FileOutput output(1, 2, path("r").c_str(), path("d").c_str(), nullptr);
        // In this process construction has succeeded for both files, and the old contents are
        // still there until the next line.
        EXPECT_EQ(readFile(path("r_0001.dat")), earlier.data);
        output.init(source_.get());
    }
    testing::internal::GetCapturedStderr();
    // With no slice written, the result is a bare header with a count of 0, and the debug file,
    // which has no header, is empty.
    EXPECT_EQ(readFile(path("r_0001.dat")), header(0, 2, 3, 1, 2).data);
    EXPECT_TRUE(readFile(path("d_0001.debug")).empty());
}

// ---------------------------------------------------------------- RandomInput

TEST(RandGaussian, MomentsFollowMeanAndDeviation) {
    // The fixed seed makes rand() repeat its sequence, so the sampled moments do not vary between
    // runs on one C library.
    srand(11);
    const int count = 40000;
    double sum = 0, sum2 = 0;
    for (int i = 0; i < count; ++i) {
        const double g = Utils::randGaussian(3.0, 2.0);
        sum += g;
        sum2 += g * g;
    }
    const double mean = sum / count;
    // The mean of 40000 draws with deviation 2 has a standard error of 2 / 200 = 0.01, so the
    // tolerance is five of them. That of the sampled deviation is about 0.007, seven times smaller
    // than its tolerance.
    EXPECT_NEAR(mean, 3.0, 0.05);
    EXPECT_NEAR(std::sqrt(sum2 / count - mean * mean), 2.0, 0.05);
}

// D(d, N): the DFT / N of a unit exponential d bins away from the bin.
std::complex<double> dirichlet(double d, unsigned N) {
    // The formula below is 0 / 0 at this point, and its limit is 1. Other distances lie strictly
    // between -N and N in these tests, so the denominator does not vanish.
    if (d == 0) return 1.0;
    // This is the closed form of the geometric sum of exp(-2 pi i d j / N) over j = 0 to N - 1,
    // divided by N. For a whole non-zero distance the sine makes it vanish up to rounding: an
    // on-bin peak does not leak into other bins.
    return std::sin(PI * d) / (N * std::sin(PI * d / N)) *
           std::exp(std::complex<double>(0, -PI * (N - 1) * d / N));
}

class RandomInputTest : public IoTest {
protected:
    // Sets the shared grid globals and sizes the two sinc tables to match. They keep their values
    // from one test to the next, so tests that draw random slices set them first, with the same
    // dimensions they give to RandomInput.
    void setGrid(unsigned n_v, unsigned n_h) {
        Kelvorant::n_v = n_v;
        Kelvorant::n_h = n_h;
        Kelvorant::n = n_v * n_h;
        Utils::verticalSinc.assign(n_v, 0.0);
        Utils::horizontalSinc.assign(n_h, 0.0);
    }

    // Draws n3 slices (copies kept), then closes the outputs and reads back
    // the full-spectrum records and the ground truth.
    void generate(unsigned n_v, unsigned n_h, unsigned n3, unsigned k, double snr,
                  double min_distance) {
        setGrid(n_v, n_h);
        {
            RandomInput input(n_v, n_h, n3, k, snr, min_distance, path("full").c_str(),
                              path("truth").c_str());
            input.init();
            // The indices are read before the slice is stored, so the number of slices stored so
            // far equals the zero-based number of the current one. The copy is needed because the
            // pointer leads to the source's buffer.
            for (std::complex<double>* slice; (slice = input.getNextSlice(0)) != nullptr;) {
                EXPECT_EQ(input.getCurIndices(0)[0], static_cast<int>(time_slices_.size()));
                EXPECT_EQ(input.getCurIndices(0)[1], 0);
                time_slices_.emplace_back(slice, slice + n_v * n_h);
            }
        }
        // A fatal assertion leaves only this helper, which is why the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE before they index the vectors.
        ASSERT_EQ(time_slices_.size(), n3);
        Reader full(path("full_0000.dat"));
        // n3 appears twice, as the slice count and as the size of the third dimension. Only one
        // index is declared, although getCurIndices provides a second entry of 0.
        const uint32_t expected_header[] = {n3, 1, 3, n_v, n_h, n3};
        for (uint32_t field : expected_header) EXPECT_EQ(full.get<uint32_t>(), field);
        Reader truth(path("truth_0000.debug"));
        // Both files hold one record per slice in the same order, so entry s of the three vectors
        // describes one slice.
        for (unsigned s = 0; s < n3; ++s) {
            EXPECT_EQ(full.get<int32_t>(), static_cast<int32_t>(s));
            spectra_.push_back(readCells(full, n_v * n_h));
            truths_.push_back(readPeakRecord(truth));
            EXPECT_EQ(truths_.back().time, 0.0);
            EXPECT_EQ(truths_.back().error, 0);
        }
        EXPECT_EQ(full.remaining(), 0u);
        EXPECT_EQ(truth.remaining(), 0u);
    }

    // The noise-free time-domain slice of a peak set.
    static Cells cleanSlice(const PeakList& peaks, unsigned n_v, unsigned n_h) {
        // Each peak adds a plane wave divided by the square root of the cell count, so a lone peak
        // of amplitude a has energy a squared. In this scaling the matching spectrum is the DFT
        // divided by the same root, which is what lets the Dirichlet products be used without a
        // further factor.
        Cells cells(n_v * n_h);
        for (const auto& p : peaks)
            for (unsigned r = 0; r < n_v; ++r)
                for (unsigned c = 0; c < n_h; ++c)
                    cells[r * n_h + c] +=
                        p.value * std::exp(std::complex<double>(0, 2 * PI * (p.x * r / n_v +
                                                                              p.y * c / n_h))) /
                        std::sqrt(double(n_v * n_h));
        return cells;
    }

    std::vector<Cells> time_slices_;
    std::vector<Cells> spectra_;
    std::vector<PeakRecord> truths_;
};

using RandomInputDeathTest = RandomInputTest;

// On a non-square grid, so that swapped axes show: the spectrum of every
// slice is the sum of its true peaks' Dirichlet spectra, and the peaks lie
// on the grid, min_distance apart, with whole amplitudes.
TEST_F(RandomInputTest, NoiseFreeSlicesMatchTheirPeaks) {
    srand(5);
    const unsigned n_v = 12, n_h = 20;
    // An infinite signal-to-noise ratio makes the factor 10^(-snr/10) zero, so the recorded
    // residue can be compared with exactly 0.
    ASSERT_NO_FATAL_FAILURE(generate(n_v, n_h, 3, 5, std::numeric_limits<double>::infinity(), 6.0));
    for (unsigned s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        const PeakList& peaks = truths_[s].peaks;
        ASSERT_EQ(peaks.size(), 5u);
        EXPECT_EQ(truths_[s].residue, 0.0);
        for (auto a = peaks.begin(); a != peaks.end(); ++a) {
            EXPECT_GE(a->x, 0.0);
            EXPECT_LT(a->x, n_v);
            EXPECT_GE(a->y, 0.0);
            EXPECT_LT(a->y, n_h);
            const double amplitude = std::abs(a->value);
            // The amplitude is the modulus of a complex value, so it is whole only up to rounding.
            // The next check excludes zero amplitudes.
            EXPECT_NEAR(amplitude, std::round(amplitude), 1e-12);
            EXPECT_GE(amplitude, 1.0 - 1e-12);
            // Stopping the inner loop at a visits each pair of peaks once and never compares a
            // peak with itself.
            for (auto b = peaks.begin(); b != a; ++b) EXPECT_GE(peakDistance(*a, *b), 6.0);
        }
        const Cells clean = cleanSlice(peaks, n_v, n_h);
        for (unsigned v = 0; v < n_v; ++v)
            for (unsigned h = 0; h < n_h; ++h) {
                // The peaks read back from the ground-truth file predict the spectrum in closed
                // form, without running an FFT. A wrong peak record, a wrong transform or swapped
                // axes would all break the match; the time-domain check below needs no transform
                // and helps to tell these apart.
                std::complex<double> expected = 0;
                for (const auto& p : peaks)
                    expected += p.value * dirichlet(v - p.x, n_v) * dirichlet(h - p.y, n_h);
                EXPECT_LT(std::abs(spectra_[s][v * n_h + h] - expected), 1e-9) << v << "," << h;
                EXPECT_LT(std::abs(time_slices_[s][v * n_h + h] - clean[v * n_h + h]), 1e-12);
            }
    }
}

// The noise is complex Gaussian with sigma / 2 per component, sigma^2 =
// 10^(-snr/10) E / n: its energy averages 10^(-snr/10) E / 2; the ground
// truth records its norm.
TEST_F(RandomInputTest, NoiseEnergyMatchesSnr) {
    srand(9);
    const unsigned n_v = 16, n_h = 24, slices = 5;
    const double snr = 10.0;
    // A minimum distance of 0 keeps peak placement from limiting the draw; only the noise is of
    // interest here.
    ASSERT_NO_FATAL_FAILURE(generate(n_v, n_h, slices, 3, snr, 0.0));
    double ratio_sum = 0;
    for (unsigned s = 0; s < slices; ++s) {
        // Rebuilding the clean slice from the recorded peaks and subtracting it leaves the noise
        // alone. Its energy is compared with the recorded residue through a square root, because
        // the residue is a norm.
        const Cells clean = cleanSlice(truths_[s].peaks, n_v, n_h);
        double energy = 0, noise_energy = 0;
        for (size_t j = 0; j < clean.size(); ++j) {
            energy += std::norm(clean[j]);
            noise_energy += std::norm(time_slices_[s][j] - clean[j]);
        }
        EXPECT_NEAR(std::sqrt(noise_energy), truths_[s].residue, 1e-9);
        // At 10 dB the expected noise energy is 0.1 x E / 2 = E / 20. Dividing by it gives ratios
        // near 1 whatever the slice's own energy.
        ratio_sum += noise_energy / (std::pow(10.0, -snr / 10) * energy / 2);
    }
    // Five slices of 384 cells provide 3840 real noise components, so the average ratio scatters
    // by about sqrt(2 / 3840) = 0.023, well inside the tolerance.
    EXPECT_NEAR(ratio_sum / slices, 1.0, 0.1);
}

// The noise is scaled by the signal's energy, so without peaks it vanishes too, even at a finite
// ratio of 10 dB. Exact comparison with zero is therefore possible.
TEST_F(RandomInputTest, NoPeaksGiveZeroSlices) {
    srand(3);
    ASSERT_NO_FATAL_FAILURE(generate(4, 6, 2, 0, 10.0, 1.0));
    for (unsigned s = 0; s < 2; ++s) {
        for (const auto& c : spectra_[s]) EXPECT_EQ(c, std::complex<double>(0, 0));
        for (const auto& c : time_slices_[s]) EXPECT_EQ(c, std::complex<double>(0, 0));
        EXPECT_TRUE(truths_[s].peaks.empty());
        EXPECT_EQ(truths_[s].residue, 0.0);
    }
}

TEST_F(RandomInputDeathTest, UnplaceablePeaksAreReported) {
    setGrid(12, 20);  // no two peaks are more than 6 + 10 apart
    srand(1);
    // A minimum distance of 17 exceeds the greatest possible 16, so a second peak can never be
    // placed. Construction accepts this, and the refusal comes when a slice is drawn.
    RandomInput input(12, 20, 1, 3, 10.0, 17.0, nullptr, nullptr);
    EXPECT_EXIT(input.getNextSlice(0), ::testing::ExitedWithCode(255),
                lineRegex(13, "RandomInput: cannot place 3 peaks at least 17.000000 apart on a "
                              "12 x 20 grid"));
}

TEST_F(RandomInputDeathTest, SliceBeyondMemoryNamesWhatWasAllocated) {
    if (UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "the sanitizer's allocator reports it instead";
    // The slice would take 40000 x 40000 x 16 bytes, 25.6 GB, against a cap of 1 GiB. The cap has
    // to be set inside the statement so that it binds only the child. The comma joins both steps
    // into one expression, and the outer parentheses keep it a single macro argument.
    EXPECT_EXIT((capMemory(size_t{1} << 30),
                 RandomInput(40000, 40000, 1, 1, 10.0, 0.0, nullptr, nullptr)),
                ::testing::ExitedWithCode(255),
                lineRegex(0, "out of memory while allocating the random source's slice of 40000 x "
                             "40000 cells"));
}

TEST_F(RandomInputDeathTest, ServesProcessZeroOnly) {
    setGrid(4, 6);
    RandomInput input(4, 6, 1, 1, 10.0, 0.0, nullptr, nullptr);
    const std::string id1 = lineRegex(12, "Invalid parallel computation ID 1");
    EXPECT_EXIT(input.getNextSlice(1), ::testing::ExitedWithCode(255), id1);
    EXPECT_EXIT(input.getCurIndices(1), ::testing::ExitedWithCode(255), id1);

    // Runs in the test process itself, so a wrong refusal would end the whole program. Process 0
    // is acceptable even when the run counts three processes.
    RandomInput::checkRunParalId(0, 3);
    // Process 1 of 2 is valid for a file source, but is refused here because the random source
    // serves process 0 alone. The other two cases get the same messages and codes as the file
    // classes.
    const ParalCase cases[] = {
        {1, 2, 12, "Invalid parallel computation ID 1"},
        {-1, 2, 1, "DataSource: parallel computation master is not implemented yet"},
        {0, 0, 12, "Invalid parallel computation ID 0"},
    };
    for (const ParalCase& c : cases)
        EXPECT_EXIT(RandomInput::checkRunParalId(c.paral_id, c.num_parals),
                    ::testing::ExitedWithCode(255), lineRegex(c.code, c.message));
}

}  // namespace
