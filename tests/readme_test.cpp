// The README's snippets, run as a reader runs them. Each fenced block of
// the README carries a marker on the line before it:
//
//   <!-- run: GROUP [GROUP ...][; file NAME] -->
//
// The blocks of a group run in README order in a fresh directory laid out
// like the top of the source tree (examples/, build/release/kelvorant). A
// block with a file name is only saved under that name (a module, a job
// script); any other runs: Python blocks with the python3 that imports
// numpy, chosen at configure time, shell blocks with sh -e, both with that
// python3 first on PATH. The tests then check what the blocks wrote.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/dft.h"
#include "support/program_files.h"
#include "support/recovery_fixture.h"

namespace {

using namespace ProgramFiles;

struct Block {
    int line;  // of the opening fence
    std::vector<std::string> groups;
    std::string file;      // empty: the block runs
    std::string language;  // "python" or "sh"
    std::string text;
};

struct Readme {
    std::vector<Block> blocks;
    std::vector<int> unmarked;  // lines of fences without a marker
};

Readme parseReadme() {
    std::ifstream in(std::string(KELVORANT_SOURCE_DIR) + "/README.md");
    const std::regex marker(R"(<!-- run: ([^;]*?)(; file (\S+))? -->)");
    Readme readme;
    std::string line, previous;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.rfind("```", 0) != 0) {
            previous = line;
            continue;
        }
        std::smatch m;
        if (!std::regex_match(previous, m, marker)) readme.unmarked.push_back(number);
        Block block{number, {}, m.size() > 3 ? m[3].str() : "", line.substr(3), ""};
        std::istringstream groups(m.size() > 1 ? m[1].str() : "");
        for (std::string g; groups >> g;) block.groups.push_back(g);
        while (std::getline(in, line) && line.rfind("```", 0) != 0) {
            ++number;
            block.text += line + "\n";
        }
        ++number;
        readme.blocks.push_back(block);
        previous.clear();
    }
    return readme;
}

const std::set<std::string> GROUPS = {"own-data", "light-field", "cluster", "formats"};

// Bounds of the reconstruction errors the snippets reach. Measured: 0.33,
// 0.096 and 0.10 for the three slices of slices.py (the shipped setting
// misses weak peaks there), 0.0000 for the light field.
constexpr double OWN_DATA_ERROR = 0.5;
constexpr double LIGHT_FIELD_ERROR = 0.01;
constexpr double LIGHT_FIELD_PSNR = 40.0;

// Every fence is marked, with a language the tests run, and every group is
// one that a test below runs.
TEST(Readme, EveryBlockIsMarkedForAGroupThatRuns) {
    const Readme readme = parseReadme();
    EXPECT_EQ(readme.unmarked, std::vector<int>{});
    std::set<std::string> seen;
    for (const Block& b : readme.blocks) {
        EXPECT_TRUE(b.language == "python" || b.language == "sh") << "line " << b.line << ": " << b.language;
        EXPECT_FALSE(b.groups.empty()) << "line " << b.line;
        seen.insert(b.groups.begin(), b.groups.end());
    }
    EXPECT_EQ(seen, GROUPS);
}

// Slurm is not installed here: this sbatch runs the job script once per task
// id of its --array=LIST (ids and FIRST-LAST ranges, comma separated) with
// the script's arguments and SLURM_ARRAY_TASK_ID set, and standard output
// and error in its "#SBATCH --output" file (%a the task id), as the array's
// tasks would; it fails when a task fails.
const char* const SBATCH = R"SH(#!/bin/sh
array=${1#--array=}
shift
script=$1; shift
output=$(sed -n 's/^#SBATCH --output=//p' "$script")
for range in $(echo "$array" | tr , ' '); do
  for id in $(seq "${range%-*}" "${range#*-}"); do
    SLURM_ARRAY_TASK_ID=$id sh "$script" "$@" > "$(echo "$output" | sed "s/%a/$id/g")" 2>&1 || exit 1
  done
done
echo "Submitted batch job 1"
)SH";

class ReadmeRun : public testing::Test {
protected:
    ReadmeRun() : temp_("readme_test"), dir_(temp_.path()) {}

