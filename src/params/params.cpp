#include "params/params.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <libconfig.h++>

using Kelvorant::FORMAT_ERROR;
using Kelvorant::INVALID_PARAMETER;
using Kelvorant::IO_ERROR;

const char Params::MetaParam::TYPE_NAMES[11][TEXT_LENGTH] = {
    "integer",       "unsigned int",       "double",            "string",
    "boolean",       "peakslist",          "integer array",     "unsigned int array",
    "enum INPUT_METHOD", "enum INIT_METHOD", "enum GRAD_METHOD",
};
const char Params::MetaParam::LIBCONFIG_TYPE_NAMES[9][TEXT_LENGTH] = {
    "none", "Int", "Int64", "Float", "String", "Boolean", "Group", "Array", "List",
};
const char Params::MetaParam::GROUP_NAMES[4][TEXT_LENGTH] = {
    "", "init_params", "control_params", "lightfield_params",
};
const char Params::MetaParam::INPUT_ENUM_NAMES[2][TEXT_LENGTH] = {"file_input", "random_generate"};
const char Params::MetaParam::INIT_ENUM_NAMES[3][TEXT_LENGTH] = {"voting", "ofdm_trick", "manual"};
const char Params::MetaParam::GRAD_ENUM_NAMES[3][TEXT_LENGTH] = {"gradient", "joint_gradient",
                                                                 "exhaustive"};

