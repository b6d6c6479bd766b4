// The program as a black box: the built executable runs as a process on
// files written here, and its exit status, standard error and output files
// are read back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/err_capture.h"
#include "support/program_files.h"
#include "support/recovery_fixture.h"

namespace {

using namespace ProgramFiles;

Finished runProgram(const fs::path& dir, const std::vector<std::string>& args) {
    return ProgramFiles::runProgram(KELVORANT_EXE, dir, args);
}

// A bank of four filters of co-prime bucket grids on 15 x 15 slices.
const std::string FOUR_FILTERS =
    "num_filters = 4;\n"
    "ws = [5, 5, 3, 3, 5, 3, 3, 5]; shifts = [2, 2, 2, 2, 2, 2, 2, 2];\n"
    "init_shifts = [0, 0, 1, 2, 2, 1, 0, 3]; freq_offsets = [0, 0, 1, 3, 2, 0, 0, 4];\n"
    "perm_matrices = [1, 0, 0, 1, 2, 1, 1, 1, 1, 2, 0, 1, 1, 0, 3, 1];\n";

// 15 x 15 slices of a bank, FOUR_FILTERS unless given, read from a data
// file; extra settings go to the top level or their groups.
std::string parameterFile(const std::string& top, const std::string& init = "", const std::string& control = "",
                          const std::string& lightfield = "impose_dim_gap = false;",
                          const std::string& input = "file_input", const std::string& bank = FOUR_FILTERS) {
    std::ostringstream text;
    text << "n_v = 15; n_h = 15; " << bank << top << "\n"
         << "init_params = { " << init << " };\n"
         << "control_params = { input_method = \"" << input << "\"; " << control << " };\n"
         << "lightfield_params = { " << lightfield << " };\n";
    return text.str();
}

class ProgramTest : public testing::Test {
protected:
    ProgramTest() : temp_("main_test"), dir_(temp_.path()) {}

    void writeConfig(const std::string& text) { std::ofstream(dir_ / "run.cfg") << text; }
    Finished run(const std::vector<std::string>& args = {"run.cfg"}) { return runProgram(dir_, args); }
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename());
        return names;
    }

    TempDir temp_;
    fs::path dir_;
};

const std::vector<Peak> TWO_PEAKS = {{3.3, 2.6, {1.0, 0.5}}, {9.7, 11.2, {-0.8, 1.2}}};

std::vector<Slice> numberedSlices(int count) {
    std::vector<Slice> slices;
    for (int s = 0; s < count; ++s) slices.push_back({{s, 100 + s}, samplesOf(TWO_PEAKS)});
    return slices;
}

// ---------------------------------------------------------------------------
// Command line

// Without a parameter file the bank has no filter, and the run is refused
// before any file is opened; with a bank the default data file is read.
TEST_F(ProgramTest, NoArgumentEchoesNothingAndRefusesTheEmptyBank) {
    const Finished r = run({});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, errLine(13, "SFFT: num_filters = 0: a bank without filters measures nothing"));
    EXPECT_TRUE(files().empty());

    writeConfig(parameterFile("max_iter = 0;"));
    const Finished with_bank = run();
    EXPECT_EQ(with_bank.status, 255);
    EXPECT_EQ(with_bank.err, "param_file_name = run.cfg\n" + errLine(9, "Cannot open file x_0000.dat"));
}

TEST_F(ProgramTest, GivenArgumentsAreEchoedFromTheLastBack) {
    writeConfig(parameterFile("max_iter = 0;"));
    writeDataFile(dir_ / "x_0000.dat", numberedSlices(1));
    const Finished two = run({"run.cfg", "0"});
    EXPECT_EQ(two.status, 0);
    EXPECT_EQ(two.err.rfind("paral_id = 0\nparam_file_name = run.cfg\nReading file x_0000.dat\n", 0), 0u) << two.err;

    fs::create_directory(dir_ / "out");
    writeConfig(parameterFile("max_iter = 0;", "", "input_file_prefix = \"../x\";"));
    const Finished five = run({"run.cfg", "0", "1", "out", "ignored"});
    EXPECT_EQ(five.status, 0) << five.err;
    EXPECT_EQ(five.err.rfind("io_prefix = out\nnum_parals = 1\nparal_id = 0\nparam_file_name = run.cfg\n", 0), 0u)
        << five.err;
    EXPECT_TRUE(fs::exists(dir_ / "out" / "y_sfft_0000.dat"));
}

// Refused before any output file is opened.
TEST_F(ProgramTest, BadArgumentsAreRefused) {
    writeConfig(parameterFile("max_iter = 0;"));
    writeDataFile(dir_ / "x_0000.dat", numberedSlices(1));
    const std::string long_text(256, 'a');
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"run.cfg", "abc"}, "main: paral_id = \"abc\" is not a base-10 integer from -2147483648 to 2147483647"},
        {{"run.cfg", "1x"}, "main: paral_id = \"1x\" is not a base-10 integer from -2147483648 to 2147483647"},
        {{"run.cfg", "0", "0"}, "main: num_parals = \"0\" is not a base-10 integer from 1 to 4294967295"},
        {{"run.cfg", "0", "-2"}, "main: num_parals = \"-2\" is not a base-10 integer from 1 to 4294967295"},
        {{"run.cfg", "0", ""}, "main: num_parals = \"\" is not a base-10 integer from 1 to 4294967295"},
        {{long_text}, "main: param_file_name holds 256 characters, more than 255"},
        {{"run.cfg", "0", "1", long_text}, "main: io_prefix holds 256 characters, more than 255"},
    };
    const std::set<std::string> inputs = files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Finished r = run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(errLine(13, c.message)), std::string::npos) << r.err;
        EXPECT_EQ(files(), inputs);
    }
}

// A named parameter file that cannot be used ends the run before any output
// file is opened, though a data file for the defaults is there.
TEST_F(ProgramTest, ParameterFileThatCannotBeUsedEndsTheRun) {
    writeDataFile(dir_ / "x_0000.dat", numberedSlices(1));
    std::ofstream(dir_ / "bad.cfg") << "n_v = 15;\nnum_filters = ;\n";
    struct Case {
        const char* file;
        std::string line;
    };
    const Case cases[] = {
        {"missing.cfg", errLine(10, "I/O error while reading parameter file missing.cfg")},
        {"bad.cfg", errLine(14, "Parse error at bad.cfg: 2 - syntax error")},
    };
    const std::set<std::string> inputs = files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Finished r = run({c.file});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "param_file_name = " + std::string(c.file) + "\n" + c.line);
        EXPECT_EQ(files(), inputs);
    }
}

