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

const std::set<std::string> GROUPS = {"own-data", "light-field", "cluster"};

// Bounds of the reconstruction errors the snippets reach. Measured: 0.33,
// 0.096 and 0.10 for the three slices of slices.py (the shipped setting
// misses weak peaks there), 0.0000 for the light field.
constexpr double OWN_DATA_ERROR = 0.5;
constexpr double LIGHT_FIELD_ERROR = 0.01;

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
// id of its "#SBATCH --array=FIRST-LAST" line, with SLURM_ARRAY_TASK_ID set
// and standard output and error in its "#SBATCH --output" file (%a the task
// id), as the array's tasks would, and fails when a task fails.
const char* const SBATCH = R"SH(#!/bin/sh
range=$(sed -n 's/^#SBATCH --array=//p' "$1")
output=$(sed -n 's/^#SBATCH --output=//p' "$1")
for id in $(seq "${range%-*}" "${range#*-}"); do
  SLURM_ARRAY_TASK_ID=$id sh "$1" > "$(echo "$output" | sed "s/%a/$id/g")" 2>&1 || exit 1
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

    // The group's blocks in README order, with before_runs called before
    // the first block that runs and after_run after each one; returns what
    // the last block that ran printed.
    std::string runGroup(const std::string& group, const std::function<void()>& before_runs = nullptr,
                         const std::function<void(const Block&)>& after_run = nullptr) {
        std::string printed;
        int runs = 0;
        for (const Block& b : parseReadme().blocks) {
            if (std::find(b.groups.begin(), b.groups.end(), group) == b.groups.end()) continue;
            const std::string name = b.file.empty() ? "block." + b.language : b.file;
            std::ofstream(dir_ / name) << b.text;
            if (!b.file.empty()) continue;
            if (runs++ == 0 && before_runs) before_runs();
            const std::string command = b.language == "python" ? "python3 " + name : "sh -e " + name;
            const int status = shell(command, &printed);
            EXPECT_EQ(status, 0) << "README line " << b.line << ":\n" << b.text << printed;
            if (status != 0) break;
            if (after_run) after_run(b);
        }
        EXPECT_GT(runs, 0) << group;
        return printed;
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

// The light field goes through its slices, three processes and back; the
// snippet prints the relative error of the light field it rebuilt.
TEST_F(ReadmeRun, LightFieldComesBackFromItsSlices) {
    if (!OPTIMISED) GTEST_SKIP() << "the README's recoveries run in the optimised build";
    const std::string printed = runGroup("light-field");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(printed, m, std::regex(R"(light field relative error (\S+))"))) << printed;
    EXPECT_LT(std::stod(m[1]), LIGHT_FIELD_ERROR) << printed;
    unsigned slices = 0;
    for (int p = 0; p < 3; ++p) {
        char name[16];
        std::snprintf(name, sizeof name, "y_sfft_%04d.dat", p);
        slices += readResults(dir_ / name, 2, 4).count;
    }
    EXPECT_EQ(slices, 9u);
}

// The launchers of "Many slices, many processes" on three numbered copies of
// the data file of slices.py, with the vote alone (max_iter 0), so that the
// group is quick in every build: each launcher has every process write its
// own numbered outputs, the same for all of them.
TEST_F(ReadmeRun, LaunchersRunEveryProcessOnItsOwnFile) {
    constexpr int PROCESSES = 3;
    const auto numbered = [](const char* format, int p) {
        char name[32];
        std::snprintf(name, sizeof name, format, p);
        return std::string(name);
    };
    const auto prepare = [&] {
        std::string printed;
        ASSERT_EQ(shell("python3 slices.py", &printed), 0) << printed;
        for (int p = 1; p < PROCESSES; ++p) fs::copy_file(dir_ / "x_0000.dat", dir_ / numbered("x_%04d.dat", p));
        std::string config = readFile(dir_ / "examples" / "file_slices.cfg");
        const std::string max_iter = "max_iter = 100;";
        ASSERT_NE(config.find(max_iter), std::string::npos);
        config.replace(config.find(max_iter), max_iter.size(), "max_iter = 0;");
        std::ofstream(dir_ / "light_field.cfg") << config;
        std::ofstream(dir_ / "hosts") << ":\n";
    };
    std::vector<std::string> first;  // the result files of the first launcher
    int launchers = 0;
    const auto check = [&](const Block& b) {
        SCOPED_TRACE(testing::Message() << "README line " << b.line);
        ++launchers;
        std::vector<std::string> results;
        for (int p = 0; p < PROCESSES; ++p) {
            const fs::path name = dir_ / numbered("y_sfft_%04d.dat", p);
            EXPECT_EQ(readResults(name, 1).count, 3u) << name;
            EXPECT_EQ(readPeakRecords(dir_ / numbered("result_%04d.debug", p)).size(), 3u);
            EXPECT_TRUE(fs::exists(dir_ / numbered("run_%d.log", p)));
            results.push_back(readFile(name));
            fs::remove(name);
            fs::remove(dir_ / numbered("run_%d.log", p));
        }
        if (first.empty()) first = results;
        EXPECT_EQ(results, first);
    };
    runGroup("cluster", prepare, check);
    EXPECT_EQ(launchers, 3);
}

}  // namespace
