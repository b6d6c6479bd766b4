// Slice sources (numbered slice data files, random sparse test slices) and
// the result sink (result, debug record and init record files). Every file is
// written and read field by field in host byte order.
#ifndef KELVORANT_IO_H
#define KELVORANT_IO_H

#include <array>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/common.h"
#include "params/params.h"

// Owner of a stdio file; closing through the deleter ignores the result, so
// writers close explicitly where a failed close must be reported.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// Formats a numbered file name ("%s_%04d.dat" and the like, from prefix and
// process index) into name; false when it does not fit the field.
bool fitFileName(char (&name)[TEXT_LENGTH], const char* format, const char* prefix,
                 int paral_id);

// fitFileName for a file the run needs: a name that does not fit the field
// is refused and the process exits with status 255.
void formatFileName(char (&name)[TEXT_LENGTH], const char* format, const char* prefix,
                    int paral_id);

// A file the run has open, as the check across the run's files sees it:
// what the diagnostics call it ("the data file"), its name, its stream and
// whether the run writes it.
struct RunFile {
    const char* role;
    const char* name;
    FILE* file;
    bool output;
};

// Refuses a run in which an output is one of the files before it in the
// list (an input or another output): the same regular file, however it is
// named (a link, another spelling of the path). Devices and pipes are no
// clash. The process exits with status 255, before anything is emptied.
void refuseSharedOutputs(const std::vector<RunFile>& files);

// Refuses a process index that the run cannot serve: -1 (the coordinating
// process, code 1) and any index outside 0 .. num_parals - 1 (code 12). The
// process exits with status 255.
void checkParalId(int paral_id, unsigned num_parals);

class DataSource {
public:
    unsigned num_parals;
    int paral_id;
    unsigned n_v;
    unsigned n_h;
    unsigned n3;
    unsigned n4;
    unsigned num_indices;
    unsigned num_data_dims;
    unsigned num_slices;

    DataSource(int paral_id, unsigned num_parals);
    virtual ~DataSource() = default;
    DataSource(const DataSource&) = delete;
    DataSource& operator=(const DataSource&) = delete;

    virtual void init() = 0;
    // The next slice (n_v * n_h samples, row-major), or null when none is left.
    virtual std::complex<double>* getNextSlice(unsigned id) = 0;
    // The current slice's index tuple: num_indices values, and always at
    // least two readable entries, a missing index reading as 0.
    virtual int* getCurIndices(unsigned id) = 0;
    // Replaces peaks and count together with the source's initial peaks for
    // the current slice and returns true; false when it has none.
    virtual bool getInitPeaks(std::list<Peaks<double>>& peaks, unsigned& count);
    // Appends the files the source has open; none by default.
    virtual void listFiles(std::vector<RunFile>& files) const;
    // Closes the outputs the source writes (none by default) and appends the
    // names of those whose records are incomplete: a write, flush or close
    // of them failed.
    virtual void closeOutputs(std::vector<std::string>& incomplete);

protected:
    // Slice requests: id must be this source's process index.
    void checkSliceId(unsigned id) const;
    // Index requests: any id of the run's processes.
    void checkIndicesId(unsigned id) const;
};

class FileInput : public DataSource {
public:
    FileHandle data_file;
    FileHandle init_file;
    // Both grow while the first slice is read: sized up front from the
    // header, they would take whatever memory a pipe's header announces.
    std::vector<std::complex<double>> slice;
    std::vector<int> indices;
    unsigned slices_read;

    // Opens "<prefix>_<paral_id>.dat", reads its header and, for a regular
    // file, checks its size against the header; opens the initial-peaks
    // file "<prefix>_init_<paral_id>.dat" when it exists (a name too long
    // for the field counts as absent). A directory in place of either file
    // is refused.
    FileInput(int paral_id, unsigned num_parals, const char* prefix);

    void init() override {}
    std::complex<double>* getNextSlice(unsigned id) override;
    int* getCurIndices(unsigned id) override;
    bool getInitPeaks(std::list<Peaks<double>>& peaks, unsigned& count) override;
    void listFiles(std::vector<RunFile>& files) const override;

private:
    char data_name[TEXT_LENGTH];
    char init_name[TEXT_LENGTH];

    // A file that ends before the record in hand: the file, the slice, exit.
    [[noreturn]] void failDataRead() const;
    [[noreturn]] void failInitRead() const;
    unsigned lastSlice() const;
    void readHeader();
    void checkSliceCells() const;
    void checkFileSize() const;
    void openInitFile();
    void readIndices();
    void readSliceParts();
    size_t readPartsChunk(std::vector<double>& parts, size_t remaining);
};