// Settings that no key reads are reported, and the run goes on without them.
TEST_F(ProgramTest, UnknownSettingsAreReportedAndTheRunGoesOn) {
    writeDataFile(dir_ / "x_0000.dat", numberedSlices(1));
    writeConfig(parameterFile("max_iter = 0;", "", "snrr = 30.0;"));
    const Finished r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("param_file_name = run.cfg\n" +
                         errLine(13, "Unknown setting ignored: name = control_params.snrr, line = 7.") +
                         "Reading file x_0000.dat\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(readResults(dir_ / "y_sfft_0000.dat").count, 1u);
}

// A bank without filters is refused for either source, before the source's
// own outputs or the sink's are opened.
TEST_F(ProgramTest, BankWithoutFiltersIsRefused) {
    writeDataFile(dir_ / "x_0000.dat", numberedSlices(1));
    for (const char* input : {"file_input", "random_generate"}) {
        SCOPED_TRACE(input);
        writeConfig(std::string("num_filters = 0;\ncontrol_params = { input_method = \"") + input +
                    "\"; n3 = 1; };\nlightfield_params = { impose_dim_gap = false; };\n");
        const std::set<std::string> inputs = files();
        const Finished r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "param_file_name = run.cfg\n" +
                             errLine(13, "SFFT: num_filters = 0: a bank without filters measures nothing"));
        EXPECT_EQ(files(), inputs);
    }
}

// The mask reduces slice indices modulo n_x and n_y.
TEST_F(ProgramTest, MaskWithoutLightFieldSizeIsRefused) {
    writeDataFile(dir_ / "x_0000.dat", numberedSlices(1));
    writeConfig(parameterFile("max_iter = 0;", "", "", "impose_dim_gap = true; n_x = 0;"));
    const std::set<std::string> inputs = files();
    const Finished r = run();
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(errLine(13, "SFFT: n_x = 0 and n_y = 640 must not be 0 when impose_dim_gap is set")),
              std::string::npos)
        << r.err;
    EXPECT_EQ(files(), inputs);
}

// ---------------------------------------------------------------------------
// The slice loop and the output files

// Runs the data file's slices and checks the three output files: the
// result header counts the records, every record has its size.
struct Outputs {
    ResultFile results;
    std::vector<PeakRecord> debug;
    std::vector<PeakRecord> init;
};

Outputs readOutputs(const fs::path& dir) {
    Outputs o;
    o.results = readResults(dir / "y_sfft_0000.dat");
    o.debug = readPeakRecords(dir / "result_0000.debug");
    o.init = readPeakRecords(dir / "init_0000.debug");
    EXPECT_EQ(o.debug.size(), o.results.count);
    EXPECT_EQ(o.init.size(), o.results.count);
    return o;
}

TEST_F(ProgramTest, ThreeSlicesAreAllProcessed) {
    writeConfig(parameterFile("max_iter = 1;"));
    writeDataFile(dir_ / "x_0000.dat", numberedSlices(3));
    const Finished r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    const Outputs o = readOutputs(dir_);
    EXPECT_EQ(o.results.count, 3u);
    EXPECT_EQ(fs::file_size(dir_ / "y_sfft_0000.dat"), 24 + 3 * (8 + 16 * CELLS));
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(o.results.indices[s], (std::vector<int32_t>{s, 100 + s}));
        EXPECT_EQ(o.debug[s].error, 0);
        EXPECT_EQ(o.init[s].time, 0.0);
    }
    // The loop ends at index 3 right after its index line.
    EXPECT_NE(r.err.find("current index is 2\n"), std::string::npos);
    EXPECT_NE(r.err.find("index 3TOTAL TIME FOR THE WHOLE PROGRAM EXECUTION IS "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("current index is 3"), std::string::npos);
}

// The slices after the tenth are named in one line at the end of the run.
TEST_F(ProgramTest, AtMostTenSlicesAreProcessed) {
    writeConfig(parameterFile("max_iter = 0;"));
    writeDataFile(dir_ / "x_0000.dat", numberedSlices(12));
    const Finished r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    const Outputs o = readOutputs(dir_);
    EXPECT_EQ(o.results.count, 10u);
    EXPECT_EQ(o.results.indices.back(), (std::vector<int32_t>{9, 109}));
    EXPECT_NE(r.err.find("current index is 9\n"), std::string::npos);
    EXPECT_EQ(r.err.find("index 10"), std::string::npos);
    const std::string left = errLine(13,
                                     "SFFT: 2 of the 12 slices of the data file are left unprocessed: a run "
                                     "processes at most 10, another process index or data file takes them");
    EXPECT_NE(r.err.find(left + "TOTAL TIME FOR THE WHOLE PROGRAM EXECUTION IS "), std::string::npos) << r.err;

    writeDataFile(dir_ / "x_0000.dat", numberedSlices(10));
    const Finished ten = run();
    ASSERT_EQ(ten.status, 0) << ten.err;
    EXPECT_EQ(readOutputs(dir_).results.count, 10u);
    EXPECT_EQ(ten.err.find("SFFT: "), std::string::npos) << ten.err;
}

// Refused before the output files of an earlier run are truncated.
TEST_F(ProgramTest, SliceSizeMismatchEndsTheRun) {
    writeConfig(parameterFile("max_iter = 0;"));
    writeDataFile(dir_ / "x_0000.dat", numberedSlices(1));
    ASSERT_EQ(run().status, 0);
    const std::string outputs[] = {"y_sfft_0000.dat", "result_0000.debug", "init_0000.debug"};
    std::vector<std::string> earlier;
    for (const std::string& name : outputs) earlier.push_back(readFile(dir_ / name));

    writeDataFile(dir_ / "x_0000.dat", {{{0, 0}, samplesOf(TWO_PEAKS, 32, 32)}}, 32, 32);
    const Finished r = run();
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(errLine(13, "Invalid paramter: n_v should be   32, and n_h should be   32")),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("index 0"), std::string::npos);
    EXPECT_EQ(r.err.find("Writing file"), std::string::npos) << r.err;
    for (size_t k = 0; k < std::size(outputs); ++k) EXPECT_EQ(readFile(dir_ / outputs[k]), earlier[k]) << outputs[k];
}

