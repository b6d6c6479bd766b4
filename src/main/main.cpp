// The program: reads the command line, runs the slices and prints the total
// CPU time. Arguments, each optional in turn: parameter file, process index,
// process count, directory prefix of the data and output files.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "common/common.h"
#include "main/sfft.h"
#include "params/params.h"

namespace {

// A text argument must fit its field of 255 characters and a terminating
// zero; a longer one is refused rather than cut into another name.
void copyText(char (&field)[TEXT_LENGTH], const char* text, const char* name) {
    const size_t length = std::strlen(text);
    if (length >= TEXT_LENGTH)
        Debug::fatalErrLn(Kelvorant::INVALID_PARAMETER, "main: %s holds %zu characters, more than %d",
                          name, length, TEXT_LENGTH - 1);
    std::memcpy(field, text, length + 1);
}

// The whole argument must be one base-10 integer within [low, high].
long long readInteger(const char* text, const char* name, long long low, long long high) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || value < low || value > high)
        Debug::fatalErrLn(Kelvorant::INVALID_PARAMETER,
                          "main: %s = \"%s\" is not a base-10 integer from %lld to %lld", name, text, low,
                          high);
    return value;
}

// "IO error: writing failed, y_sfft_0000.dat and result_0000.debug are incomplete"
std::string describeIncomplete(const std::vector<std::string>& names) {
    std::string list;
    for (size_t i = 0; i < names.size(); ++i)
        list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return "IO error: writing failed, " + list + (names.size() == 1 ? " is" : " are") + " incomplete";
}

}  // namespace

int main(int argc, char** argv) {
    Utils::installAllocationHandler();
    char param_file_name[TEXT_LENGTH] = "";
    char io_prefix[TEXT_LENGTH] = "";
    int paral_id = 0;
    unsigned num_parals = 1;

    // Echoed from the last given argument back to the first.
    if (argc > 4) {
        copyText(io_prefix, argv[4], "io_prefix");
        std::fprintf(stderr, "io_prefix = %s\n", io_prefix);
    }
    if (argc > 3) {
        num_parals = static_cast<unsigned>(readInteger(argv[3], "num_parals", 1, UINT_MAX));
        std::fprintf(stderr, "num_parals = %d\n", static_cast<int>(num_parals));
    }
    if (argc > 2) {
        paral_id = static_cast<int>(readInteger(argv[2], "paral_id", INT_MIN, INT_MAX));
        std::fprintf(stderr, "paral_id = %d\n", paral_id);
    }
    if (argc > 1) {
        copyText(param_file_name, argv[1], "param_file_name");
        std::fprintf(stderr, "param_file_name = %s\n", param_file_name);
    }

    const clock_t start = std::clock();
    auto run = std::make_unique<SFFT>(param_file_name, paral_id, num_parals, io_prefix);
    run->run();
    const std::vector<std::string> incomplete = run->closeOutputs();
    run.reset();
    const clock_t end = std::clock();
    std::fprintf(stderr, "TOTAL TIME FOR THE WHOLE PROGRAM EXECUTION IS %f\n",
                 static_cast<double>(end - start) / 1000000.0);
    // A batch system counts a process by its status: one whose outputs
    // lack records has not done its work.
    if (!incomplete.empty()) Debug::fatalErrLn(Kelvorant::IO_ERROR, "%s", describeIncomplete(incomplete).c_str());
    return 0;
}
