// The run's parameter record: one member per configuration key, the table of
// key descriptors and the reader of the libconfig parameter file.
#ifndef KELVORANT_PARAMS_H
#define KELVORANT_PARAMS_H

#include <list>
#include <vector>

#include "common/common.h"

namespace libconfig {
class Setting;
}

enum INPUT_METHOD : int { file_input = 0, random_generate = 1 };
enum INIT_METHOD : int { voting = 0, ofdm_trick = 1, manual = 2 };
enum GRAD_METHOD : int { gradient = 0, joint_gradient = 1, exhaustive = 2 };

// Every text parameter is held in a field of this size: at most 255
// characters and a terminating zero.
constexpr int TEXT_LENGTH = 256;

class Params {
public:
    class MetaParam {
    public:
        static const char TYPE_NAMES[11][TEXT_LENGTH];
        static const char LIBCONFIG_TYPE_NAMES[9][TEXT_LENGTH];
        static const char GROUP_NAMES[4][TEXT_LENGTH];
        static const char INPUT_ENUM_NAMES[2][TEXT_LENGTH];
        static const char INIT_ENUM_NAMES[3][TEXT_LENGTH];
        static const char GRAD_ENUM_NAMES[3][TEXT_LENGTH];

        int type;                   // index into TYPE_NAMES
        int group;                  // index into GROUP_NAMES
        void* target;               // the Params member this key fills
        char name[TEXT_LENGTH];     // the key
        libconfig::Setting* root;   // the parameter file's root setting, set before reading
        unsigned count;             // 1, or the length an array or peak list was read with

        MetaParam(int type, int group, void* target, const char* name);

        bool readConfig(const char* io_prefix);
    };

    unsigned n_v;
    unsigned n_h;
    unsigned num_filters;
    std::vector<unsigned> ws;
    std::vector<int> init_shifts;
    std::vector<unsigned> shifts;
    std::vector<unsigned> perm_matrices;
    std::vector<int> freq_offsets;
    std::list<Peaks<double>> init_peaks;
    unsigned num_init_peaks;
    INIT_METHOD init_method;
    double soft_power_threshold;
    double hard_power_threshold;
    double max_soft_power_threshold;
    unsigned max_voting_iter;
    double min_soft_threshold_step;
    bool optimism;
    double voting_threshold;
    bool use_adjacent;
    unsigned max_iter;
    GRAD_METHOD grad_method;
    bool subtract_and_shift_enabled;
    bool commit_step_by_step;
    double tolerance;
    double delta;
    double step;
    double range;
    double epsilon;
    double min_peak_distance;
    double amend_peak_tolerance;
    unsigned residue_window_size;
    double noticable_change;
    bool check_est;
    double power_diff_threshold;
    unsigned max_change;
    double reasonable_bucket_power;
    double checkest_min_distance;
    char result_file_prefix[TEXT_LENGTH];
    char debugging_file_prefix[TEXT_LENGTH];
    char init_file_prefix[TEXT_LENGTH];
    char logging_file_prefix[TEXT_LENGTH];
    INPUT_METHOD input_method;
    char input_file_prefix[TEXT_LENGTH];
    unsigned n3;
    unsigned k;
    double snr;
    double min_distance;
    char full_file[TEXT_LENGTH];
    char ground_truth_debugging[TEXT_LENGTH];
    char verbos_file_prefix[TEXT_LENGTH];
    bool fix_time_samples;
    unsigned n_x;
    unsigned n_y;
    unsigned lam_thickness;
    bool camera_pixel_consistent;
    bool impose_dim_gap;
    double scaling_threshold;
    std::list<MetaParam> meta_params;

    Params();
    ~Params();
    Params(const Params&) = delete;
    Params& operator=(const Params&) = delete;

    // Writes the default of every key; the text defaults go under io_prefix
    // when it is given and not empty.
    void writeDefaults(const char* io_prefix);
    void constructMetaParams();
    // Reads every key the named file holds and reports what it cannot use:
    // keys of the wrong type or out of range (the member keeps its value),
    // settings no key describes, a peak count or array lengths that do not
    // fit. A file that cannot be read or parsed ends the process (status
    // 255). False without a file and when the count or a length is wrong.
    bool readAllParams(const char* param_file_name, const char* io_prefix);
};

#endif