// A data file is checked against its header before any slice is read and
// any output opened: one cut short is refused and an earlier run's outputs
// stay as they were; bytes beyond the announced records are named and the
// run goes on as the header says; a file without slices is named and
// writes outputs without records.
TEST_F(ProgramTest, DataFileIsCheckedAgainstItsHeaderFirst) {
    writeConfig(parameterFile("max_iter = 0;"));
    const fs::path data = dir_ / "x_0000.dat";
    const std::string layout = " bytes of slices, each of 2 indices of 4 bytes and 15 x 15 samples of 16 bytes";
    const std::string two_slices = "a header of 24 bytes and 2 x 3608" + layout;
    struct Case {
        const char* what;
        int slices;            // written into the file
        uint32_t announced;    // the header's slice count
        uintmax_t cut;         // bytes cut from the end
        int status;
        std::string line;
        uint32_t records;      // in the result file when the run ends with 0
    };
    const Case cases[] = {
        {"cut short", 2, 2, 8, 255,
         errLine(14, "x_0000.dat holds 7232 bytes, less than the 7240 its header announces: " + two_slices +
                         "; usual causes: a file cut short, float32 samples instead of doubles, a header whose "
                         "index count or slice size differs from the records'"),
         0},
        {"a record more than announced", 3, 2, 0, 0,
         errLine(13, "x_0000.dat holds 10848 bytes, 3608 more than the 7240 its header announces: " + two_slices +
                         "; the 3608 bytes after them stay unread; usual causes: more slices than the header's "
                         "count, a header whose index count or slice size differs from the records'"),
         2},
        {"no slice", 0, 0, 0, 0, errLine(13, "x_0000.dat holds no slice: its header's slice count is 0"), 0},
    };
    const std::string outputs[] = {"y_sfft_0000.dat", "result_0000.debug", "init_0000.debug"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeDataFile(data, numberedSlices(1));
        ASSERT_EQ(run().status, 0);
        std::vector<std::string> earlier;
        for (const std::string& name : outputs) earlier.push_back(readFile(dir_ / name));

        writeDataFile(data, numberedSlices(c.slices));
        std::fstream(data, std::ios::binary | std::ios::in | std::ios::out).write(
            reinterpret_cast<const char*>(&c.announced), sizeof c.announced);
        fs::resize_file(data, fs::file_size(data) - c.cut);
        const Finished r = run();
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find("Reading file x_0000.dat\n" + c.line), std::string::npos) << r.err;
        if (c.status != 0) {
            EXPECT_EQ(r.err.find("Writing file"), std::string::npos) << r.err;
            for (size_t k = 0; k < std::size(outputs); ++k)
                EXPECT_EQ(readFile(dir_ / outputs[k]), earlier[k]) << outputs[k];
            continue;
        }
        EXPECT_EQ(r.err.find("current index is " + std::to_string(c.records)), std::string::npos) << r.err;
        EXPECT_EQ(readOutputs(dir_).results.count, c.records);
    }
}

// An output that cannot be opened (here a directory in its place, which
// not even root can open for writing) ends the run before any output is
// emptied: the earlier run's files, the random source's own included, stay
// as they were, those opened before the failing one too.
TEST_F(ProgramTest, OutputThatCannotBeOpenedCostsNoOther) {
    struct Case {
        const char* input;
        std::vector<std::string> outputs;
    };
    const Case cases[] = {
        {"file_input", {"y_sfft_0000.dat", "init_0000.debug"}},
        {"random_generate", {"full_0000.dat", "truth_0000.debug", "y_sfft_0000.dat", "init_0000.debug"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        fs::remove_all(dir_ / "result_0000.debug");
        writeConfig(parameterFile("max_iter = 0;", "",
                                  "n3 = 1; k = 2; full_file = \"full\"; ground_truth_debugging = \"truth\";",
                                  "impose_dim_gap = false;", c.input));
        writeDataFile(dir_ / "x_0000.dat", numberedSlices(1));
        ASSERT_EQ(run().status, 0);
        std::vector<std::string> earlier;
        for (const std::string& name : c.outputs) earlier.push_back(readFile(dir_ / name));
        for (const std::string& contents : earlier) ASSERT_FALSE(contents.empty());

        fs::remove(dir_ / "result_0000.debug");
        fs::create_directory(dir_ / "result_0000.debug");
        const Finished r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(errLine(9, "Cannot open file result_0000.debug")), std::string::npos) << r.err;
        for (size_t k = 0; k < c.outputs.size(); ++k)
            EXPECT_TRUE(readFile(dir_ / c.outputs[k]) == earlier[k]) << c.outputs[k];
    }
}

// ---------------------------------------------------------------------------
// Outputs a run can trust

// Every file in dir with its contents (a link's those of its target).
std::map<std::string, std::string> contentsOf(const fs::path& dir) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::directory_iterator(dir))
        if (fs::is_regular_file(entry.path())) contents[entry.path().filename()] = readFile(entry.path());
    return contents;
}

// An output that is an input or another output, by its prefix or through a
// link, is refused before anything is emptied or written: status 255, one
// line naming both, every file as it was.
TEST_F(ProgramTest, OutputThatIsAnInputOrAnotherOutputIsRefused) {
    struct Case {
        const char* what;
        std::string control;  // settings of control_params
        const char* input;
        const char* link;  // made to the data file under this name, or none
        std::string message;
    };
    const Case cases[] = {
        {"result file named as the input", "result_file_prefix = \"x\";", "file_input", nullptr,
         "the result file x_0000.dat is the data file x_0000.dat"},
        {"result file a link to the data file", "", "file_input", "y_sfft_0000.dat",
         "the result file y_sfft_0000.dat is the data file x_0000.dat"},
        {"result file named as the initial-peaks file", "result_file_prefix = \"x_init\";", "file_input", nullptr,
         "the result file x_init_0000.dat is the initial-peaks file x_init_0000.dat"},
        {"debug and init records under one name", "init_file_prefix = \"./result\";", "file_input", nullptr,
         "the init record file ./result_0000.debug is the debug record file result_0000.debug"},
        {"full-spectrum file named as the result file", "n3 = 1; full_file = \"y_sfft\";", "random_generate", nullptr,
         "the result file y_sfft_0000.dat is the full-spectrum file y_sfft_0000.dat"},
    };
    writeDataFile(dir_ / "x_0000.dat", numberedSlices(1));
    writeInitFile(dir_ / "x_init_0000.dat", {{{0, 100}, {{3.0, 3.0}}}});
    writeConfig(parameterFile("max_iter = 0;"));
    ASSERT_EQ(run().status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path moved = dir_ / "moved_y_sfft_0000.dat";
        if (c.link != nullptr) {
            fs::rename(dir_ / c.link, moved);
            fs::create_symlink("x_0000.dat", dir_ / c.link);
        }
        writeConfig(parameterFile("max_iter = 0;", "", c.control, "impose_dim_gap = false;", c.input));
        const std::map<std::string, std::string> before = contentsOf(dir_);
        const Finished r = run();
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.err.find(errLine(13, c.message + ": give each output a file of its own")), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("index 0"), std::string::npos) << r.err;
        for (const auto& [name, bytes] : before) EXPECT_TRUE(readFile(dir_ / name) == bytes) << name;
        if (c.link != nullptr) {
            fs::remove(dir_ / c.link);
            fs::rename(moved, dir_ / c.link);
        }
    }
}