namespace {

// Rows of TYPE_NAMES.
enum KeyType : int {
    INT_KEY = 0,
    UNSIGNED_KEY = 1,
    DOUBLE_KEY = 2,
    TEXT_KEY = 3,
    BOOL_KEY = 4,
    PEAKS_KEY = 5,
    INT_ARRAY_KEY = 6,
    UNSIGNED_ARRAY_KEY = 7,
    INPUT_ENUM_KEY = 8,
    INIT_ENUM_KEY = 9,
    GRAD_ENUM_KEY = 10,
};

// Rows of GROUP_NAMES.
enum KeyGroup : int { TOP = 0, INIT_GROUP = 1, CONTROL_GROUP = 2, LIGHTFIELD_GROUP = 3 };

using libconfig::Setting;

// A text parameter: "%s/%s" under a non-empty directory prefix, the text
// alone otherwise; cut to what the field holds.
void writeText(char* field, const char* io_prefix, const char* text) {
    if (io_prefix != nullptr && io_prefix[0] != '\0')
        std::snprintf(field, TEXT_LENGTH, "%s/%s", io_prefix, text);
    else
        std::snprintf(field, TEXT_LENGTH, "%s", text);
}

void reportSettingType(const char* name, const char* found, const char* expected) {
    Debug::outErrLn(INVALID_PARAMETER, "Setting type exception: name = %s, type = %s, expected = %s.",
                    name, found, expected);
}

// Raised for an integer that an unsigned key or array element cannot hold;
// readConfig reports it as it reports a setting of the wrong type.
struct SettingValueException {
    long long value;
};

// libconfig would turn a negative integer into 0 without a word. An Int64
// within range is left to the library, which refuses its type.
unsigned readUnsigned(const Setting& setting) {
    const Setting::Type type = setting.getType();
    if (type == Setting::TypeInt || type == Setting::TypeInt64) {
        const long long value =
            type == Setting::TypeInt ? static_cast<int>(setting) : static_cast<long long>(setting);
        if (value < 0 || value > UINT_MAX) throw SettingValueException{value};
    }
    return static_cast<unsigned>(setting);
}

template <typename T>
T readElement(const Setting& setting) {
    return static_cast<T>(setting);
}

template <>
unsigned readElement<unsigned>(const Setting& setting) {
    return readUnsigned(setting);
}

// The key's setting, or null when the file lacks the key or its group.
// Raises SettingTypeException when the group's name holds something that is
// not a group.
const Setting* findSetting(const Params::MetaParam& meta) {
    try {
        const Setting& parent =
            meta.group == TOP ? *meta.root : (*meta.root)[Params::MetaParam::GROUP_NAMES[meta.group]];
        return &parent[meta.name];
    } catch (const libconfig::SettingNotFoundException&) {
        return nullptr;
    }
}

// Raised for a text that a double key does not understand; readConfig
// reports it with the text.
struct SettingTextException {
    std::string text;
};

// "inf" and "-inf" are the only texts a double key understands; any other
// text (a number in quotes, say) leaves the member as it is.
void readDouble(double& target, const Setting& setting) {
    switch (setting.getType()) {
    case Setting::TypeString: {
        const char* text = setting;
        if (std::strcmp(text, "inf") == 0)
            target = INFINITY;
        else if (std::strcmp(text, "-inf") == 0)
            target = -INFINITY;
        else
            throw SettingTextException{text};
        break;
    }
    case Setting::TypeInt:
        target = static_cast<int>(setting);
        break;
    default:
        target = static_cast<double>(setting);
    }
}

// The array gets one entry per element of the setting. When an element has
// the wrong type (or a value out of range) the conversion stops there: the
// entries before it hold their values, the entries from it on stay 0.
template <typename T>
void readArray(Params::MetaParam& meta, const Setting& setting) {
    auto& values = *static_cast<std::vector<T>*>(meta.target);
    const int length = setting.getLength();
    meta.count = static_cast<unsigned>(length);
    values.assign(static_cast<size_t>(length), T{});
    for (int i = 0; i < length; ++i) values[static_cast<size_t>(i)] = readElement<T>(setting[i]);
}

template <typename E, size_t ROWS>
bool readEnum(E& target, const Setting& setting, const char (&names)[ROWS][TEXT_LENGTH],
              const char* kind) {
    const char* text = setting;
    for (size_t row = 0; row < ROWS; ++row) {
        if (std::strcmp(text, names[row]) == 0) {
            target = static_cast<E>(row);
            return true;
        }
    }
    Debug::outErrLn(INVALID_PARAMETER, "%s is not one of %s enumerates", text, kind);
    return false;
}

// A peak coordinate given as a double or as an integer.
bool lookupCoordinate(const Setting& entry, const char* axis, double& value) {
    if (entry.lookupValue(axis, value)) return true;
    int whole = 0;
    if (!entry.lookupValue(axis, whole)) return false;
    value = whole;
    return true;
}

void reportMissingCoordinate() {
    Debug::outErrLn(INVALID_PARAMETER, "Each entry in peak lists should consist of both x and y values");
}

// Entries are stored in order up to the first one that lacks a coordinate;
// the entries after it are still checked and reported, but not stored.
bool readPeakList(Params::MetaParam& meta, const Setting& setting) {
    auto& peaks = *static_cast<PeakList*>(meta.target);
    const int length = setting.getLength();
    peaks.resize(static_cast<size_t>(length));
    bool store = true;
    unsigned stored = 0;
    auto node = peaks.begin();
    for (int j = 0; j < length; ++j) {
        double x = 0.0;
        double y = 0.0;
        if (!lookupCoordinate(setting[j], "x", x)) {
            reportMissingCoordinate();
            store = false;
        }
        if (!lookupCoordinate(setting[j], "y", y)) {
            reportMissingCoordinate();
            store = false;
            continue;
        }
        if (!store) continue;
        node->x = x;
        node->y = y;
        ++node;
        ++stored;
    }
    peaks.resize(stored);
    meta.count = stored;
    return store;
}

// Writes the setting into the descriptor's member; library conversions raise
// SettingTypeException on a setting of the wrong type, readUnsigned
// SettingValueException on a value out of range.
bool convertSetting(Params::MetaParam& meta, const Setting& setting, const char* io_prefix) {
    switch (meta.type) {
    case INT_KEY:
        *static_cast<int*>(meta.target) = static_cast<int>(setting);
        return true;
    case UNSIGNED_KEY:
        *static_cast<unsigned*>(meta.target) = readUnsigned(setting);
        return true;
    case DOUBLE_KEY:
        readDouble(*static_cast<double*>(meta.target), setting);
        return true;
    case TEXT_KEY:
        writeText(static_cast<char*>(meta.target), io_prefix, static_cast<const char*>(setting));
        return true;
    case BOOL_KEY:
        *static_cast<bool*>(meta.target) = static_cast<bool>(setting);
        return true;
    case PEAKS_KEY:
        return readPeakList(meta, setting);
    case INT_ARRAY_KEY:
        readArray<int>(meta, setting);
        return true;
    case UNSIGNED_ARRAY_KEY:
        readArray<unsigned>(meta, setting);
        return true;
    case INPUT_ENUM_KEY:
        return readEnum(*static_cast<INPUT_METHOD*>(meta.target), setting,
                        Params::MetaParam::INPUT_ENUM_NAMES, "input");
    case INIT_ENUM_KEY:
        return readEnum(*static_cast<INIT_METHOD*>(meta.target), setting,
                        Params::MetaParam::INIT_ENUM_NAMES, "init");
    case GRAD_ENUM_KEY:
        return readEnum(*static_cast<GRAD_METHOD*>(meta.target), setting,
                        Params::MetaParam::GRAD_ENUM_NAMES, "gradient");
    }
    return false;
}

// Editors on some systems start a UTF-8 file with the bytes EF BB BF, which
// the parser takes for a syntax error on line 1.
bool startsWithByteOrderMark(const char* file_name) {
    char start[3] = {};
    std::ifstream(file_name, std::ios::binary).read(start, sizeof start);
    return std::memcmp(start, "\xEF\xBB\xBF", sizeof start) == 0;
}

// A named file that cannot be read or parsed ends the process: a run on
// every default would go on to a data file the user never named.
void openParamFile(libconfig::Config& config, const char* param_file_name) {
    try {
        config.readFile(param_file_name);
    } catch (const libconfig::FileIOException&) {
        Debug::fatalErrLn(IO_ERROR, "I/O error while reading parameter file %s", param_file_name);
    } catch (const libconfig::ParseException& e) {
        if (startsWithByteOrderMark(param_file_name))
            Debug::fatalErrLn(FORMAT_ERROR,
                              "Parse error at %s: %d - %s: the file starts with a UTF-8 byte-order mark "
                              "(EF BB BF), which the parser does not read; save the file without it",
                              param_file_name, e.getLine(), e.getError());
        Debug::fatalErrLn(FORMAT_ERROR, "Parse error at %s: %d - %s", param_file_name, e.getLine(),
                          e.getError());
    }
}

}  // namespace