class DataSink {
public:
    unsigned num_parals;
    int paral_id;
    DataSource* source;

    DataSink(int paral_id, unsigned num_parals);
    virtual ~DataSink() = default;
    DataSink(const DataSink&) = delete;
    DataSink& operator=(const DataSink&) = delete;

    virtual void init(DataSource* source) = 0;
    virtual void writeNextSlice(unsigned id, const std::complex<double>* spectrum,
                                const std::list<Peaks<double>>* peaks, const double* residue,
                                const double* time, const bool* error,
                                const std::list<Peaks<double>>* init_peaks,
                                const double* init_residue) = 0;
    // As the source's: the files the sink has open, and its outputs closed
    // with the names of the incomplete ones.
    virtual void listFiles(std::vector<RunFile>& files) const;
    virtual void closeOutputs(std::vector<std::string>& incomplete);
};

class FileOutput : public DataSink {
public:
    FileHandle result_file;
    FileHandle debug_file;
    FileHandle init_file;
    // Records in the result file: its header's slice count.
    unsigned num_records = 0;

    // What the diagnostics call the result, debug and init files.
    struct Roles {
        const char* result;
        const char* debug;
        const char* init;
    };
    static const Roles RUN_ROLES;

    // A null prefix leaves that file unwritten. All names are formatted
    // before any file is opened; each regular file is locked for this
    // process as it is opened (another run holding it ends this one) and
    // opened without truncating it, which init does.
    FileOutput(int paral_id, unsigned num_parals, const char* result_prefix,
               const char* debug_prefix, const char* init_prefix,
               const Roles& roles = RUN_ROLES);
    // Closes every file still open and reports a close that loses data.
    ~FileOutput() override;

    // Empties the open files, then writes the result file's header.
    void init(DataSource* source) override;
    // Writes the slice's three records and flushes every file, so that a
    // run stopped between slices leaves whole records in all of them.
    void writeNextSlice(unsigned id, const std::complex<double>* spectrum,
                        const std::list<Peaks<double>>* peaks, const double* residue,
                        const double* time, const bool* error,
                        const std::list<Peaks<double>>* init_peaks,
                        const double* init_residue) override;
    void listFiles(std::vector<RunFile>& files) const override;
    void closeOutputs(std::vector<std::string>& incomplete) override;

    // One of the three files with its name, its role, the message of a
    // failed write and whether any write, flush or close of it failed.
    struct Output {
        FileHandle& file;
        const char* role;
        const char* write_error;
        char name[TEXT_LENGTH];
        bool failed;
    };

private:
    // Result, debug and init file, in this order.
    std::array<Output, 3> outputs;

    void writeSpectrum(const int* slice_indices, const std::complex<double>* spectrum);
    void countRecord();
    void flushAll();
};

namespace Utils {

// One normal draw (polar method); the second value of each accepted pair is
// kept for the next call.
double randGaussian(double mean, double sd);

}  // namespace Utils

class RandomInput : public DataSource {
public:
    unsigned k;
    double snr;
    std::list<Peaks<double>> peaks;
    FileOutput output;
    double min_distance;
    Utils::FftwBuffer time_slice;
    Utils::FftwBuffer spectrum;
    int cur_index;
    // The index tuple handed out: cur_index and 0 for the second index, which
    // a random slice does not have.
    std::array<int, 2> cur_indices;

    // Serves process 0 of 1; the two prefixes may be null (file not written).
    RandomInput(unsigned n_v, unsigned n_h, unsigned n3, unsigned k, double snr,
                double min_distance, const char* full_file, const char* ground_truth_debugging);

    // The random source serves process 0 only: the run driver calls this
    // with its own process index and count before it opens any output.
    static void checkRunParalId(int paral_id, unsigned num_parals);

    void init() override;
    std::complex<double>* getNextSlice(unsigned id) override;
    int* getCurIndices(unsigned id) override;
    void listFiles(std::vector<RunFile>& files) const override;
    void closeOutputs(std::vector<std::string>& incomplete) override;

private:
    void drawPeaks();
    void placePeak(std::list<Peaks<double>>::iterator peak);
    bool keepsDistance(std::list<Peaks<double>>::const_iterator peak) const;
    void synthesizeTimeSlice();
    double addNoise();
    void computeSpectrum();
};

#endif