// Outputs that are no regular file (two record files discarded into
// /dev/null) are no clash and take no lock.
TEST_F(ProgramTest, RecordFilesDiscardedIntoOneDeviceAreNoClash) {
    writeDataFile(dir_ / "x_0000.dat", numberedSlices(2));
    writeConfig(parameterFile("max_iter = 0;"));
    for (const char* name : {"result_0000.debug", "init_0000.debug"}) fs::create_symlink("/dev/null", dir_ / name);
    const Finished r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readResults(dir_ / "y_sfft_0000.dat").count, 2u);
    EXPECT_TRUE(fs::is_symlink(dir_ / "result_0000.debug"));
}

// The writing end of a named pipe in place of a data file: a run reads its
// slices as the test writes them, so the test knows where the run stands.
class DataPipe {
public:
    // A run that ended makes writes fail rather than end the test.
    explicit DataPipe(const fs::path& name) : name_(name), sigpipe_(std::signal(SIGPIPE, SIG_IGN)) {
        EXPECT_EQ(mkfifo(name.c_str(), 0600), 0);
    }
    ~DataPipe() {
        close();
        std::signal(SIGPIPE, sigpipe_);
    }
    DataPipe(const DataPipe&) = delete;
    DataPipe& operator=(const DataPipe&) = delete;