Params::MetaParam::MetaParam(int type, int group, void* target, const char* name)
    : type(type), group(group), target(target), name{}, root(nullptr), count(1) {
    std::snprintf(this->name, TEXT_LENGTH, "%s", name);
}

bool Params::MetaParam::readConfig(const char* io_prefix) {
    const Setting* setting = nullptr;
    try {
        setting = findSetting(*this);
    } catch (const libconfig::SettingTypeException&) {
        // The group's name holds a plain value: the key cannot be reached.
        const Setting& holder = (*root)[GROUP_NAMES[group]];
        reportSettingType(GROUP_NAMES[group], LIBCONFIG_TYPE_NAMES[holder.getType()],
                          LIBCONFIG_TYPE_NAMES[Setting::TypeGroup]);
        return false;
    }
    if (setting == nullptr) return true;
    try {
        return convertSetting(*this, *setting, io_prefix);
    } catch (const libconfig::SettingTypeException&) {
        reportSettingType(name, LIBCONFIG_TYPE_NAMES[setting->getType()], TYPE_NAMES[type]);
    } catch (const SettingValueException& e) {
        Debug::outErrLn(INVALID_PARAMETER, "Setting value exception: name = %s, value = %lld, expected = %s.",
                        name, e.value, TYPE_NAMES[type]);
    } catch (const SettingTextException& e) {
        Debug::outErrLn(INVALID_PARAMETER,
                        "Setting value exception: name = %s, value = \"%s\", expected = %s, \"inf\" or \"-inf\".",
                        name, e.text.c_str(), TYPE_NAMES[type]);
    }
    return false;
}