    void SetUp() override {
        ASSERT_STRNE(KELVORANT_PYTHON, "")
            << "no python3 that imports numpy was found when the build was configured: install "
               "python3-numpy (README, set-up line) and configure again";
        fs::create_directories(dir_ / "build" / "release");
        fs::create_directories(dir_ / "bin");
        fs::create_symlink(std::string(KELVORANT_SOURCE_DIR) + "/examples", dir_ / "examples");
        fs::create_symlink(KELVORANT_EXE, dir_ / "build" / "release" / "kelvorant");
        // A wrapper, not a link: a virtual environment's python finds its
        // packages from the path it was started by.
        std::ofstream(dir_ / "bin" / "python3") << "#!/bin/sh\nexec '" KELVORANT_PYTHON "' \"$@\"\n";
        fs::permissions(dir_ / "bin" / "python3", fs::perms::owner_all);
        std::ofstream(dir_ / "bin" / "sbatch") << SBATCH;
        fs::permissions(dir_ / "bin" / "sbatch", fs::perms::owner_all);
    }

    // Runs a command in the directory with its bin first on PATH; standard
    // output and error go to out.
    int shell(const std::string& command, std::string* out) {
        const std::string line = "cd '" + dir_.string() + "' && PATH='" + (dir_ / "bin").string() +
                                 "':\"$PATH\" " + command + " > block.out 2>&1";
        const int status = std::system(line.c_str());
        *out = readFile(dir_ / "block.out");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Saves the block under its file name, or runs it; returns the status
    // of the run (0 for a saved block) with what it printed in *printed.
    int runBlock(const Block& b, std::string* printed) {
        const std::string name = b.file.empty() ? "block." + b.language : b.file;
        std::ofstream(dir_ / name) << b.text;
        if (!b.file.empty()) return 0;
        return shell(b.language == "python" ? "python3 " + name : "sh -e " + name, printed);
    }

    // The group's blocks in README order, with before_runs called before
    // the first block that runs and after_run after each one; returns what
    // the last block that ran printed.
    std::string runGroup(const std::string& group, const std::function<void()>& before_runs = nullptr,
                         const std::function<void(const Block&)>& after_run = nullptr) {
        std::string printed;
        int runs = 0;
        for (const Block& b : groupBlocks(group)) {
            if (b.file.empty() && runs++ == 0 && before_runs) before_runs();
            const int status = runBlock(b, &printed);
            EXPECT_EQ(status, 0) << "README line " << b.line << ":\n" << b.text << printed;
            if (status != 0) break;
            if (b.file.empty() && after_run) after_run(b);
        }
        EXPECT_GT(runs, 0) << group;
        return printed;
    }

    static std::vector<Block> groupBlocks(const std::string& group) {
        std::vector<Block> blocks;
        for (const Block& b : parseReadme().blocks)
            if (std::find(b.groups.begin(), b.groups.end(), group) != b.groups.end()) blocks.push_back(b);
        return blocks;
    }

    TempDir temp_;
    fs::path dir_;
};

// Whole recoveries of 15 x 15 slices take seconds each in the optimised
// build and minutes unoptimised: those groups run in the optimised build.
#ifdef NDEBUG
constexpr bool OPTIMISED = true;
#else
constexpr bool OPTIMISED = false;
#endif

// The data file that slices.py writes comes back from the shipped example
// with its spectrum: the program's reconstruction against the DFT of the
// samples the snippet wrote.
TEST_F(ReadmeRun, OwnDataSnippetsRecoverTheirSlices) {
    if (!OPTIMISED) GTEST_SKIP() << "the README's recoveries run in the optimised build";
    const std::string printed = runGroup("own-data");
    EXPECT_NE(printed.find("slice [2] relative error"), std::string::npos) << printed;
    const ResultFile data = readResults(dir_ / "x_0000.dat", 1);
    const ResultFile results = readResults(dir_ / "y_sfft_0000.dat", 1);
    ASSERT_EQ(data.count, 3u);
    ASSERT_EQ(results.count, 3u);
    setGrid(N_V, N_H);
    for (unsigned s = 0; s < 3; ++s) {
        EXPECT_EQ(results.indices[s], data.indices[s]);
        const std::vector<Complex> truth = spectrumOf(data.spectra[s]);
        double diff = 0.0, norm = 0.0;
        for (unsigned i = 0; i < CELLS; ++i) {
            diff += std::norm(results.spectra[s][i] - truth[i]);
            norm += std::norm(truth[i]);
        }
        EXPECT_LT(std::sqrt(diff / norm), OWN_DATA_ERROR) << "slice " << s;
    }
    EXPECT_EQ(readPeakRecords(dir_ / "result_0000.debug").size(), 3u);
}

// The light field goes through the slices of half its frequencies, one
// process per data file, and back; the snippet prints the relative error
// and the PSNR of the light field it rebuilt.
TEST_F(ReadmeRun, LightFieldComesBackFromItsSlices) {
    if (!OPTIMISED) GTEST_SKIP() << "the README's recoveries run in the optimised build";
    const std::string printed = runGroup("light-field");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(printed, m, std::regex(R"(light field relative error (\S+))"))) << printed;
    EXPECT_LT(std::stod(m[1]), LIGHT_FIELD_ERROR) << printed;
    ASSERT_TRUE(std::regex_search(printed, m, std::regex(R"(PSNR (\S+) dB)"))) << printed;
    EXPECT_GT(std::stod(m[1]), LIGHT_FIELD_PSNR) << printed;
    // (0, 0), (0, 1), (1, 0), (1, 1) and (1, 2) of the 3 x 3 frequencies, three to a process.
    const unsigned counts[] = {3, 2};
    for (int p = 0; p < 2; ++p) {
        char name[16];
        std::snprintf(name, sizeof name, "y_sfft_%04d.dat", p);
        EXPECT_EQ(readResults(dir_ / name, 2, 4).count, counts[p]) << name;
    }
    EXPECT_FALSE(fs::exists(dir_ / "x_0002.dat"));
}