    // Opens the pipe once the run has opened it for reading.
    bool open() {
        for (int wait = 0; wait < 12000 && fd_ < 0; ++wait) {
            fd_ = ::open(name_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fd_ >= 0 && fcntl(fd_, F_SETFL, 0) == 0;
    }
    void write(const std::string& bytes) {
        EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    fs::path name_;
    void (*sigpipe_)(int);
    int fd_ = -1;
};

// A run of run.cfg reading x_0000.dat from a named pipe that the test
// fills slice by slice, so that the test knows where the run stands.
class PipedRun {
public:
    PipedRun(const fs::path& dir, std::string data)
        : data_(std::move(data)), err_(dir / "piped.txt"), pipe_(dir / "x_0000.dat"),
          run_(KELVORANT_EXE, dir, {"run.cfg"}, err_) {}

    // Hands over the header and the first count slices; true once the run
    // asks for the next slice, which it does after the last one's records.
    bool handFirst(size_t count) {
        handed_ = count;
        if (!pipe_.open()) return false;
        pipe_.write(data_.substr(0, HEADER_BYTES + count * RECORD_BYTES));
        return run_.waitForText(err_, "index " + std::to_string(count));
    }
    // Hands over the other slices and waits for the run's end.
    int finish() {
        pipe_.write(data_.substr(HEADER_BYTES + handed_ * RECORD_BYTES));
        pipe_.close();
        return run_.wait();
    }
    StartedRun& run() { return run_; }
    std::string err() const { return readFile(err_); }

private:
    std::string data_;
    fs::path err_;
    DataPipe pipe_;
    StartedRun run_;
    size_t handed_ = 0;
};

// The same process index started again in the same directory, while the
// first run still writes: the second cannot lock the outputs and ends with
// status 255 before it empties anything, and the first writes all its
// records whole.
TEST_F(ProgramTest, SecondRunWritingTheSameOutputsIsRefused) {
    writeConfig(parameterFile("max_iter = 1;"));
    PipedRun first(dir_, dataFileBytes(numberedSlices(3)));
    ASSERT_TRUE(first.handFirst(2)) << first.err();

    writeDataFile(dir_ / "other_0000.dat", numberedSlices(1));
    std::ofstream(dir_ / "other.cfg") << parameterFile("max_iter = 1;", "", "input_file_prefix = \"other\";");
    const std::map<std::string, std::string> before = contentsOf(dir_);
    const Finished second = run({"other.cfg"});
    EXPECT_EQ(second.status, 255);
    EXPECT_NE(second.err.find(errLine(9, "Cannot lock file y_sfft_0000.dat: another run is writing it")),
              std::string::npos)
        << second.err;
    for (const auto& [name, bytes] : before) EXPECT_TRUE(readFile(dir_ / name) == bytes) << name;

    ASSERT_EQ(first.finish(), 0) << first.err();
    const Outputs o = readOutputs(dir_);
    ASSERT_EQ(o.results.count, 3u);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(o.results.indices[s], (std::vector<int32_t>{s, 100 + s}));
}

// A run stopped between slices by SIGTERM (what a batch system sends at its
// time limit) leaves every finished slice in each of its three files, and
// nothing of the slice in progress.
TEST_F(ProgramTest, StoppedRunKeepsEveryFinishedSlice) {
    writeConfig(parameterFile("max_iter = 1;"));
    PipedRun stopped(dir_, dataFileBytes(numberedSlices(5)));
    ASSERT_TRUE(stopped.handFirst(3)) << stopped.err();
    stopped.run().signal(SIGTERM);
    EXPECT_EQ(stopped.run().wait(), -1);
    const Outputs o = readOutputs(dir_);
    ASSERT_EQ(o.results.count, 3u);
    ASSERT_EQ(o.debug.size(), 3u);
    ASSERT_EQ(o.init.size(), 3u);
    for (int s = 0; s < 3; ++s) {
        EXPECT_EQ(o.results.indices[s], (std::vector<int32_t>{s, 100 + s}));
        EXPECT_FALSE(o.debug[s].peaks.empty()) << s;
    }
}

// A write that fails (here to a full device) is named with its file; the
// run goes on with the other outputs and the later slices, and ends with
// status 255 and a last line naming what is incomplete.
TEST_F(ProgramTest, FailedWriteFailsTheRun) {
    writeConfig(parameterFile("max_iter = 0;"));
    writeDataFile(dir_ / "x_0000.dat", numberedSlices(2));
    fs::create_symlink("/dev/full", dir_ / "y_sfft_0000.dat");
    const Finished r = run();
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(errLine(10, "IO error: writing the data: y_sfft_0000.dat")), std::string::npos) << r.err;
    const std::string last = errLine(10, "IO error: writing failed, y_sfft_0000.dat is incomplete");
    ASSERT_GE(r.err.size(), last.size());
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
    EXPECT_NE(r.err.find("current index is 1"), std::string::npos);
    EXPECT_EQ(readPeakRecords(dir_ / "result_0000.debug").size(), 2u);
    EXPECT_EQ(readPeakRecords(dir_ / "init_0000.debug").size(), 2u);
}

// ---------------------------------------------------------------------------
// Input that is not finite

// The lines of a run's standard error that name a slice by its number.
std::vector<std::string> sliceLines(const std::string& err, int slice) {
    const std::string name = "SFFT: slice " + std::to_string(slice) + " (";
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.find(name) != std::string::npos) lines.push_back(line + "\n");
    return lines;
}

// Starting peaks near the two peaks of TWO_PEAKS, for the manual estimate.
const std::string MANUAL_START =
    "method = \"manual\"; num_init_peaks = 2; init_peaks = ( { x = 3.0; y = 3.0; }, { x = 10.0; y = 11.0; } );";

// A slice whose samples the bank reads include a NaN and an infinite one is
// named with their count and written as failed, with either estimate; a NaN
// the bank does not read changes nothing, and the other slices run.
TEST_F(ProgramTest, NonFiniteSamplesTheBankReadsAreNamedAndFailTheSlice) {
    for (const std::string& init : {std::string(), MANUAL_START}) {
        SCOPED_TRACE(init);
        writeConfig(parameterFile("max_iter = 2;", init));
        const Recovery set_up = setUp(fileParams(dir_ / "run.cfg"));
        const bool* reads = set_up.gradient->sampling_table.get();
        std::vector<unsigned> read, unread;
        for (unsigned i = 0; i < CELLS; ++i) (reads[i] ? read : unread).push_back(i);
        ASSERT_GE(read.size(), 2u);
        ASSERT_FALSE(unread.empty());

        std::vector<Slice> slices = numberedSlices(3);
        slices[1].samples[read[0]] = NaN;
        slices[1].samples[read.back()].imag(INF);
        slices[2].samples[unread[0]] = NaN;
        writeDataFile(dir_ / "x_0000.dat", slices);
        const Finished r = run();
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string line = errLine(13, "SFFT: slice 1 (indices 1, 101): 2 of the " + std::to_string(read.size()) +
                                                 " samples the bank reads are not finite (NaN or infinite)");
        // The line explains the failure: no other names the slice.
        EXPECT_EQ(sliceLines(r.err, 1), std::vector<std::string>{line}) << r.err;
        EXPECT_EQ(r.err.find("samples the bank reads"), r.err.rfind("samples the bank reads")) << r.err;

        const Outputs o = readOutputs(dir_);
        ASSERT_EQ(o.results.count, 3u);
        EXPECT_EQ(o.debug[1].error, 1);
        EXPECT_TRUE(o.debug[1].peaks.empty());
        EXPECT_EQ(o.debug[1].residue, INFINITY);
        EXPECT_EQ(o.results.spectra[1], std::vector<Complex>(CELLS));
        for (int s : {0, 2}) {
            EXPECT_EQ(o.debug[s].error, 0) << s;
            EXPECT_FALSE(o.debug[s].peaks.empty()) << s;
        }
    }
}

// An initial peak at a position that is not finite is named with the slice
// and where it came from; the manual estimate then fails the slice, the
// vote's own estimate stands.
TEST_F(ProgramTest, NonFiniteInitialPeaksAreNamed) {
    struct Case {
        const char* what;
        std::string init;
        std::vector<std::pair<double, double>> init_file;  // the file's starting peaks; no file when empty
        std::string message;
        uint8_t error;
    };
    const Case cases[] = {
        {"configured, manual estimate",
         "method = \"manual\"; num_init_peaks = 2; init_peaks = ( { x = 3.0; y = 3.0; }, { x = 1e999; y = 11.0; } );",
         {}, "initial peak 1 (from 0) of init_params.init_peaks is not finite: x = inf, y = 11", 1},
        {"from the initial-peaks file, vote", "", {{NaN, 2.0}, {9.5, 11.0}},
         "initial peak 0 (from 0) of the initial-peaks file is not finite: x = nan, y = 2", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeConfig(parameterFile("max_iter = 0;", c.init));
        writeDataFile(dir_ / "x_0000.dat", numberedSlices(1));
        fs::remove(dir_ / "x_init_0000.dat");
        if (!c.init_file.empty()) writeInitFile(dir_ / "x_init_0000.dat", {{{0, 100}, c.init_file}});
        const Finished r = run();
        ASSERT_EQ(r.status, 0) << r.err;
        // It explains the manual estimate's failure; the vote's slice has peaks.
        EXPECT_EQ(sliceLines(r.err, 0),
                  std::vector<std::string>{errLine(13, "SFFT: slice 0 (indices 0, 100): " + c.message)})
            << r.err;
        const Outputs o = readOutputs(dir_);
        ASSERT_EQ(o.debug.size(), 1u);
        EXPECT_EQ(o.debug[0].error, c.error);
        EXPECT_EQ(o.debug[0].peaks.empty(), c.error == 1);
    }
}

// A slice that fails (no vote in an all-zero slice) writes a zero spectrum,
// no peak and its error flag, not the results of the slice before.
TEST_F(ProgramTest, FailedSliceWritesNothingOfTheSliceBefore) {
    writeConfig(parameterFile("max_iter = 0;"));
    writeDataFile(dir_ / "x_0000.dat",
                  {{{0, 0}, samplesOf(TWO_PEAKS)}, {{1, 0}, std::vector<Complex>(CELLS)}});
    const Finished r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    const Outputs o = readOutputs(dir_);
    ASSERT_EQ(o.results.count, 2u);
    EXPECT_FALSE(o.debug[0].peaks.empty());
    EXPECT_EQ(o.debug[0].error, 0);
    EXPECT_TRUE(o.debug[1].peaks.empty());
    EXPECT_EQ(o.debug[1].error, 1);
    EXPECT_EQ(o.results.spectra[1], std::vector<Complex>(CELLS));
    // Neither record takes the first slice's residue: nothing was solved.
    EXPECT_TRUE(std::isfinite(o.init[0].residue));
    EXPECT_EQ(o.debug[1].residue, INFINITY);
    EXPECT_EQ(o.init[1].residue, INFINITY);
}

// Initial peaks outside the slice, configured or from the initial-peaks
// file, start on it: without rounds the records show them wrapped.
TEST_F(ProgramTest, InitialPeaksOutsideTheSliceAreWrapped) {
    writeDataFile(dir_ / "x_0000.dat", numberedSlices(1));
    const std::string manual = "method = \"manual\"; num_init_peaks = 2; ";
    writeConfig(parameterFile("max_iter = 0;",
                              manual + "init_peaks = ( { x = 18.75; y = -7.5; }, { x = -30.5; y = 14.5; } );"));
    ASSERT_EQ(run().status, 0);
    const auto positions = [](const std::vector<Peak>& peaks) {
        std::vector<std::pair<double, double>> xy;
        for (const Peak& p : peaks) xy.push_back({p.x, p.y});
        return xy;
    };
    const std::vector<std::pair<double, double>> wrapped = {{3.75, 7.5}, {14.5, 14.5}};
    Outputs o = readOutputs(dir_);
    EXPECT_EQ(positions(o.init[0].peaks), wrapped);
    EXPECT_EQ(positions(o.debug[0].peaks), wrapped);

    writeInitFile(dir_ / "x_init_0000.dat", {{{0, 100}, {{-11.25, 22.5}, {15.0, 3.0}}}});
    writeConfig(parameterFile("max_iter = 0;", manual + "init_peaks = ( { x = 1.0; y = 1.0; }, { x = 2.0; y = 2.0; } );"));
    ASSERT_EQ(run().status, 0);
    o = readOutputs(dir_);
    EXPECT_EQ(positions(o.init[0].peaks), (std::vector<std::pair<double, double>>{{3.75, 7.5}, {0.0, 3.0}}));
}

// ---------------------------------------------------------------------------
// Slices written failed or without a peak

std::string printed(const char* format, double value) {
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Two filters of 5 + 4 shifts on 15 x 15 slices: 8 equations a bucket, 272
// rows. Peaks in most buckets, or every bucket at the default thresholds,
// need more than 250 equations; the rounds of the one candidate that a
// mask of the zero cell leaves reach them too.
const std::string TWO_FILTERS_OF_272_ROWS =
    "num_filters = 2;\n"
    "ws = [5, 5, 3, 3]; shifts = [5, 4, 5, 4];\n"
    "init_shifts = [0, 0, 1, 2]; freq_offsets = [0, 0, 0, 0];\n"
    "perm_matrices = [1, 0, 0, 1, 2, 1, 1, 1];\n";

// "init_peaks = ( ... )" of count peaks at the cells (k / 5, k % 5).
std::string cellPeaks(unsigned count) {
    std::string text = "num_init_peaks = " + std::to_string(count) + "; init_peaks = (";
    for (unsigned k = 0; k < count; ++k)
        text += (k == 0 ? " { x = " : ", { x = ") + std::to_string(k / 5) + ".0; y = " + std::to_string(k % 5) +
                ".0; }";
    return text + " );";
}

// A slice written with the error flag or without any peak gets one line
// with its cause; the scale of the data shows in it. A normal slice gets
// none. The bucket powers and sample magnitudes come from the bank the
// program sets up from the same parameters.
TEST_F(ProgramTest, SliceFailedOrWithoutPeaksNamesItsCause) {
    const std::string shipped = readFile(fs::path(KELVORANT_SOURCE_DIR) / "examples" / "file_slices.cfg");
    const Recovery shipped_bank = setUp(exampleParams("file_slices.cfg"));
    writeConfig(parameterFile("max_iter = 0;"));
    const Recovery own_bank = setUp(fileParams(dir_ / "run.cfg"));
    const std::vector<Complex> normal = samplesOf(TWO_PEAKS);
    const auto scaled = [&](double factor) {
        std::vector<Complex> samples = normal;
        for (Complex& c : samples) c *= factor;
        return samples;
    };

    // Of the normal slice in the bank of the configured cases: the
    // strongest bucket power of every filter, and the smallest ratio of a
    // filter's strongest to weakest bucket power.
    own_bank.gradient->measureSlice(normal.data());
    std::vector<double> strongest;
    double ratio = INF;
    for (const MansourFilter& f : own_bank.gradient->filters) {
        const auto [weakest, top] = std::minmax_element(f.bucket_power.begin(), f.bucket_power.end());
        strongest.push_back(*top);
        ratio = std::min(ratio, *top / *weakest);
    }
    // A floor between the filters' strongest powers leaves some filters
    // without a large bucket.
    const auto [low, high] = std::minmax_element(strongest.begin(), strongest.end());
    ASSERT_LT(*low, *high);
    const double floor = (*low + *high) / 2;
    unsigned below = 0;
    double strongest_below = 0.0;
    for (double s : strongest)
        if (s < floor) ++below, strongest_below = std::max(strongest_below, s);

    // Of the scaled slices in the shipped bank.
    Gradient& g = *shipped_bank.gradient;
    const std::vector<Complex> small = scaled(0.05);
    g.measureSlice(small.data());
    double strongest_small = 0.0;
    for (const MansourFilter& f : g.filters)
        strongest_small = std::max(strongest_small, *std::max_element(f.bucket_power.begin(), f.bucket_power.end()));

    const std::vector<Complex> huge = scaled(1e300);
    double largest_read = 0.0;
    for (unsigned i = 0; i < CELLS; ++i)
        if (g.sampling_table[i]) largest_read = std::max(largest_read, std::abs(huge[i]));

    using InitFile = std::vector<std::pair<double, double>>;
    struct Case {
        const char* what;
        std::string config;
        std::vector<Complex> samples;
        std::optional<InitFile> init_file;
        std::string cause;  // empty: no line
        uint8_t error;
    };
    const std::string manual = "method = \"manual\"; ";
    const Case cases[] = {
        {"normal slice, shipped settings", shipped, normal, {}, "", 0},
        {"times 1e300, shipped settings", shipped, huge, {},
         "the measurements overflow, no residue is finite: the largest sample magnitude the bank reads is " +
             printed("%g", largest_read),
         1},
        {"times 0.05, shipped settings", shipped, small, {},
         "no peak: the strongest bucket power " + printed("%g", strongest_small) +
             " is below hard_power_threshold = 0.5",
         0},
        {"floor above some filters' strongest bucket",
         parameterFile("max_iter = 0;", printed("hard_power_threshold = %.17g;", floor)), normal, {},
         "no peak: in " + std::to_string(below) + " of the 4 filters the strongest bucket power " +
             printed("%g", strongest_below) + " is below hard_power_threshold = " + printed("%g", floor),
         0},
        {"mask of the zero cell alone (indices 0, 0)",
         parameterFile("max_iter = 0;", "hard_power_threshold = 0.5;", "", "impose_dim_gap = true;"), normal, {},
         "no peak: no cell the mask allows lies in large buckets of 4 of the 4 filters (voting_threshold = 1)", 0},
        {"voting_threshold 0", parameterFile("max_iter = 0;", "voting_threshold = 0.0;"), normal, {},
         "no peak: voting_threshold = 0 lies outside (0, 1], the vote counts no cell", 0},
        {"manual without initial peaks", parameterFile("max_iter = 0;", manual), normal, {},
         "no peak: the manual estimate has no initial peak from init_params.init_peaks", 0},
        {"manual, an empty record of the initial-peaks file", parameterFile("max_iter = 0;", MANUAL_START),
         normal, InitFile{}, "no peak: the manual estimate has no initial peak from the initial-peaks file", 0},
        {"all-zero slice, default thresholds", parameterFile("max_iter = 0;"), scaled(0.0), {},
         "the vote gave up: no soft threshold from 1 up to 1000 left few enough candidates for a system", 1},
        {"soft threshold above its maximum",
         parameterFile("max_iter = 0;", "soft_power_threshold = 5.0; max_soft_power_threshold = 2.0;"), normal, {},
         "the vote gave up: soft_power_threshold = 5 is above max_soft_power_threshold = 2", 1},
        {"soft threshold above the power ratio",
         parameterFile("max_iter = 0;",
                       printed("soft_power_threshold = %.17g; max_soft_power_threshold = 1e300;", 2 * ratio)),
         normal, {},
         "the vote gave up: soft_power_threshold = " + printed("%g", 2 * ratio) + " is above " +
             printed("%g", ratio) + ", the smallest ratio of a filter's strongest to weakest bucket power",
         1},
        {"manual, 26 initial peaks", parameterFile("max_iter = 0;", manual + cellPeaks(26)), normal, {},
         "the 26 initial peaks need 104 peak columns, more than 100", 1},
        {"manual, every bucket large in 272 rows",
         parameterFile("max_iter = 0;", MANUAL_START, "", "impose_dim_gap = false;", "file_input",
                       TWO_FILTERS_OF_272_ROWS),
         normal, {}, "the system of the 2 initial peaks needs more than 250 equations", 1},
        {"vote without candidates, initial peaks in 272 rows",
         parameterFile("max_iter = 0;", "hard_power_threshold = 1e9; " + cellPeaks(25), "",
                       "impose_dim_gap = false;", "file_input", TWO_FILTERS_OF_272_ROWS),
         normal, {},
         "the vote found no candidate, and the system of the 25 initial peaks needs more than 250 equations", 1},
        {"rounds in 272 rows, the zero cell's candidate",
         parameterFile("max_iter = 20;", "", "", "impose_dim_gap = true;", "file_input", TWO_FILTERS_OF_272_ROWS),
         normal, {}, "an equation system of the rounds needs more than 250 equations", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(dir_ / "run.cfg") << c.config;
        writeDataFile(dir_ / "x_0000.dat", {{{0, 0}, c.samples}});
        fs::remove(dir_ / "x_init_0000.dat");
        if (c.init_file) writeInitFile(dir_ / "x_init_0000.dat", {{{0, 0}, *c.init_file}});
        const Finished r = run();
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> expected;
        if (!c.cause.empty()) expected.push_back(errLine(13, "SFFT: slice 0 (indices 0, 0): " + c.cause));
        EXPECT_EQ(sliceLines(r.err, 0), expected) << r.err.substr(0, 3000);
        const Outputs o = readOutputs(dir_);
        ASSERT_EQ(o.debug.size(), 1u);
        EXPECT_EQ(o.debug[0].error, c.error);
        EXPECT_EQ(o.debug[0].peaks.empty(), !c.cause.empty());
    }
}

// ---------------------------------------------------------------------------
// Mask and adjacent initial peaks

// The Part's case: slice indices (1, 0) allow the columns 0 to 5 and 10 to
// 14. The vote never places a peak outside them, though the slice holds one
// in column 7.
TEST_F(ProgramTest, MaskRestrictsTheVote) {
    const std::vector<Peak> peaks = {{3.0, 2.0, {1.0, 0.0}}, {9.0, 7.0, {0.0, 1.5}}};
    writeDataFile(dir_ / "x_0000.dat", {{{1, 0}, samplesOf(peaks)}});
    writeConfig(parameterFile("max_iter = 0;", "", "",
                              "impose_dim_gap = true; lam_thickness = 6; camera_pixel_consistent = true; "
                              "n_x = 480; n_y = 640;"));
    const Finished r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("current index is 0\nw_x = 1, w_y = 0.\n"), std::string::npos) << r.err;
    const Outputs o = readOutputs(dir_);
    ASSERT_FALSE(o.init[0].peaks.empty());
    for (const Peak& p : o.init[0].peaks) EXPECT_TRUE(p.y <= 5.0 || p.y >= 10.0) << p.x << ", " << p.y;

    // Without the mask the vote finds the cell of the peak in column 7.
    writeConfig(parameterFile("max_iter = 0;"));
    ASSERT_EQ(run().status, 0);
    const Outputs unmasked = readOutputs(dir_);
    ASSERT_EQ(unmasked.init.size(), 1u);
    bool found = false;
    for (const Peak& p : unmasked.init[0].peaks) found = found || (p.x == 9.0 && p.y == 7.0);
    EXPECT_TRUE(found);
}

// Manual initial peaks, with use_adjacent: a slice next to the one before
// starts from that slice's best positions, the others from the configured
// peaks. The indices are read for the adjacency test with and without the
// mask.
TEST_F(ProgramTest, AdjacentSliceStartsFromTheBestPeaksBefore) {
    const std::vector<std::vector<int32_t>> indices = {{3, 7}, {4, 7}, {5, 8}, {21, 8}};
    std::vector<Slice> slices;
    for (const auto& i : indices) slices.push_back({i, samplesOf(TWO_PEAKS)});
    writeDataFile(dir_ / "x_0000.dat", slices);
    for (const char* mask : {"impose_dim_gap = false;", "impose_dim_gap = true; lam_thickness = 20;"}) {
        SCOPED_TRACE(mask);
        writeConfig(parameterFile("max_iter = 2;",
                                  "method = \"manual\"; use_adjacent = true; num_init_peaks = 2; "
                                  "init_peaks = ( { x = 3.0; y = 3.0; }, { x = 10.0; y = 11.0; } );",
                                  "", mask));
        const Finished r = run();
        ASSERT_EQ(r.status, 0) << r.err;
        const Outputs o = readOutputs(dir_);
        ASSERT_EQ(o.results.count, 4u);
        const std::string copy = "copy from adjacent -----------------------------------------------------";
        EXPECT_NE(r.err.find(copy + errLine(13, "i_x = 3, i_y = 7, indices[0] = 4, indices[1] = 7\n") +
                             "copy finished\n"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(errLine(13, "i_x = 5, i_y = 8, indices[0] = 21, indices[1] = 8\n")), std::string::npos);
        size_t copies = 0;
        for (size_t at = r.err.find(copy); at != std::string::npos; at = r.err.find(copy, at + 1)) ++copies;
        EXPECT_EQ(copies, 2u);
        const std::vector<Peak> configured = {{3.0, 3.0, {}}, {10.0, 11.0, {}}};
        const auto positions = [](const std::vector<Peak>& peaks) {
            std::vector<std::pair<double, double>> xy;
            for (const Peak& p : peaks) xy.push_back({p.x, p.y});
            return xy;
        };
        EXPECT_EQ(positions(o.init[0].peaks), positions(configured));
        EXPECT_EQ(positions(o.init[1].peaks), positions(o.debug[0].peaks));
        EXPECT_EQ(positions(o.init[2].peaks), positions(configured));
        EXPECT_EQ(positions(o.init[3].peaks), positions(o.debug[2].peaks));
    }
}

// A failed slice leaves no best peaks, so the adjacent slice after it starts
// from the configured peaks instead of an empty copy.
TEST_F(ProgramTest, FailedSliceHandsNoPeaksToTheAdjacentSlice) {
    writeDataFile(dir_ / "x_0000.dat",
                  {{{3, 7}, std::vector<Complex>(CELLS)}, {{4, 7}, samplesOf(TWO_PEAKS)}});
    writeConfig(parameterFile("max_iter = 0;", "use_adjacent = true;"));
    const Finished r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    const Outputs o = readOutputs(dir_);
    ASSERT_EQ(o.results.count, 2u);
    EXPECT_EQ(o.debug[0].error, 1);
    EXPECT_EQ(r.err.find("copy from adjacent"), std::string::npos) << r.err;
    EXPECT_EQ(o.debug[1].error, 0);
    EXPECT_FALSE(o.init[1].peaks.empty());
}

// ---------------------------------------------------------------------------
// Several processes

// What a process wrote: its result and init files as they stand, its debug
// records without the CPU times, which differ from run to run.
struct ProcessOutputs {
    std::string results, init;
    std::vector<PeakRecord> debug;
};

ProcessOutputs takeOutputs(const fs::path& dir, int process) {
    char number[8];
    std::snprintf(number, sizeof number, "%04d", process);
    const fs::path results = dir / ("y_sfft_" + std::string(number) + ".dat");
    const fs::path debug = dir / ("result_" + std::string(number) + ".debug");
    const fs::path init = dir / ("init_" + std::string(number) + ".debug");
    ProcessOutputs o{readFile(results), readFile(init), readPeakRecords(debug)};
    for (PeakRecord& r : o.debug) r.time = 0.0;
    for (const fs::path& name : {results, debug, init}) fs::remove(name);
    return o;
}

bool sameRecords(const std::vector<PeakRecord>& a, const std::vector<PeakRecord>& b) {
    const auto same_peak = [](const Peak& p, const Peak& q) { return p.x == q.x && p.y == q.y && p.value == q.value; };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](const PeakRecord& r, const PeakRecord& s) {
        return std::equal(r.peaks.begin(), r.peaks.end(), s.peaks.begin(), s.peaks.end(), same_peak) &&
               r.residue == s.residue && r.error == s.error;
    });
}

// Three processes started together by xargs -P 3 on three numbered data
// files, as the README runs them, each write what they write when run alone.
TEST_F(ProgramTest, ProcessesRunTogetherWriteWhatEachWritesAlone) {
    constexpr int PROCESSES = 3;
    // Short runs: a vote floor keeps the candidates few, two rounds.
    writeConfig(parameterFile("max_iter = 2;", "hard_power_threshold = 0.5;"));
    for (int p = 0; p < PROCESSES; ++p) {
        // Peaks of their own in every file, so that a process reading
        // another's file would show.
        std::vector<Peak> peaks = TWO_PEAKS;
        for (Peak& peak : peaks) peak.x = std::fmod(peak.x + 2.5 * p, N_V);
        char name[16];
        std::snprintf(name, sizeof name, "x_%04d.dat", p);
        writeDataFile(dir_ / name, {{{p, 0}, samplesOf(peaks)}, {{p, 1}, samplesOf(TWO_PEAKS)}});
    }
    std::vector<ProcessOutputs> alone;
    for (int p = 0; p < PROCESSES; ++p) {
        const Finished r = run({"run.cfg", std::to_string(p), std::to_string(PROCESSES)});
        ASSERT_EQ(r.status, 0) << r.err;
        alone.push_back(takeOutputs(dir_, p));
    }
    EXPECT_NE(alone[0].results, alone[1].results);
    const std::string command = "cd '" + dir_.string() + "' && printf '0\\n1\\n2\\n' | xargs -P 3 -I{} sh -c '" +
                                KELVORANT_EXE + " run.cfg {} 3 >/dev/null 2>err_{}.txt'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    for (int p = 0; p < PROCESSES; ++p) {
        SCOPED_TRACE(p);
        const ProcessOutputs together = takeOutputs(dir_, p);
        EXPECT_EQ(together.results, alone[p].results);
        EXPECT_EQ(together.init, alone[p].init);
        EXPECT_TRUE(sameRecords(together.debug, alone[p].debug));
        EXPECT_EQ(together.debug.size(), 2u);
    }
}

// ---------------------------------------------------------------------------
// Random source

// The random source draws only the slices the run processes, and the
// full-spectrum file's header counts them.
TEST_F(ProgramTest, RandomSlicesWriteTheirFullSpectraAndTruth) {
    writeConfig(parameterFile("max_iter = 0;", "",
                              "n3 = 12; k = 3; snr = 30.0; full_file = \"full\"; ground_truth_debugging = \"truth\";",
                              "impose_dim_gap = false;", "random_generate"));
    const Finished r = run();
    ASSERT_EQ(r.status, 0) << r.err;
    const ResultFile full = readResults(dir_ / "full_0000.dat", 1);
    EXPECT_EQ(full.count, 10u);
    EXPECT_EQ(fs::file_size(dir_ / "full_0000.dat"), 24 + 10 * (4 + 16 * CELLS));
    const std::vector<PeakRecord> truth = readPeakRecords(dir_ / "truth_0000.debug");
    ASSERT_EQ(truth.size(), 10u);
    for (const PeakRecord& t : truth) EXPECT_EQ(t.peaks.size(), 3u);
    const ResultFile results = readResults(dir_ / "y_sfft_0000.dat", 1);
    EXPECT_EQ(results.count, 10u);
    EXPECT_EQ(readPeakRecords(dir_ / "result_0000.debug").size(), 10u);
    EXPECT_NE(r.err.find(errLine(13, "SFFT: 2 of the n3 = 12 random slices are not generated: a run processes at "
                                     "most 10")),
              std::string::npos)
        << r.err;
}

}  // namespace