Params::Params() { writeDefaults(nullptr); }

// The sinc buffers are allocated by the run driver but live exactly as long
// as the parameter record.
Params::~Params() {
    std::vector<std::complex<double>>().swap(Utils::horizontalSinc);
    std::vector<std::complex<double>>().swap(Utils::verticalSinc);
}

void Params::writeDefaults(const char* io_prefix) {
    n_v = 15;
    n_h = 15;
    num_filters = 0;
    ws.clear();
    init_shifts.clear();
    shifts.clear();
    perm_matrices.clear();
    freq_offsets.clear();
    init_peaks.clear();
    num_init_peaks = 0;
    init_method = voting;
    soft_power_threshold = 1.0;
    hard_power_threshold = 0.0;
    max_soft_power_threshold = 1000.0;
    max_voting_iter = 1000;
    min_soft_threshold_step = 0.1;
    optimism = true;
    voting_threshold = 1.0;
    use_adjacent = false;
    max_iter = 100;
    grad_method = gradient;
    subtract_and_shift_enabled = false;
    commit_step_by_step = false;
    tolerance = 1e-05;
    delta = 0.01;
    step = 0.01;
    range = 0.1;
    epsilon = 0.01;
    min_peak_distance = 0.05;
    amend_peak_tolerance = 2.0;
    residue_window_size = 10;
    noticable_change = 0.05;
    check_est = true;
    power_diff_threshold = 0.5;
    max_change = 1;
    reasonable_bucket_power = 0.8;
    checkest_min_distance = 0.5;
    writeText(result_file_prefix, io_prefix, "y_sfft");
    writeText(debugging_file_prefix, io_prefix, "result");
    writeText(init_file_prefix, io_prefix, "init");
    writeText(logging_file_prefix, io_prefix, "log");
    input_method = file_input;
    writeText(input_file_prefix, io_prefix, "x");
    n3 = 100;
    k = 5;
    snr = INFINITY;
    min_distance = 1.0;
    writeText(full_file, io_prefix, "y_full.dat");
    writeText(ground_truth_debugging, io_prefix, "ground_truth.debug");
    writeText(verbos_file_prefix, io_prefix, "verbose");
    fix_time_samples = false;
    n_x = 480;
    n_y = 640;
    lam_thickness = 6;
    camera_pixel_consistent = true;
    impose_dim_gap = true;
    scaling_threshold = 100.0;
}

