// One file of a batch as the batch hands it to the pipeline: what a run inside the batch's trees
// needs beyond the public options. A caller outside converts with the public `convert`, which is
// the same run with none of this set.
#pragma once

#include "base/fail.hpp"
#include "base/records.hpp"
#include "kavro2tiff/kavro2tiff.hpp"

#include <atomic>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace kavro {

struct BatchFile {
    // A batch's files, reached from the folders it holds open without following any link:
    // with `input_folder` set, the input is `input_relative` below it (the options'
    // `input_path` is what messages show); with `output_folder` set, the TIFF and the header
    // copy are the entries `output_name` and `header_name` of that folder (`output_path` and
    // `header_path` are shown). Both folders stay open, and are owned, by the caller.
    int input_folder = -1;
    std::string input_relative;
    int output_folder = -1;
    std::string output_name;
    std::string header_name;
    // The modification time the outputs get (a batch gives them the input's); none: the time
    // they are written.
    std::optional<timespec> output_modified;
    // Where the identities of the files put in place go (a batch records them); none: nowhere.
    WrittenOutputs* written = nullptr;
    // Set by the caller to give the conversion up between blocks (it then throws Abandoned).
    const std::atomic<bool>* cancel = nullptr;
    // Threads for the passes over one large file; 0 chooses by the file's size and the cores.
    // Several conversions side by side each take 1, which also reads the samples instead of
    // mapping them: each map and unmap would take the address-space lock that the other
    // conversions' page faults wait on.
    int threads = 0;
};

// The run of one file (the description, the VRT or the conversion, as the options ask) with the
// batch's placing of it.
void convert(const RunOptions& options, const BatchFile& file, const Streams& streams);

// The --info fields of one file of a batch.
std::vector<InfoField> info_fields(const RunOptions& options, const BatchFile& file,
                                   const Streams& streams);

} // namespace kavro