std::string numbered(const char* format, int p) {
    char name[32];
    std::snprintf(name, sizeof name, format, p);
    return name;
}

// The launchers of "Many slices, many processes" run on numbered copies of
// the data file of slices.py, with the vote alone (max_iter 0), so that
// they are quick in every build.
class LauncherRun : public ReadmeRun {
protected:
    // The group's files (slices.py, job.sh) saved, and the numbered data
    // files of the processes written.
    void prepare(int processes) {
        std::string printed;
        for (const Block& b : groupBlocks("cluster"))
            if (!b.file.empty()) runBlock(b, &printed);
        ASSERT_EQ(shell("python3 slices.py", &printed), 0) << printed;
        for (int p = 1; p < processes; ++p) fs::copy_file(dir_ / "x_0000.dat", dir_ / numbered("x_%04d.dat", p));
        std::string config = readFile(dir_ / "examples" / "file_slices.cfg");
        const std::string max_iter = "max_iter = 100;";
        ASSERT_NE(config.find(max_iter), std::string::npos);
        config.replace(config.find(max_iter), max_iter.size(), "max_iter = 0;");
        std::ofstream(dir_ / "light_field.cfg") << config;
        std::ofstream(dir_ / "hosts") << ":\n";
    }

    // Process p wrote its three outputs, a record per slice, and its log.
    void expectOutputs(int p) {
        SCOPED_TRACE(testing::Message() << "process " << p);
        EXPECT_EQ(readResults(dir_ / numbered("y_sfft_%04d.dat", p), 1).count, 3u);
        EXPECT_EQ(readPeakRecords(dir_ / numbered("result_%04d.debug", p)).size(), 3u);
        EXPECT_EQ(readPeakRecords(dir_ / numbered("init_%04d.debug", p)).size(), 3u);
        EXPECT_TRUE(fs::exists(dir_ / numbered("run_%d.log", p)));
    }

    void removeOutputs(int processes) {
        for (int p = 0; p < processes; ++p)
            for (const char* format : {"y_sfft_%04d.dat", "result_%04d.debug", "init_%04d.debug", "run_%d.log"})
                fs::remove(dir_ / numbered(format, p));
    }

    // The cluster group's block that holds text; saved blocks come first.
    Block blockWith(const std::string& text) {
        for (const Block& b : groupBlocks("cluster"))
            if (b.text.find(text) != std::string::npos) return b;
        ADD_FAILURE() << "no cluster block holds " << text;
        return {};
    }
};

// Each launcher has every process write its own numbered outputs, the same
// for all of them; the rerun of the failed processes, after none failed,
// runs nothing.
TEST_F(LauncherRun, EveryProcessRunsOnItsOwnFile) {
    constexpr int PROCESSES = 3;
    std::vector<std::string> first;  // the result files of the first launcher
    int launchers = 0;
    const auto check = [&](const Block& b) {
        SCOPED_TRACE(testing::Message() << "README line " << b.line);
        if (b.text.find("--retry-failed") != std::string::npos) {
            EXPECT_FALSE(fs::exists(dir_ / "y_sfft_0000.dat"));
            return;
        }
        ++launchers;
        std::vector<std::string> results;
        for (int p = 0; p < PROCESSES; ++p) {
            expectOutputs(p);
            results.push_back(readFile(dir_ / numbered("y_sfft_%04d.dat", p)));
        }
        removeOutputs(PROCESSES);
        if (first.empty()) first = results;
        EXPECT_EQ(results, first);
    };
    runGroup("cluster", [&] { prepare(PROCESSES); }, check);
    EXPECT_EQ(launchers, 3);
}