// The descriptors in reading order.
void Params::constructMetaParams() {
    auto add = [this](int type, int group, void* target, const char* name) {
        meta_params.emplace_back(type, group, target, name);
    };
    add(PEAKS_KEY, INIT_GROUP, &init_peaks, "init_peaks");
    add(UNSIGNED_KEY, INIT_GROUP, &num_init_peaks, "num_init_peaks");
    add(UNSIGNED_KEY, INIT_GROUP, &max_voting_iter, "max_voting_iter");
    add(INIT_ENUM_KEY, INIT_GROUP, &init_method, "method");
    add(DOUBLE_KEY, INIT_GROUP, &soft_power_threshold, "soft_power_threshold");
    add(DOUBLE_KEY, INIT_GROUP, &hard_power_threshold, "hard_power_threshold");
    add(DOUBLE_KEY, INIT_GROUP, &max_soft_power_threshold, "max_soft_power_threshold");
    add(DOUBLE_KEY, INIT_GROUP, &min_soft_threshold_step, "min_soft_threshold_step");
    add(DOUBLE_KEY, INIT_GROUP, &voting_threshold, "voting_threshold");
    add(BOOL_KEY, INIT_GROUP, &optimism, "optimism");
    add(BOOL_KEY, INIT_GROUP, &use_adjacent, "use_adjacent");
    add(TEXT_KEY, CONTROL_GROUP, result_file_prefix, "result_file_prefix");
    add(TEXT_KEY, CONTROL_GROUP, debugging_file_prefix, "debugging_file_prefix");
    add(TEXT_KEY, CONTROL_GROUP, init_file_prefix, "init_file_prefix");
    add(TEXT_KEY, CONTROL_GROUP, logging_file_prefix, "logging_file_prefix");
    add(TEXT_KEY, CONTROL_GROUP, input_file_prefix, "input_file_prefix");
    add(TEXT_KEY, CONTROL_GROUP, full_file, "full_file");
    add(TEXT_KEY, CONTROL_GROUP, ground_truth_debugging, "ground_truth_debugging");
    add(TEXT_KEY, CONTROL_GROUP, verbos_file_prefix, "verbos_file_prefix");
    add(INPUT_ENUM_KEY, CONTROL_GROUP, &input_method, "input_method");
    add(UNSIGNED_KEY, CONTROL_GROUP, &n3, "n3");
    add(UNSIGNED_KEY, CONTROL_GROUP, &k, "k");
    add(DOUBLE_KEY, CONTROL_GROUP, &snr, "snr");
    add(DOUBLE_KEY, CONTROL_GROUP, &min_distance, "min_distance");
    add(UNSIGNED_KEY, LIGHTFIELD_GROUP, &n_x, "n_x");
    add(UNSIGNED_KEY, LIGHTFIELD_GROUP, &n_y, "n_y");
    add(UNSIGNED_KEY, LIGHTFIELD_GROUP, &lam_thickness, "lam_thickness");
    add(BOOL_KEY, LIGHTFIELD_GROUP, &camera_pixel_consistent, "camera_pixel_consistent");
    add(BOOL_KEY, LIGHTFIELD_GROUP, &impose_dim_gap, "impose_dim_gap");
    add(UNSIGNED_KEY, TOP, &n_v, "n_v");
    add(UNSIGNED_KEY, TOP, &n_h, "n_h");
    add(UNSIGNED_KEY, TOP, &num_filters, "num_filters");
    add(UNSIGNED_KEY, TOP, &max_iter, "max_iter");
    add(UNSIGNED_KEY, TOP, &residue_window_size, "residue_window_size");
    add(UNSIGNED_KEY, TOP, &max_change, "max_change");
    add(UNSIGNED_ARRAY_KEY, TOP, &ws, "ws");
    add(UNSIGNED_ARRAY_KEY, TOP, &shifts, "shifts");
    add(UNSIGNED_ARRAY_KEY, TOP, &perm_matrices, "perm_matrices");
    add(INT_ARRAY_KEY, TOP, &init_shifts, "init_shifts");
    add(INT_ARRAY_KEY, TOP, &freq_offsets, "freq_offsets");
    add(GRAD_ENUM_KEY, TOP, &grad_method, "method");
    add(BOOL_KEY, TOP, &subtract_and_shift_enabled, "subtract_and_shift_enabled");
    add(BOOL_KEY, TOP, &commit_step_by_step, "commit_step_by_step");
    add(BOOL_KEY, TOP, &fix_time_samples, "fix_time_samples");
    add(BOOL_KEY, TOP, &check_est, "check_est");
    add(DOUBLE_KEY, TOP, &tolerance, "tolerance");
    add(DOUBLE_KEY, TOP, &delta, "delta");
    add(DOUBLE_KEY, TOP, &step, "step");
    add(DOUBLE_KEY, TOP, &range, "range");
    add(DOUBLE_KEY, TOP, &epsilon, "epsilon");
    add(DOUBLE_KEY, TOP, &min_peak_distance, "min_peak_distance");
    add(DOUBLE_KEY, TOP, &amend_peak_tolerance, "amend_peak_tolerance");
    add(DOUBLE_KEY, TOP, &noticable_change, "noticable_change");
    add(DOUBLE_KEY, TOP, &power_diff_threshold, "power_diff_threshold");
    add(DOUBLE_KEY, TOP, &reasonable_bucket_power, "reasonable_bucket_power");
    add(DOUBLE_KEY, TOP, &checkest_min_distance, "checkest_min_distance");
    add(DOUBLE_KEY, TOP, &scaling_threshold, "scaling_threshold");
}

