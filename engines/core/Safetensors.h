#pragma once

#include "engines/core/DType.h"
#include "engines/core/Result.h"
#include "engines/core/Storage.h"
#include "engines/core/Tensor.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantaro::engines::core {

// Codes of the "Safetensors" error domain. Messages name the file and, where it applies, the tensor.
enum class SafetensorsError : int {
    openFailed = 1,       // the file is missing or unreadable, or cannot be mapped
    truncated = 2,        // empty, shorter than its 8-byte length + header, or a tensor ends beyond the file
    headerTooLarge = 3,   // the declared header length exceeds maxHeaderBytes (100 MB)
    invalidHeader = 4,    // not a JSON object of the expected form (entries, dtype, shape, data_offsets)
    unknownDtype = 5,     // a dtype that is not one of DType's safetensors names
    sizeMismatch = 6,     // data_offsets span differs from shape x dtype size, or offsets are reversed
    overlappingData = 7,  // two tensors share bytes
    invalidIndex = 8,     // the .index.json is not valid or names a shard outside its folder
    missingTensor = 9,    // the index names a tensor its shard lacks, or tensor() asked for an unknown name
    duplicateTensor = 10, // two shards hold a tensor of the same name
};

// Where a tensor lies in a safetensors file.
struct SafetensorsEntry {
    DType dtype = DType::f32;
    Tensor::Shape shape;
    std::uint64_t begin = 0; // byte offsets relative to the data section (after the header), end exclusive
    std::uint64_t end = 0;
    int shard = 0; // which file of the model (0 for a single file)
};

// A model's weights in safetensors: one file, or several shards listed by a `*.safetensors.index.json`
// (`{"weight_map": {"name": "model-00001-of-00002.safetensors", ...}}`). Files are memory-mapped read-only
// and fully validated when opened, before any tensor can be used: header length and JSON, every dtype, every
// shape against its byte span, every span inside the file, no two spans overlapping, the index against its
// shards. Tensors handed out are zero-copy views that keep their file mapped while they live (even after the
// Safetensors object is gone). The format lets a tensor start at any byte; one that does not start on its
// element boundary (behind a header not padded to 8 bytes, as some writers leave it) is copied to aligned
// memory when the file is opened, so that the kernels only ever read whole elements. Immutable after opening,
// so safe to read from several threads.
class Safetensors {
public:
    static constexpr const char* errorDomain = "Safetensors";
    static constexpr std::uint64_t maxHeaderBytes = 100u * 1024u * 1024u;

    // Opens `path`: a `.safetensors` file, a `.safetensors.index.json` (its shards are resolved relative to
    // its folder and must stay inside it), or a folder (its `model.safetensors.index.json` if present, else
    // its single `model.safetensors`, else its only `*.safetensors` file).
    static Result<Safetensors> open(const std::string& path);

    // Tensor names in ascending order.
    std::vector<std::string> names() const;
    bool contains(std::string_view name) const;
    // How many numbered blocks the names hold below `prefix`: the distinct N of names "<prefix>N.<rest>"
    // (for "model.layers." the layers present), to check a configuration against the file.
    std::int64_t numberedBlocks(std::string_view prefix) const;
    // Where the tensor lies; nullptr for an unknown name.
    const SafetensorsEntry* entry(std::string_view name) const;
    // A contiguous read-only view on the tensor's bytes. Fails with missingTensor for an unknown name.
    Result<Tensor> tensor(std::string_view name) const;
    // The header's "__metadata__" strings (of the first shard for a sharded model); empty when absent.
    const std::map<std::string, std::string>& metadata() const { return metadata_; }
    // The files opened, in shard order.
    const std::vector<std::string>& files() const { return files_; }

private:
    struct Shard {
        std::shared_ptr<Storage> storage;
        std::uint64_t dataOffset = 0; // 8 + header length
    };
    // Where a tensor copied off its misaligned place in the file now lies.
    struct Realigned {
        std::shared_ptr<Storage> storage;
        std::size_t offset = 0;
    };
    static Result<void> openShard(Safetensors& model, const std::string& path, int shardIndex);
    static void realignTensors(Safetensors& model, const Shard& shard, int shardIndex);

    std::map<std::string, SafetensorsEntry, std::less<>> entries_;
    std::map<std::string, std::string> metadata_;
    std::vector<std::string> files_;
    std::vector<Shard> shards_;
    std::map<std::string, Realigned, std::less<>> realigned_;
};

// Writes tensors (any dtype, contiguous or not) to a safetensors file, with optional "__metadata__": the
// header padded with spaces to a multiple of 8 bytes, then the tensors' bytes back to back in name order. For
// tests and generated models. Fails (domain "Safetensors", openFailed) when
// the file cannot be written.
Result<void> writeSafetensors(const std::string& path, const std::map<std::string, Tensor>& tensors,
                              const std::map<std::string, std::string>& metadata = {});

} // namespace vantaro::engines::core