// One process of four fails (its data file ends inside the header, status
// 255), and the xargs recipe runs them one at a time (nproc says 1), the
// failing one second: every other process still runs, the failed one is
// named with its log, and the batch ends with a status that says so. GNU
// parallel does the same, and its rerun, once the file is mended, runs only
// the failed process.
TEST_F(LauncherRun, FailedProcessStopsNoOther) {
    constexpr int PROCESSES = 4, FAILING = 1;
    prepare(PROCESSES);
    const std::string good = readFile(dir_ / "x_0000.dat");
    std::ofstream(dir_ / numbered("x_%04d.dat", FAILING), std::ios::binary) << good.substr(0, 10);
    std::ofstream(dir_ / "bin" / "nproc") << "#!/bin/sh\necho 1\n";
    fs::permissions(dir_ / "bin" / "nproc", fs::perms::owner_all);

    std::string printed;
    EXPECT_EQ(runBlock(blockWith("xargs"), &printed), 123) << printed;
    EXPECT_NE(printed.find("process 1 failed with status 255: see run_1.log\n"), std::string::npos) << printed;
    EXPECT_NE(readFile(dir_ / "run_1.log").find("IO error: reading header of x_0001.dat"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "y_sfft_0001.dat"));
    for (int p = 0; p < PROCESSES; ++p)
        if (p != FAILING) expectOutputs(p);
    removeOutputs(PROCESSES);

    EXPECT_EQ(runBlock(blockWith("parallel --sshloginfile"), &printed), 1) << printed;
    for (int p = 0; p < PROCESSES; ++p)
        if (p != FAILING) expectOutputs(p);
    EXPECT_FALSE(fs::exists(dir_ / "y_sfft_0001.dat"));
    removeOutputs(PROCESSES);

    std::ofstream(dir_ / numbered("x_%04d.dat", FAILING), std::ios::binary) << good;
    EXPECT_EQ(runBlock(blockWith("--retry-failed"), &printed), 0) << printed;
    expectOutputs(FAILING);
    for (int p = 0; p < PROCESSES; ++p) {
        if (p == FAILING) continue;
        EXPECT_FALSE(fs::exists(dir_ / numbered("y_sfft_%04d.dat", p))) << p;
    }
}

// In a directory without numbered data files the xargs recipe starts no
// process, says so and ends non-zero; the light-field section runs the same
// recipe after writing its data files.
TEST_F(LauncherRun, XargsRecipeWithoutDataFilesSaysSoAndFails) {
    const Block recipe = blockWith("xargs");
    std::string printed;
    EXPECT_EQ(runBlock(recipe, &printed), 1) << printed;
    EXPECT_NE(printed.find("no numbered data file x_P.dat here: no process started\n"), std::string::npos)
        << printed;
    EXPECT_FALSE(fs::exists(dir_ / "run_0.log"));

    const std::vector<Block> light_field = groupBlocks("light-field");
    const auto runs_recipe = [&recipe](const Block& b) {
        const std::string& text = b.text;
        return text.size() > recipe.text.size() &&
               text.compare(text.size() - recipe.text.size(), std::string::npos, recipe.text) == 0;
    };
    EXPECT_TRUE(std::any_of(light_field.begin(), light_field.end(), runs_recipe));
}

// Without a directory prefix, the parameter file's prefixes put every file
// under run1/ and "NULL" switches the debug records off.
TEST_F(ReadmeRun, OutputSwitchedOffUnderADirectory) {
    if (!OPTIMISED) GTEST_SKIP() << "the README's recoveries run in the optimised build";
    const std::string printed = runGroup("formats");
    std::set<std::string> listed;
    std::istringstream lines(printed);
    for (std::string line; std::getline(lines, line);) listed.insert(line);
    EXPECT_EQ(listed, (std::set<std::string>{"init_0000.debug", "run.log", "x_0000.dat", "x_init_0000.dat",
                                             "y_sfft_0000.dat"}));
    EXPECT_EQ(readResults(dir_ / "run1" / "y_sfft_0000.dat", 1).count, 3u);
    EXPECT_FALSE(fs::exists(dir_ / "NULL_0000.debug"));
    EXPECT_FALSE(fs::exists(dir_ / "result_0000.debug"));
}

}  // namespace