namespace {

bool isKnownKey(const std::list<Params::MetaParam>& metas, int group, const char* name) {
    for (const Params::MetaParam& meta : metas)
        if (meta.group == group && std::strcmp(meta.name, name) == 0) return true;
    return false;
}

int groupOfName(const char* name) {
    for (int group = INIT_GROUP; group <= LIGHTFIELD_GROUP; ++group)
        if (std::strcmp(name, Params::MetaParam::GROUP_NAMES[group]) == 0) return group;
    return TOP;
}

void reportUnknownSetting(const Setting& setting) {
    Debug::outErrLn(INVALID_PARAMETER, "Unknown setting ignored: name = %s, line = %u.",
                    setting.getPath().c_str(), setting.getSourceLine());
}

// Every setting that no descriptor reads, in file order: a key unknown at
// the top level or in its group, a key in another group than its own, a
// group of another name (reported once, as a whole). A group's name that
// holds a plain value has been reported by the keys it hides.
void reportUnknownSettings(const Setting& root, const std::list<Params::MetaParam>& metas) {
    for (int i = 0; i < root.getLength(); ++i) {
        const Setting& setting = root[i];
        const int group = groupOfName(setting.getName());
        if (group == TOP) {
            if (!isKnownKey(metas, TOP, setting.getName())) reportUnknownSetting(setting);
            continue;
        }
        if (!setting.isGroup()) continue;
        for (int j = 0; j < setting.getLength(); ++j)
            if (!isKnownKey(metas, group, setting[j].getName())) reportUnknownSetting(setting[j]);
    }
}

// The list's own length wins over a count that disagrees with it.
bool checkInitPeakCount(unsigned& num_init_peaks, const PeakList& init_peaks) {
    const unsigned actual = static_cast<unsigned>(init_peaks.size());
    if (num_init_peaks == actual) return true;
    Debug::outErrLn(INVALID_PARAMETER, "Number of initial peaks %d does not match actual number %d.",
                    static_cast<int>(num_init_peaks), static_cast<int>(actual));
    num_init_peaks = actual;
    return false;
}

// Each filter takes 2 entries of every array, 4 of perm_matrices. The
// lengths are those of the file's settings; a missing array is no error.
bool checkArrayLengths(const Setting& root, unsigned num_filters) {
    struct ArrayKey {
        const char* name;
        unsigned per_filter;
    };
    static const ArrayKey keys[] = {
        {"ws", 2}, {"init_shifts", 2}, {"shifts", 2}, {"perm_matrices", 4}, {"freq_offsets", 2},
    };
    bool ok = true;
    for (const ArrayKey& key : keys) {
        if (!root.exists(key.name)) continue;
        const unsigned expected = key.per_filter * num_filters;
        if (static_cast<unsigned>(root[key.name].getLength()) == expected) continue;
        Debug::outErrLn(INVALID_PARAMETER, "Length of %s is wrong: %d expected\n", key.name,
                        static_cast<int>(expected));
        ok = false;
    }
    return ok;
}

}  // namespace

bool Params::readAllParams(const char* param_file_name, const char* io_prefix) {
    // No parameter file: the defaults stand and there is nothing to report.
    if (param_file_name == nullptr) return false;
    libconfig::Config config;
    openParamFile(config, param_file_name);
    Setting& root = config.getRoot();
    for (MetaParam& meta : meta_params) {
        meta.root = &root;
        meta.readConfig(io_prefix);
    }
    reportUnknownSettings(root, meta_params);
    const bool count_ok = checkInitPeakCount(num_init_peaks, init_peaks);
    const bool lengths_ok = checkArrayLengths(root, num_filters);
    return count_ok && lengths_ok;
}
