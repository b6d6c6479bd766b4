/*
 * Checks how a parameter file becomes a Params record: values, diagnostic text, return value,
 * restored defaults and the cleanup done by the destructor. Most tests write a text to a temporary
 * file, build a record, call constructMetaParams, start an ErrCapture and then call readAllParams,
 * so the captured text holds just what reading reports. The record is then rendered as a map of
 * strings and compared with DEFAULTS overlaid by the members a case changes, which also catches
 * members that should have stayed as they were. Helpers build the expected messages, and their
 * order matters because the captured text is compared as one string.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <libconfig.h++>
#include <unistd.h>

#include "params/params.h"
#include "support/err_capture.h"

namespace {

// The record rendered member by member as text, so that one comparison
// covers every member; "counts" lists the descriptors whose count is not 1
// (1 is also what a descriptor starts with, so it does not show).
using Values = std::map<std::string, std::string>;

// Fifteen significant digits hide the binary rounding of decimal input, so 0.1 gives "0.1" and not
// a long tail of digits. Very small values switch to an exponent, as in "1e-05", and an infinity
// gives "inf" or "-inf". DEFAULTS and the expected members of each case must be spelled in this
// form.
std::string num(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// An int argument would fit this overload and the one for double equally well and fail to compile,
// so describe passes the method members to std::to_string instead.
std::string num(unsigned value) { return std::to_string(value); }
std::string flag(bool value) { return value ? "true" : "false"; }

// The text grows past one character with the first element, which is how the comma is left out
// before it: {3, 5} gives "[3,5]" and an empty vector gives "[]". It serves the unsigned and the
// signed arrays alike.
template <typename T>
std::string array(const std::vector<T>& values) {
    std::string text = "[";
    for (const T& v : values) text += (text.size() > 1 ? "," : "") + std::to_string(v);
    return text + "]";
}

// The complex value is written after the coordinates although files give only x and y, so a peak
// read as (1.5, 2.25) must show as "(1.5,2.25,0,0)". A peak that came in with a nonzero value
// would fail the comparison.
std::string peaks(const PeakList& list) {
    std::string text = "[";
    for (const Peaks<double>& p : list) {
        text += (text.size() > 1 ? " " : "") + std::string("(") + num(p.x) + "," + num(p.y) + "," +
                num(p.value.real()) + "," + num(p.value.imag()) + ")";
    }
    return text + "]";
}

// The entries follow the order of meta_params, which is the reading order, so an expected text has
// to name ws, shifts and perm_matrices before init_shifts and freq_offsets. An array of one
// element is absent from the text: lengths 3, 1, 4, 4 and 5 give "ws=3 perm_matrices=4
// init_shifts=4 freq_offsets=5". Before constructMetaParams the record has no descriptors to list.
std::string counts(const Params& p) {
    std::string text;
    for (const Params::MetaParam& meta : p.meta_params)
        if (meta.count != 1) text += (text.empty() ? "" : " ") + std::string(meta.name) + "=" + num(meta.count);
    return text;
}

// A new member needs an entry here and one in DEFAULTS. If it is in DEFAULTS alone, the lookup in
// expectValues throws; if it is here alone, it is compared only in cases that name it.
Values describe(const Params& p) {
    return {
        {"n_v", num(p.n_v)},
        {"n_h", num(p.n_h)},
        {"num_filters", num(p.num_filters)},
        {"ws", array(p.ws)},
        {"init_shifts", array(p.init_shifts)},
        {"shifts", array(p.shifts)},
        {"perm_matrices", array(p.perm_matrices)},
        {"freq_offsets", array(p.freq_offsets)},
        {"init_peaks", peaks(p.init_peaks)},
        {"num_init_peaks", num(p.num_init_peaks)},
        {"init_method", std::to_string(p.init_method)},
        {"soft_power_threshold", num(p.soft_power_threshold)},
        {"hard_power_threshold", num(p.hard_power_threshold)},
        {"max_soft_power_threshold", num(p.max_soft_power_threshold)},
        {"max_voting_iter", num(p.max_voting_iter)},
        {"min_soft_threshold_step", num(p.min_soft_threshold_step)},
        {"optimism", flag(p.optimism)},
        {"voting_threshold", num(p.voting_threshold)},
        {"use_adjacent", flag(p.use_adjacent)},
        {"max_iter", num(p.max_iter)},
        {"grad_method", std::to_string(p.grad_method)},
        {"subtract_and_shift_enabled", flag(p.subtract_and_shift_enabled)},
        {"commit_step_by_step", flag(p.commit_step_by_step)},
        {"tolerance", num(p.tolerance)},
        {"delta", num(p.delta)},
        {"step", num(p.step)},
        {"range", num(p.range)},
        {"epsilon", num(p.epsilon)},
        {"min_peak_distance", num(p.min_peak_distance)},
        {"amend_peak_tolerance", num(p.amend_peak_tolerance)},
        {"residue_window_size", num(p.residue_window_size)},
        {"noticable_change", num(p.noticable_change)},
        {"check_est", flag(p.check_est)},
        {"power_diff_threshold", num(p.power_diff_threshold)},
        {"max_change", num(p.max_change)},
        {"reasonable_bucket_power", num(p.reasonable_bucket_power)},
        {"checkest_min_distance", num(p.checkest_min_distance)},
        {"result_file_prefix", p.result_file_prefix},
        {"debugging_file_prefix", p.debugging_file_prefix},
        {"init_file_prefix", p.init_file_prefix},
        {"logging_file_prefix", p.logging_file_prefix},
        {"input_method", std::to_string(p.input_method)},
        {"input_file_prefix", p.input_file_prefix},
        {"n3", num(p.n3)},
        {"k", num(p.k)},
        {"snr", num(p.snr)},
        {"min_distance", num(p.min_distance)},
        {"full_file", p.full_file},
        {"ground_truth_debugging", p.ground_truth_debugging},
        {"verbos_file_prefix", p.verbos_file_prefix},
        {"fix_time_samples", flag(p.fix_time_samples)},
        {"n_x", num(p.n_x)},
        {"n_y", num(p.n_y)},
        {"lam_thickness", num(p.lam_thickness)},
        {"camera_pixel_consistent", flag(p.camera_pixel_consistent)},
        {"impose_dim_gap", flag(p.impose_dim_gap)},
        {"scaling_threshold", num(p.scaling_threshold)},
        {"counts", counts(p)},
    };
}

// The default of every key, without a directory prefix.
const Values DEFAULTS = {
    {"n_v", "15"}, {"n_h", "15"}, {"num_filters", "0"},
    {"ws", "[]"}, {"init_shifts", "[]"}, {"shifts", "[]"}, {"perm_matrices", "[]"}, {"freq_offsets", "[]"},
    {"init_peaks", "[]"}, {"num_init_peaks", "0"}, {"init_method", "0"},
    {"soft_power_threshold", "1"}, {"hard_power_threshold", "0"}, {"max_soft_power_threshold", "1000"},
    {"max_voting_iter", "1000"}, {"min_soft_threshold_step", "0.1"}, {"optimism", "true"},
    {"voting_threshold", "1"}, {"use_adjacent", "false"}, {"max_iter", "100"}, {"grad_method", "0"},
    {"subtract_and_shift_enabled", "false"}, {"commit_step_by_step", "false"}, {"tolerance", "1e-05"},
    {"delta", "0.01"}, {"step", "0.01"}, {"range", "0.1"}, {"epsilon", "0.01"},
    {"min_peak_distance", "0.05"}, {"amend_peak_tolerance", "2"}, {"residue_window_size", "10"},
    {"noticable_change", "0.05"}, {"check_est", "true"}, {"power_diff_threshold", "0.5"},
    {"max_change", "1"}, {"reasonable_bucket_power", "0.8"}, {"checkest_min_distance", "0.5"},
    {"result_file_prefix", "y_sfft"}, {"debugging_file_prefix", "result"}, {"init_file_prefix", "init"},
    {"logging_file_prefix", "log"}, {"input_method", "0"}, {"input_file_prefix", "x"}, {"n3", "100"},
    {"k", "5"}, {"snr", "inf"}, {"min_distance", "1"}, {"full_file", "y_full.dat"},
    {"ground_truth_debugging", "ground_truth.debug"}, {"verbos_file_prefix", "verbose"},
    {"fix_time_samples", "false"}, {"n_x", "480"}, {"n_y", "640"}, {"lam_thickness", "6"},
    {"camera_pixel_consistent", "true"}, {"impose_dim_gap", "true"}, {"scaling_threshold", "100"},
    {"counts", ""},
};

// The eight text members as given, in member order.
Values texts(const std::vector<std::string>& values) {
    // Values are matched to names by position, so this order is part of what callers rely on: the
    // fifth text is input_file_prefix ("out/x") and the sixth is full_file ("out/y_full.dat").
    static const char* const members[] = {
        "result_file_prefix", "debugging_file_prefix", "init_file_prefix", "logging_file_prefix",
        "input_file_prefix",  "full_file",             "ground_truth_debugging", "verbos_file_prefix",
    };
    Values out;
    // A shorter list leaves the remaining names out of the map, and after merging they keep their
    // defaults. A list of more than eight texts would index past the array.
    for (size_t i = 0; i < values.size(); ++i) out[members[i]] = values[i];
    return out;
}

// The entries of b win over those of a. The first map is taken by value, so DEFAULTS itself is not
// altered and can serve as the base of every case.
Values merged(Values a, const Values& b) {
    for (const auto& entry : b) a[entry.first] = entry.second;
    return a;
}

// Only the names in expected are compared, so callers pass a full map built on DEFAULTS when the
// whole record matters. The lookup uses at, so a misspelled name throws instead of comparing with
// an empty text. Each mismatch is reported under its member name, and the loop goes on to the next
// one.
void expectValues(const Params& params, const Values& expected) {
    const Values actual = describe(params);
    for (const auto& entry : expected) EXPECT_EQ(actual.at(entry.first), entry.second) << entry.first;
}

// The message for a setting whose type the key does not take. For n_v = 1.5 it reads "name = n_v,
// type = Float, expected = unsigned int"; an integer written with an L suffix is reported as
// Int64.
std::string typeLine(const std::string& name, const std::string& found, const std::string& expected) {
    return errLine(13, "Setting type exception: name = " + name + ", type = " + found +
                           ", expected = " + expected + ".");
}

// The message for an integer that an unsigned key cannot hold, such as k = -3. For an array the
// name is that of the array and the value is the refused element: ws = [3, -5] reports name ws
// with value -5.
std::string valueLine(const std::string& name, const std::string& value, const std::string& expected) {
    return errLine(13, "Setting value exception: name = " + name + ", value = " + value +
                           ", expected = " + expected + ".");
}

// A text given to a double key is reported by value, in quotes, and not as a type mismatch,
// because the texts "inf" and "-inf" are accepted there. The match is exact, so "Inf" ends up in
// this message.
std::string textLine(const std::string& name, const std::string& text) {
    return errLine(13, "Setting value exception: name = " + name + ", value = \"" + text +
                           "\", expected = double, \"inf\" or \"-inf\".");
}

// The path is dotted from the root, so a stray snrr is "snrr" at the top level and
// "control_params.snrr" inside that group. The line is the one in the parameter file where the
// setting stands.
std::string unknownLine(const std::string& path, int line) {
    return errLine(13, "Unknown setting ignored: name = " + path + ", line = " + std::to_string(line) + ".");
}

// Reported once for each coordinate that is missing, not once for each entry. An entry with only y
// gives one line, while an empty entry or a plain number such as 7 gives two.
const std::string MISSING_COORDINATE =
    errLine(13, "Each entry in peak lists should consist of both x and y values");

// The expected length is two elements for each filter, and four for perm_matrices: with
// num_filters = 2 that is 4 and 8. The newline at the end belongs to this message itself; the
// texts of the other helpers have none.
std::string lengthLine(const std::string& key, int expected) {
    return errLine(13, "Length of " + key + " is wrong: " + std::to_string(expected) + " expected\n");
}

std::string repeated(const std::string& line, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += line;
    return out;
}

// A parameter file with a unique name in the test's temporary directory
// (test processes run in parallel), removed afterwards.
class TempFile {
public:
    // The six X characters must stay at the end of the name, because mkstemp requires them there
    // and replaces them with the unique part.
    explicit TempFile(const std::string& text) : path_(::testing::TempDir() + "params_test_XXXXXX") {
        // The call writes the final name into the string's own buffer, so path_ afterwards holds
        // the real name. It also creates the file, which reserves the name against tests running
        // at the same time.
        const int fd = mkstemp(&path_[0]);
        EXPECT_GE(fd, 0) << path_;
        // The descriptor served only to create the file. The text goes in through a stream opened
        // on the same path.
        if (fd >= 0) close(fd);
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // whole text is therefore on disk before a test can pass the path on.
        std::ofstream(path_) << text;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    // The reference, and a c_str pointer taken from it, is valid only as long as this object
    // lives. Tests keep the TempFile in scope until reading is over.
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The directory itself does not exist, so opening the file fails whatever the working directory
// is.
const char* const MISSING_PATH = "/nonexistent-kelvorant-dir/params.cfg";

// Tells a null path apart from a file with text. The difference shows in the result: without a
// file readAllParams returns false and prints nothing.
enum class Source { NO_FILE, TEXT };

struct FileCase {
    const char* title;
    Source source;
    std::string file_text;
    std::string io_prefix;  // empty: no directory prefix
    Values changed;         // members that differ from DEFAULTS
    std::string lines;      // the exact diagnostic output
    // The value readAllParams returns. Settings that are refused or unknown are reported but leave
    // it true. It is false without a file, when an array length does not fit num_filters, and when
    // num_init_peaks differs from the number of peaks read.
    bool result;
};

// Expected lines follow the reading order, not the file: init_params, control_params,
// lightfield_params, then the top level. In the case of the enumeration names, Gradient is the
// first setting in the file but its message comes last. Messages about array lengths and the peak
// count follow those about single keys. Unknown settings are the exception, as they are listed in
// file order.
std::vector<FileCase> fileCases() {
    // Leaves room for five more characters below the limit of 255. The separating slash takes one,
    // so y_sfft is cut to "y_sf" while the one-letter name "l" fits whole.
    const std::string p250(250, 'p');
    // Longer than the limit, so that the cut shows without a directory prefix as well: 255 of the
    // 300 characters remain.
    const std::string long_text(300, 'v');
    // Some rules run through several cases. A refused scalar keeps its default, but a refused
    // array element becomes 0 and still counts: ws = (3, 5.5) is read as [3,0] with count 2, so
    // its length passes for one filter. An array missing from the file gets no length message. A
    // peak list ends at its first bad entry, and num_init_peaks is set to the number actually
    // kept, so a declared 3 becomes 1. A group name holding a plain value is reported once for
    // each key of that group, 11 times for init_params.
    return {
        {"no parameter file", Source::NO_FILE, "", "", {}, "", false},
        {"no parameter file, directory prefix", Source::NO_FILE, "", "out",
         texts({"out/y_sfft", "out/result", "out/init", "out/log", "out/x", "out/y_full.dat",
                "out/ground_truth.debug", "out/verbose"}),
         "", false},
        {"a file that sets only n_v", Source::TEXT, "n_v = 32;\n", "", {{"n_v", "32"}}, "", true},
        {"scalar conversions", Source::TEXT,
         "n_h = 20;\ncheck_est = false;\ntolerance = 0.5;\ndelta = 3;\n"
         "control_params = { result_file_prefix = \"res\"; k = 7; snr = 20; };\n"
         "lightfield_params = { camera_pixel_consistent = false; };\n"
         "init_params = { use_adjacent = true; hard_power_threshold = 2.5e3; };\n",
         "",
         {{"n_h", "20"}, {"check_est", "false"}, {"tolerance", "0.5"}, {"delta", "3"},
          {"result_file_prefix", "res"}, {"k", "7"}, {"snr", "20"},
          {"camera_pixel_consistent", "false"}, {"use_adjacent", "true"},
          {"hard_power_threshold", "2500"}},
         "", true},
        // A number in quotes would leave the noise of the random source off.
        {"texts of a double key: only exact inf and -inf count, others are reported", Source::TEXT,
         "control_params = { snr = \"30\"; min_distance = \"abc\"; };\n"
         "init_params = { hard_power_threshold = \"-inf\"; };\nrange = \"inf\";\nstep = \"Inf\";\n",
         "", {{"hard_power_threshold", "-inf"}, {"range", "inf"}},
         textLine("snr", "30") + textLine("min_distance", "abc") + textLine("step", "Inf"), true},
        {"enumerations and both method keys", Source::TEXT,
         "method = \"joint_gradient\";\ninit_params = { method = \"manual\"; };\n"
         "control_params = { input_method = \"random_generate\"; };\n",
         "", {{"grad_method", "1"}, {"init_method", "2"}, {"input_method", "1"}}, "", true},
        {"top-level method leaves the initial-estimate method", Source::TEXT,
         "method = \"exhaustive\";\n", "", {{"grad_method", "2"}}, "", true},
        {"method in init_params leaves the search method", Source::TEXT,
         "init_params = { method = \"ofdm_trick\"; };\n", "", {{"init_method", "1"}}, "", true},
        {"enumeration names outside their tables", Source::TEXT,
         "method = \"Gradient\";\ninit_params = { method = \"Voting\"; };\n"
         "control_params = { input_method = \"file\"; };\n",
         "", {},
         errLine(13, "Voting is not one of init enumerates") +
             errLine(13, "file is not one of input enumerates") +
             errLine(13, "Gradient is not one of gradient enumerates"),
         true},
        {"settings of the wrong type keep the member", Source::TEXT,
         "tolerance = true;\nn_v = 1.5;\nn_h = 20L;\nmethod = 2;\n"
         "control_params = { result_file_prefix = 5; };\ninit_params = { optimism = \"yes\"; };\n",
         "", {},
         typeLine("optimism", "String", "boolean") + typeLine("result_file_prefix", "Int", "string") +
             typeLine("n_v", "Float", "unsigned int") + typeLine("n_h", "Int64", "unsigned int") +
             typeLine("method", "Int", "enum GRAD_METHOD") + typeLine("tolerance", "Boolean", "double"),
         true},
        // The library would read a negative integer for an unsigned key as 0.
        {"integers an unsigned key cannot hold keep the member", Source::TEXT,
         "n_v = -1;\nmax_iter = 5000000000L;\nnum_filters = 1;\nws = [3, -5];\nshifts = (2, 4294967296L);\n"
         "perm_matrices = (1, 0, 0, 4294967295L);\n"
         "control_params = { k = -3; n3 = 0; };\nlightfield_params = { n_x = -2147483648; n_y = 0xFFFFFFFF; };\n",
         "",
         {{"num_filters", "1"}, {"ws", "[3,0]"}, {"shifts", "[2,0]"}, {"perm_matrices", "[1,0,0,0]"},
          {"n3", "0"}, {"counts", "ws=2 shifts=2 perm_matrices=4"}},
         valueLine("k", "-3", "unsigned int") + valueLine("n_x", "-2147483648", "unsigned int") +
             // a hexadecimal integer is read in 32 signed bits
             valueLine("n_y", "-1", "unsigned int") + valueLine("n_v", "-1", "unsigned int") +
             valueLine("max_iter", "5000000000", "unsigned int") + valueLine("ws", "-5", "unsigned int array") +
             valueLine("shifts", "4294967296", "unsigned int array") +
             // an Int64 within range is refused for its type, as any Int64 is
             typeLine("perm_matrices", "List", "unsigned int array"),
         true},
        {"arrays", Source::TEXT,
         "num_filters = 1;\nws = [3, 5];\nshifts = [2, 4];\nperm_matrices = [1, 0, 0, 1];\n"
         "init_shifts = [-1, 2];\nfreq_offsets = (0, -3);\n",
         "",
         {{"num_filters", "1"}, {"ws", "[3,5]"}, {"shifts", "[2,4]"}, {"perm_matrices", "[1,0,0,1]"},
          {"init_shifts", "[-1,2]"}, {"freq_offsets", "[0,-3]"},
          {"counts", "ws=2 shifts=2 perm_matrices=4 init_shifts=2 freq_offsets=2"}},
         "", true},
        {"array element of the wrong type", Source::TEXT,
         "num_filters = 1;\nws = (3, 5.5);\ninit_shifts = (-2, \"x\");\n", "",
         {{"num_filters", "1"}, {"ws", "[3,0]"}, {"init_shifts", "[-2,0]"},
          {"counts", "ws=2 init_shifts=2"}},
         typeLine("ws", "List", "unsigned int array") + typeLine("init_shifts", "List", "integer array"),
         true},
        {"array lengths against num_filters", Source::TEXT,
         "num_filters = 2;\nws = [1, 2, 3];\ninit_shifts = [1, 2, 3, 4];\nshifts = [1];\n"
         "perm_matrices = [1, 0, 0, 1];\nfreq_offsets = [0, 0, 0, 0, 0];\n",
         "",
         {{"num_filters", "2"}, {"ws", "[1,2,3]"}, {"init_shifts", "[1,2,3,4]"}, {"shifts", "[1]"},
          {"perm_matrices", "[1,0,0,1]"}, {"freq_offsets", "[0,0,0,0,0]"},
          {"counts", "ws=3 perm_matrices=4 init_shifts=4 freq_offsets=5"}},
         lengthLine("ws", 4) + lengthLine("shifts", 4) + lengthLine("perm_matrices", 8) +
             lengthLine("freq_offsets", 4),
         false},
        {"num_filters 0 with an array, the others missing", Source::TEXT, "shifts = [1, 2];\n", "",
         {{"shifts", "[1,2]"}, {"counts", "shifts=2"}}, lengthLine("shifts", 0), false},
        {"peak list", Source::TEXT,
         "init_params = { num_init_peaks = 2;\n"
         "  init_peaks = ( { x = 1.5; y = 2.25; }, { x = 3; y = 4; } ); };\n",
         "",
         {{"init_peaks", "[(1.5,2.25,0,0) (3,4,0,0)]"}, {"num_init_peaks", "2"}, {"counts", "init_peaks=2"}},
         "", true},
        {"peak list stops at the first entry without a coordinate", Source::TEXT,
         "init_params = { num_init_peaks = 3;\n"
         "  init_peaks = ( { x = 1; y = 2; }, { x = 3; }, { x = 5; y = 6; } ); };\n",
         "", {{"init_peaks", "[(1,2,0,0)]"}, {"num_init_peaks", "1"}},
         MISSING_COORDINATE + errLine(13, "Number of initial peaks 3 does not match actual number 1."),
         false},
        {"entries after a bad one are still checked", Source::TEXT,
         "init_params = { num_init_peaks = 1;\n"
         "  init_peaks = ( { x = 1; y = 2; }, { y = 3; }, { }, 7, { x = 7; y = 8; } ); };\n",
         "", {{"init_peaks", "[(1,2,0,0)]"}, {"num_init_peaks", "1"}},
         repeated(MISSING_COORDINATE, 5), true},
        {"count without a list", Source::TEXT, "init_params = { num_init_peaks = 2; };\n", "", {},
         errLine(13, "Number of initial peaks 2 does not match actual number 0."), false},
        {"directory prefix on file values", Source::TEXT,
         "control_params = { result_file_prefix = \"res\"; debugging_file_prefix = \"NULL\"; };\n", "out",
         texts({"out/res", "out/NULL", "out/init", "out/log", "out/x", "out/y_full.dat",
                "out/ground_truth.debug", "out/verbose"}),
         "", true},
        {"texts under a long directory prefix are cut to 255 characters", Source::TEXT,
         "control_params = { input_file_prefix = \"inputfile\"; logging_file_prefix = \"l\"; };\n", p250,
         texts({p250 + "/y_sf", p250 + "/resu", p250 + "/init", p250 + "/l", p250 + "/inpu",
                p250 + "/y_fu", p250 + "/grou", p250 + "/verb"}),
         "", true},
        {"a long text without prefix is cut to 255 characters", Source::TEXT,
         "control_params = { full_file = \"" + long_text + "\"; };\n", "",
         {{"full_file", long_text.substr(0, 255)}}, "", true},
        {"settings no key reads are reported in file order and ignored", Source::TEXT,
         "snrr = 30.0;\n"
         "control_params = { k = 7; snrr = 30.0; method = \"gradient\"; };\n"
         "init_params = { n3 = 4; method = \"manual\";\n  lightfield_params = { n_x = 3; }; };\n"
         "lightfield_params = { };\noutput_params = { a = 1; };\nsnr = 20.0;\nn_v = 16;\n",
         "",
         {{"k", "7"}, {"init_method", "2"}, {"n_v", "16"}},
         unknownLine("snrr", 1) + unknownLine("control_params.snrr", 2) + unknownLine("control_params.method", 2) +
             unknownLine("init_params.n3", 3) + unknownLine("init_params.lightfield_params", 4) +
             unknownLine("output_params", 6) + unknownLine("snr", 7),
         true},
        {"group name holding a plain value", Source::TEXT,
         "init_params = 3;\nn_v = 32;\ncontrol_params = { k = 9; };\nlightfield_params = \"none\";\n", "",
         {{"n_v", "32"}, {"k", "9"}},
         repeated(typeLine("init_params", "Int", "Group"), 11) +
             repeated(typeLine("lightfield_params", "String", "Group"), 5),
         true},
    };
}

// What the run driver does: defaults under the prefix, descriptors, file.
TEST(ReadAllParams, FileCases) {
    for (const FileCase& c : fileCases()) {
        SCOPED_TRACE(c.title);
        // The file is created for the cases without one too; they simply do not pass its path.
        TempFile file(c.file_text);
        const char* path = c.source == Source::NO_FILE ? nullptr : file.path().c_str();
        // An empty prefix is turned into a null pointer, which stands for no directory at all, so
        // names stay "y_sfft" without a leading slash.
        const char* io_prefix = c.io_prefix.empty() ? nullptr : c.io_prefix.c_str();
        Params params;
        // The prefix is needed here and again in readAllParams. This call puts it before the
        // default names, and the later one puts it before names that come from the file, as in
        // "out/res" beside "out/init". Running this after reading would overwrite what the file
        // had set.
        params.writeDefaults(io_prefix);
        params.constructMetaParams();
        // Started after the setup, so the text compared below comes from readAllParams alone.
        ErrCapture capture;
        const bool result = params.readAllParams(path, io_prefix);
        EXPECT_EQ(capture.text(), c.lines);
        EXPECT_EQ(result, c.result);
        // Members that the case does not name are held to their defaults, so a key that spills
        // into another member is caught.
        expectValues(params, merged(DEFAULTS, c.changed));
    }
}

// A named file that cannot be used ends the process before any key is
// read: a run on every default would go on to a data file never named.
TEST(ReadAllParamsDeathTest, FileThatCannotBeReadOrParsedEndsTheProcess) {
    TempFile malformed("n_v = 32;\nn_h = ;\n");
    // What some editors write at the start of a UTF-8 file.
    TempFile byte_order_mark("\xEF\xBB\xBFn_v = 32;\n");
    struct Case {
        const char* path;
        std::string line;
    };
    // The paths point into the TempFile objects above, which must stay alive until the loop has
    // ended. The third message adds an explanation to the parser's bare "syntax error" when the
    // file starts with the three mark bytes.
    const Case cases[] = {
        {MISSING_PATH, lineRegex(10, std::string("I/O error while reading parameter file ") + MISSING_PATH)},
        {malformed.path().c_str(), lineRegex(14, "Parse error at " + malformed.path() + ": 2 - syntax error")},
        {byte_order_mark.path().c_str(),
         lineRegex(14, "Parse error at " + byte_order_mark.path() +
                           ": 1 - syntax error: the file starts with a UTF-8 byte-order mark (EF BB BF), which "
                           "the parser does not read; save the file without it")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Params params;
        // The descriptors are built before the death check, so what ends the process is the file
        // and not an empty key table.
        params.constructMetaParams();
        // The statement runs in a child process, so the exit does not end the test program and
        // params stays unchanged here. The anchors require the message to be the entire error
        // output, which rules out a line about any key.
        EXPECT_EXIT(params.readAllParams(c.path, nullptr), ::testing::ExitedWithCode(255), "^" + c.line + "$");
    }
}

// Every key of the table, each in its group and in reading order, set to a
// value that its conversion refuses: the messages show the reading order,
// each key's group and its expected type.
TEST(ReadAllParams, EveryKeyInItsGroupAndReadingOrder) {
    // An empty group stands for the top level of the file. The type is the wording used in the
    // message, which also tells the two keys called method apart.
    struct Key {
        const char* group;
        const char* name;
        const char* type;
    };
    // The rows must stand in reading order, since the expected text is built by walking them. A
    // new key needs a row at the place where it is read, or the size check and the text comparison
    // fail.
    const Key keys[] = {
        {"init_params", "init_peaks", "peakslist"},
        {"init_params", "num_init_peaks", "unsigned int"},
        {"init_params", "max_voting_iter", "unsigned int"},
        {"init_params", "method", "enum INIT_METHOD"},
        {"init_params", "soft_power_threshold", "double"},
        {"init_params", "hard_power_threshold", "double"},
        {"init_params", "max_soft_power_threshold", "double"},
        {"init_params", "min_soft_threshold_step", "double"},
        {"init_params", "voting_threshold", "double"},
        {"init_params", "optimism", "boolean"},
        {"init_params", "use_adjacent", "boolean"},
        {"control_params", "result_file_prefix", "string"},
        {"control_params", "debugging_file_prefix", "string"},
        {"control_params", "init_file_prefix", "string"},
        {"control_params", "logging_file_prefix", "string"},
        {"control_params", "input_file_prefix", "string"},
        {"control_params", "full_file", "string"},
        {"control_params", "ground_truth_debugging", "string"},
        {"control_params", "verbos_file_prefix", "string"},
        {"control_params", "input_method", "enum INPUT_METHOD"},
        {"control_params", "n3", "unsigned int"},
        {"control_params", "k", "unsigned int"},
        {"control_params", "snr", "double"},
        {"control_params", "min_distance", "double"},
        {"lightfield_params", "n_x", "unsigned int"},
        {"lightfield_params", "n_y", "unsigned int"},
        {"lightfield_params", "lam_thickness", "unsigned int"},
        {"lightfield_params", "camera_pixel_consistent", "boolean"},
        {"lightfield_params", "impose_dim_gap", "boolean"},
        {"", "n_v", "unsigned int"},
        {"", "n_h", "unsigned int"},
        {"", "num_filters", "unsigned int"},
        {"", "max_iter", "unsigned int"},
        {"", "residue_window_size", "unsigned int"},
        {"", "max_change", "unsigned int"},
        {"", "ws", "unsigned int array"},
        {"", "shifts", "unsigned int array"},
        {"", "perm_matrices", "unsigned int array"},
        {"", "init_shifts", "integer array"},
        {"", "freq_offsets", "integer array"},
        {"", "method", "enum GRAD_METHOD"},
        {"", "subtract_and_shift_enabled", "boolean"},
        {"", "commit_step_by_step", "boolean"},
        {"", "fix_time_samples", "boolean"},
        {"", "check_est", "boolean"},
        {"", "tolerance", "double"},
        {"", "delta", "double"},
        {"", "step", "double"},
        {"", "range", "double"},
        {"", "epsilon", "double"},
        {"", "min_peak_distance", "double"},
        {"", "amend_peak_tolerance", "double"},
        {"", "noticable_change", "double"},
        {"", "power_diff_threshold", "double"},
        {"", "reasonable_bucket_power", "double"},
        {"", "checkest_min_distance", "double"},
        {"", "scaling_threshold", "double"},
    };
    // A one-element list holding a text: no scalar conversion takes a list,
    // no array takes a text element, and a text is no peak entry.
    std::map<std::string, std::string> groups;
    std::string expected;
    for (const Key& key : keys) {
        // The settings are collected by group because the file must hold each group as one block,
        // whatever the order of the rows.
        groups[key.group] += std::string(key.name) + " = ( \"a\" );\n";
        // The peak list does accept a list, so its message is not about the type: its one entry is
        // a text and lacks both x and y, which gives two lines.
        expected += std::string(key.type) == "peakslist" ? repeated(MISSING_COORDINATE, 2)
                                                         : typeLine(key.name, "List", key.type);
    }
    // The top-level settings are written first although they are read last, so the messages cannot
    // get their order from the file.
    std::string text = groups[""];
    for (const char* group : {"init_params", "control_params", "lightfield_params"})
        text += std::string(group) + " = {\n" + groups[group] + "};\n";
    // The length checks come after all keys have been read and have an order of their own, with
    // init_shifts ahead of shifts. num_filters was refused and is still 0, so the expected length
    // is 0 while each array holds one element.
    for (const char* array : {"ws", "init_shifts", "shifts", "perm_matrices", "freq_offsets"})
        expected += lengthLine(array, 0);

    TempFile file(text);
    // There is no writeDefaults call here. The defaults expected below are therefore those a new
    // record already has after constructMetaParams.
    Params params;
    params.constructMetaParams();
    // Stops the test when a key has been added to or removed from the record without a matching
    // row, before the long text comparison obscures the cause.
    ASSERT_EQ(params.meta_params.size(), std::size(keys));
    ErrCapture capture;
    // False because of the array lengths. The type messages alone would leave the result true.
    EXPECT_FALSE(params.readAllParams(file.path().c_str(), nullptr));
    EXPECT_EQ(capture.text(), expected);
    // Each array keeps its length of one with the refused element read as 0, and a count of 1 does
    // not show in counts. The peak list has dropped its only entry, so its count of 0 does.
    expectValues(params, merged(DEFAULTS, {{"ws", "[0]"},
                                           {"init_shifts", "[0]"},
                                           {"shifts", "[0]"},
                                           {"perm_matrices", "[0]"},
                                           {"freq_offsets", "[0]"},
                                           {"counts", "init_peaks=0"}}));
}

// No member of the record has the integer type, so the conversion is
// exercised on a descriptor of its own.
TEST(ReadConfig, IntegerKey) {
    struct Case {
        const char* text;
        int value;
        std::string lines;
        bool result;
    };
    // The target starts at 3, so 3 in the value column means it was left alone. A missing key is
    // no failure and returns true, while a wrong type returns false; 2.5 is refused and not
    // truncated to 2.
    const Case cases[] = {
        {"value = -7;", -7, "", true},
        {"other = 1;", 3, "", true},
        {"value = 2.5;", 3, typeLine("value", "Float", "integer"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The root handed to the descriptor below refers into this object, so it has to outlive
        // the readConfig call.
        libconfig::Config config;
        config.readString(c.text);
        int target = 3;
        Params::MetaParam meta(0, 0, &target, "value");
        // The descriptor looks its key up under this setting. Since readAllParams is not involved
        // here, the test has to set it before reading.
        meta.root = &config.getRoot();
        ErrCapture capture;
        EXPECT_EQ(meta.readConfig(nullptr), c.result);
        EXPECT_EQ(target, c.value);
        EXPECT_EQ(capture.text(), c.lines);
    }
}

TEST(WriteDefaults, RestoresEveryKeyAfterAFile) {
    TempFile file(
        "n_v = 32;\nws = [1, 2];\nmethod = \"exhaustive\";\n"
        "init_params = { num_init_peaks = 1; init_peaks = ( { x = 1; y = 2; } ); };\n"
        "control_params = { full_file = \"f\"; snr = 3; };\n");
    Params params;
    params.constructMetaParams();
    // Keeps the length message about ws out of the test output: the file gives two elements while
    // num_filters is 0. Neither that text nor the false result is of interest here.
    ErrCapture capture;
    params.readAllParams(file.path().c_str(), nullptr);
    params.writeDefaults(nullptr);
    // writeDefaults restores the members but not the descriptors, so the count of ws is still 2
    // although the array is empty again. The peak list was read with one entry, and a count of 1
    // does not show.
    expectValues(params, merged(DEFAULTS, {{"counts", "ws=2"}}));
}

// The example for data files repeats the bank and settings of the random
// example; they differ only in the source and the random source's keys.
TEST(ReadAllParams, ExamplesShareTheirBankAndSettings) {
    // Loads one example in the same order of calls as the run driver and returns its input method
    // together with the remaining values. The values are strings of their own, so they outlast the
    // record.
    const auto read = [](const char* file) {
        Params params;
        params.writeDefaults(nullptr);
        params.constructMetaParams();
        ErrCapture capture;
        EXPECT_TRUE(params.readAllParams((std::string(KELVORANT_SOURCE_DIR) + "/examples/" + file).c_str(), nullptr));
        // An empty text also means that the example holds no setting that goes unread, since each
        // of those would be reported.
        EXPECT_EQ(capture.text(), "") << file;
        Values values = describe(params);
        // These are the members in which the two examples may differ. Everything left in the map,
        // the array counts included, must be equal.
        for (const char* key : {"input_method", "n3", "k", "snr", "min_distance", "full_file",
                                "ground_truth_debugging"})
            values.erase(key);
        // The input method travels beside the map, from which it was just erased, so that each
        // file can be checked against its own enumerator.
        return std::make_pair(params.input_method, values);
    };
    const auto random = read("random_slices.cfg");
    const auto file = read("file_slices.cfg");
    EXPECT_EQ(random.first, random_generate);
    EXPECT_EQ(file.first, file_input);
    EXPECT_EQ(file.second, random.second);
    // This name was not erased above, so it takes part in the comparison; here its actual value is
    // fixed as well.
    EXPECT_EQ(file.second.at("input_file_prefix"), "x");
}

TEST(ParamsDestructor, ReleasesTheSincBuffers) {
    // Both buffers need storage of their own first, or the zero capacity checked below would hold
    // without the destructor doing anything. They belong to Utils and not to one record, so
    // destroying any Params empties them for all users.
    Utils::horizontalSinc.assign(16, {1.0, 0.0});
    Utils::verticalSinc.assign(15, {1.0, 0.0});
    { Params params; }
    // Capacity is tested because size is not enough: clearing a vector brings its size to 0 but
    // keeps the memory allocated.
    EXPECT_EQ(Utils::horizontalSinc.capacity(), 0u);
    EXPECT_EQ(Utils::verticalSinc.capacity(), 0u);
}

}  // namespace
