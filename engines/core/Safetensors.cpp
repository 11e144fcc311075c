/*
 * Opens safetensors model files (a single file, a folder, or a sharded `.index.json`) and writes
 * them back. `open` picks the file(s) to read and calls `openShard` once per file. Each shard is
 * memory-mapped, then its 8-byte little-endian header length and JSON header are parsed. Every
 * tensor entry is checked for dtype, shape, byte span, bounds, overlap and duplicate names before
 * it is added to the model's shared `entries_`, `files_` and `shards_`. `realignTensors` then
 * copies tensors whose file offset does not suit their element size into one separate buffer.
 * `tensor()` returns views on either that copy or the mapping, and `writeSafetensors` produces the
 * same layout from in-memory tensors.
 */
#include "engines/core/Safetensors.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>

namespace vantaro::engines::core {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Error failure(SafetensorsError code, const std::string& message) {
    return makeError(Safetensors::errorDomain, code, message);
}

std::string inQuotes(const std::string& text) {
    return "\"" + text + "\"";
}

// Reads a JSON value as a non-negative integer that fits in 64 bits.
bool readCount(const Json& value, std::uint64_t& out) {
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return true;
    }
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        out = static_cast<std::uint64_t>(value.get<std::int64_t>());
        return true;
    }
    return false;
}

Result<Json> readJsonFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return failure(SafetensorsError::openFailed, "Cannot open the index " + inQuotes(path));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Parsing with exceptions disabled turns malformed text into a discarded value instead of a
    // throw. A valid array or string is refused by the object check below.
    Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return failure(SafetensorsError::invalidIndex,
                       "The index " + inQuotes(path) + " is not a JSON object");
    return json;
}

} // namespace

// Fills `model` from one file. `shardIndex` must equal `model.files_.size()` so that `entry.shard`
// indexes `files_` and `shards_`, which are pushed together below.
Result<void> Safetensors::openShard(Safetensors& model, const std::string& path, int shardIndex) {
    auto mapped = Storage::mapFile(path);
    if (!mapped) {
        if (mapped.error().code == static_cast<int>(StorageError::emptyFile))
            return failure(SafetensorsError::truncated, inQuotes(path) + " is empty");
        return failure(SafetensorsError::openFailed, mapped.error().message);
    }
    std::shared_ptr<Storage> storage = std::move(mapped).value();
    const std::uint64_t fileSize = storage->size();
    if (fileSize < 8)
        return failure(SafetensorsError::truncated, inQuotes(path) +
                                                        " is truncated: " + std::to_string(fileSize) +
                                                        " bytes, no header length");
    // Little-endian u64, assembled from byte 7 down to byte 0: the bytes 10 00 00 00 00 00 00 00
    // give 16.
    std::uint64_t headerLength = 0;
    for (int i = 7; i >= 0; --i)
        headerLength = (headerLength << 8) | static_cast<std::uint8_t>(storage->data()[i]);
    if (headerLength > maxHeaderBytes)
        return failure(SafetensorsError::headerTooLarge,
                       inQuotes(path) + " declares a header of " + std::to_string(headerLength) +
                           " bytes (at most " + std::to_string(maxHeaderBytes) + " are accepted)");
    // `fileSize >= 8` was checked above, so `fileSize - 8` cannot wrap.
    if (headerLength > fileSize - 8)
        return failure(SafetensorsError::truncated,
                       inQuotes(path) + " is truncated: its header needs " + std::to_string(headerLength) +
                           " bytes, the file has " + std::to_string(fileSize - 8) + " after the length");
    const char* headerBegin = reinterpret_cast<const char*>(storage->data() + 8);
    const Json header = Json::parse(headerBegin, headerBegin + headerLength, nullptr, false);
    if (header.is_discarded() || !header.is_object())
        return failure(SafetensorsError::invalidHeader,
                       "The header of " + inQuotes(path) + " is not a JSON object");

    // The header's `data_offsets` are relative to the byte after the header. A 16-byte header puts
    // offset 0 at file byte 24.
    const std::uint64_t dataOffset = 8 + headerLength;
    const std::uint64_t dataSize = fileSize - dataOffset;
    std::vector<std::pair<std::string, SafetensorsEntry>> entries;
    for (const auto& [name, value] : header.items()) {
        if (name == "__metadata__") {
            if (!value.is_object())
                return failure(SafetensorsError::invalidHeader,
                               "The __metadata__ of " + inQuotes(path) + " is not an object");
            std::map<std::string, std::string> metadata;
            for (const auto& [key, text] : value.items()) {
                if (!text.is_string())
                    return failure(SafetensorsError::invalidHeader, "The __metadata__ value " +
                                                                        inQuotes(key) + " of " +
                                                                        inQuotes(path) + " is not a string");
                metadata[key] = text.get<std::string>();
            }
            // Later shards' metadata is validated but dropped; only the first file's metadata is
            // kept.
            if (shardIndex == 0)
                model.metadata_ = std::move(metadata);
            continue;
        }
        const std::string where = "tensor " + inQuotes(name) + " of " + inQuotes(path);
        if (!value.is_object() || !value.contains("dtype") || !value.contains("shape") ||
            !value.contains("data_offsets") || !value["dtype"].is_string() || !value["shape"].is_array() ||
            !value["data_offsets"].is_array() || value["data_offsets"].size() != 2)
            return failure(SafetensorsError::invalidHeader,
                           "The " + where + " lacks a dtype, shape or data_offsets pair");
        const std::string dtypeText = value["dtype"].get<std::string>();
        const std::optional<DType> dtype = dtypeFromName(dtypeText);
        if (!dtype)
            return failure(SafetensorsError::unknownDtype,
                           "The " + where + " has the unknown dtype " + inQuotes(dtypeText));
        SafetensorsEntry entry;
        entry.dtype = *dtype;
        entry.shard = shardIndex;
        // An empty shape multiplies nothing and stays a one-element scalar, while any zero
        // dimension gives zero elements. Once `overflow` is set, the `||` skips the later
        // multiplications.
        std::uint64_t elements = 1;
        bool overflow = false;
        for (const Json& dimension : value["shape"]) {
            std::uint64_t size = 0;
            // Sizes above INT64_MAX are refused because `shape` stores signed dimensions.
            if (!readCount(dimension, size) || size > static_cast<std::uint64_t>(INT64_MAX))
                return failure(SafetensorsError::invalidHeader, "The " + where + " has an invalid shape");
            overflow = overflow || __builtin_mul_overflow(elements, size, &elements);
            entry.shape.push_back(static_cast<std::int64_t>(size));
        }
        if (!readCount(value["data_offsets"][0], entry.begin) ||
            !readCount(value["data_offsets"][1], entry.end))
            return failure(SafetensorsError::invalidHeader, "The " + where + " has invalid data_offsets");
        std::uint64_t bytes = 0;
        overflow = overflow || __builtin_mul_overflow(elements, dtypeSize(entry.dtype), &bytes);
        // This comes before the size comparison so that `end - begin` cannot wrap around.
        if (entry.end < entry.begin)
            return failure(SafetensorsError::sizeMismatch, "The " + where + " ends before it begins");
        // An f16 tensor of shape [4, 8] needs 4 * 8 * 2 = 64 bytes, so its offsets must differ by
        // exactly 64.
        if (overflow || entry.end - entry.begin != bytes)
            return failure(SafetensorsError::sizeMismatch,
                           "The " + where + " spans " + std::to_string(entry.end - entry.begin) +
                               " bytes, but its shape and dtype need " +
                               (overflow ? std::string("more than 2^64") : std::to_string(bytes)));
        // `begin <= end` holds here, so checking `end` alone keeps the whole span inside the data
        // section.
        if (entry.end > dataSize)
            return failure(SafetensorsError::truncated,
                           "The " + where + " ends at byte " + std::to_string(entry.end) +
                               " of the data, but " + inQuotes(path) + " holds only " +
                               std::to_string(dataSize) + " data bytes (truncated file?)");
        entries.emplace_back(name, std::move(entry));
    }

    // Zero-length tensors occupy no bytes and may share an offset with anything, so they take no
    // part in the overlap test.
    std::vector<const std::pair<std::string, SafetensorsEntry>*> byOffset;
    for (const auto& item : entries) {
        if (item.second.end > item.second.begin)
            byOffset.push_back(&item);
    }
    std::sort(byOffset.begin(), byOffset.end(),
              [](const auto* a, const auto* b) { return a->second.begin < b->second.begin; });
    // After sorting by `begin`, comparing neighbours is enough. If tensor i overlaps a later
    // tensor j, then `begin[i+1] <= begin[j] < end[i]`, so i also overlaps i+1.
    for (std::size_t i = 1; i < byOffset.size(); ++i) {
        if (byOffset[i]->second.begin < byOffset[i - 1]->second.end)
            return failure(SafetensorsError::overlappingData,
                           "The tensors " + inQuotes(byOffset[i - 1]->first) + " and " +
                               inQuotes(byOffset[i]->first) + " of " + inQuotes(path) + " overlap");
    }

    // `entries_` already holds the earlier shards, so a name seen there is a cross-shard
    // duplicate. The earlier entry's `shard` names its file in the message.
    for (auto& [name, entry] : entries) {
        if (model.entries_.count(name))
            return failure(
                SafetensorsError::duplicateTensor,
                "The tensor " + inQuotes(name) + " is in " +
                    inQuotes(
                        model.files_[static_cast<std::size_t>(model.entries_.find(name)->second.shard)]) +
                    " and in " + inQuotes(path));
        model.entries_.emplace(name, std::move(entry));
    }
    model.files_.push_back(path);
    model.shards_.push_back(Shard{std::move(storage), dataOffset});
    // `realignTensors` needs the shard already pushed and this shard's entries already in
    // `entries_`. An allocation failure in the copy buffer or in `realigned_` is reported as an
    // open failure.
    try {
        realignTensors(model, model.shards_.back(), shardIndex);
    } catch (const std::bad_alloc&) {
        return failure(SafetensorsError::openFailed,
                       "Not enough memory to align the tensors of " + inQuotes(path));
    }
    return {};
}

// Copies every tensor of this shard whose absolute offset in the file is not a multiple of its
// element size. For example, an f32 tensor at data offset 24 + begin 2 = 26 leaves remainder 2 and
// is copied. Each copy starts at a multiple of 64 within the shared buffer, so a 10-byte tensor
// takes 64 bytes. All `Realigned` records hold the same `copies` pointer, which keeps the buffer
// alive.
void Safetensors::realignTensors(Safetensors& model, const Shard& shard, int shardIndex) {
    // The mapping starts on a page, so a tensor's alignment is that of its offset in the file.
    constexpr std::size_t alignment = 64;
    std::vector<std::pair<const std::string*, const SafetensorsEntry*>> misplaced;
    std::size_t bytes = 0;
    // `entries_` holds every shard opened so far, so entries are filtered by shard index.
    for (const auto& [name, entry] : model.entries_) {
        if (entry.shard != shardIndex || entry.end == entry.begin ||
            (shard.dataOffset + entry.begin) % dtypeSize(entry.dtype) == 0)
            continue;
        misplaced.emplace_back(&name, &entry);
        bytes += (static_cast<std::size_t>(entry.end - entry.begin) + alignment - 1) / alignment * alignment;
    }
    if (misplaced.empty())
        return;
    // One buffer for all of them: every span lies inside the file, so together they are no larger than it.
    std::shared_ptr<Storage> copies = Storage::allocate(bytes);
    std::size_t offset = 0;
    for (const auto& [name, entry] : misplaced) {
        const std::size_t size = static_cast<std::size_t>(entry->end - entry->begin);
        std::memcpy(copies->data() + offset, shard.storage->data() + shard.dataOffset + entry->begin, size);
        model.realigned_[*name] = Realigned{copies, offset};
        offset += (size + alignment - 1) / alignment * alignment;
    }
}

// A folder resolves in order to `model.safetensors.index.json`, then `model.safetensors`, then its
// only `.safetensors` file. The `error_code` overloads keep filesystem errors from throwing. A
// failed `is_directory` leaves `path` as given, and a failed directory listing yields no
// candidates.
Result<Safetensors> Safetensors::open(const std::string& path) {
    std::error_code error;
    std::string target = path;
    if (fs::is_directory(path, error)) {
        const fs::path folder(path);
        if (fs::exists(folder / "model.safetensors.index.json", error)) {
            target = (folder / "model.safetensors.index.json").string();
        } else if (fs::exists(folder / "model.safetensors", error)) {
            target = (folder / "model.safetensors").string();
        } else {
            std::vector<std::string> candidates;
            for (const auto& item : fs::directory_iterator(folder, error)) {
                if (item.path().extension() == ".safetensors")
                    candidates.push_back(item.path().string());
            }
            if (candidates.size() != 1)
                return failure(SafetensorsError::openFailed,
                               "The folder " + inQuotes(path) + " holds " +
                                   std::to_string(candidates.size()) +
                                   " .safetensors files and no index: cannot tell which to open");
            target = candidates.front();
        }
    }

    Safetensors model;
    const std::string indexSuffix = ".index.json";
    // The name must be strictly longer than the suffix, so a file named just `.index.json` is read
    // as a single shard.
    if (target.size() > indexSuffix.size() &&
        target.compare(target.size() - indexSuffix.size(), indexSuffix.size(), indexSuffix) == 0) {
        auto index = readJsonFile(target);
        if (!index)
            return index.error();
        const Json& json = index.value();
        if (!json.contains("weight_map") || !json["weight_map"].is_object() || json["weight_map"].empty())
            return failure(SafetensorsError::invalidIndex,
                           "The index " + inQuotes(target) + " has no weight_map");
        // `shardNames` is a set, so each shard opens once however many tensors point to it. Shard
        // indices follow the sorted shard names, not the order in the index.
        std::map<std::string, std::string> weightMap;
        std::set<std::string> shardNames;
        for (const auto& [name, file] : json["weight_map"].items()) {
            if (!file.is_string())
                return failure(SafetensorsError::invalidIndex, "The index " + inQuotes(target) + " maps " +
                                                                   inQuotes(name) + " to a non-string");
            const std::string shard = file.get<std::string>();
            // A shard is a file beside the index: a name that climbs out of the folder is refused.
            if (shard.empty() || shard.find('/') != std::string::npos ||
                shard.find('\\') != std::string::npos || shard == "." || shard == "..")
                return failure(SafetensorsError::invalidIndex, "The index " + inQuotes(target) +
                                                                   " names the shard " + inQuotes(shard) +
                                                                   ", which is not a file in its folder");
            weightMap[name] = shard;
            shardNames.insert(shard);
        }
        const fs::path folder = fs::path(target).parent_path();
        std::map<std::string, int> shardIndex;
        for (const std::string& shard : shardNames) {
            const int indexOfShard = static_cast<int>(model.files_.size());
            shardIndex[shard] = indexOfShard;
            if (auto opened = openShard(model, (folder / shard).string(), indexOfShard); !opened)
                return opened.error();
        }
        // Every tensor named in the index must sit in the shard the index names. Tensors found in
        // shards but absent from the index are not checked here.
        for (const auto& [name, shard] : weightMap) {
            const auto found = model.entries_.find(name);
            if (found == model.entries_.end() || found->second.shard != shardIndex[shard])
                return failure(SafetensorsError::missingTensor,
                               "The index " + inQuotes(target) + " places " + inQuotes(name) + " in " +
                                   inQuotes(shard) + ", which does not hold it");
        }
        return model;
    }
    // Not an index: the target is opened directly as the only shard, index 0.
    if (auto opened = openShard(model, target, 0); !opened)
        return opened.error();
    return model;
}

std::vector<std::string> Safetensors::names() const {
    std::vector<std::string> result;
    result.reserve(entries_.size());
    for (const auto& item : entries_)
        result.push_back(item.first);
    return result;
}

bool Safetensors::contains(std::string_view name) const {
    return entries_.find(name) != entries_.end();
}

// Counts distinct all-digit segments that directly follow `prefix` and end at a dot. For names
// `model.layers.0.attn`, `model.layers.1.mlp` and `model.layers.1.norm` with prefix
// `model.layers.`, the result is 2. Names sharing the prefix are contiguous in the ordered map, so
// the loop starts at `lower_bound` and stops at the first non-match. "01" and "1" count as
// different strings. The views in `numbers` point into the map's keys.
std::int64_t Safetensors::numberedBlocks(std::string_view prefix) const {
    std::set<std::string_view> numbers;
    for (auto it = entries_.lower_bound(prefix);
         it != entries_.end() && std::string_view(it->first).substr(0, prefix.size()) == prefix; ++it) {
        const std::string_view rest = std::string_view(it->first).substr(prefix.size());
        const std::size_t dot = rest.find('.');
        const std::string_view number = rest.substr(0, dot);
        if (dot != std::string_view::npos && !number.empty() &&
            std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            numbers.insert(number);
    }
    return static_cast<std::int64_t>(numbers.size());
}

const SafetensorsEntry* Safetensors::entry(std::string_view name) const {
    const auto found = entries_.find(name);
    return found == entries_.end() ? nullptr : &found->second;
}

Result<Tensor> Safetensors::tensor(std::string_view name) const {
    const SafetensorsEntry* found = entry(name);
    if (!found)
        return failure(SafetensorsError::missingTensor,
                       "The model " + (files_.empty() ? std::string("(none)") : inQuotes(files_.front())) +
                           " has no tensor " + inQuotes(std::string(name)));
    // A realigned copy takes precedence over the mapping, whose bytes at that offset are
    // misaligned for the dtype.
    if (const auto copy = realigned_.find(name); copy != realigned_.end())
        return Tensor::onStorage(copy->second.storage, copy->second.offset, found->dtype, found->shape);
    const Shard& shard = shards_[static_cast<std::size_t>(found->shard)];
    // The tensor is placed on the shard's shared mapping at the absolute file offset: the data
    // start plus the entry's begin.
    return Tensor::onStorage(shard.storage, static_cast<std::size_t>(shard.dataOffset + found->begin),
                             found->dtype, found->shape);
}

// Tensors are laid out back to back from data offset 0 in the map's sorted name order. Each one is
// first made contiguous, and those copies are kept in `contiguous` until they are written.
Result<void> writeSafetensors(const std::string& path, const std::map<std::string, Tensor>& tensors,
                              const std::map<std::string, std::string>& metadata) {
    Json header = Json::object();
    if (!metadata.empty())
        header["__metadata__"] = metadata;
    std::uint64_t offset = 0;
    std::vector<Tensor> contiguous;
    for (const auto& [name, tensor] : tensors) {
        Tensor packed = tensor.contiguous();
        const std::uint64_t bytes = packed.byteSize();
        header[name] = {{"dtype", std::string(dtypeName(packed.dtype()))},
                        {"shape", packed.shape()},
                        {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
        contiguous.push_back(std::move(packed));
    }
    std::string text = header.dump();
    // Pads the header with spaces so that 8 + header length is a multiple of 8, which puts the
    // data section on an 8-byte boundary. A 37-byte header gets 3 spaces and becomes 40 bytes.
    while ((text.size() + 8) % 8 != 0)
        text.push_back(' ');
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return failure(SafetensorsError::openFailed, "Cannot write " + inQuotes(path));
    std::uint64_t length = text.size();
    unsigned char lengthBytes[8];
    // Low byte first, the same little-endian order the reader assembles.
    for (unsigned char& byte : lengthBytes) {
        byte = static_cast<unsigned char>(length & 0xFF);
        length >>= 8;
    }
    out.write(reinterpret_cast<const char*>(lengthBytes), 8);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    for (const Tensor& tensor : contiguous) {
        // Tensors with no bytes have nothing to write; their two offsets are equal in the header.
        if (tensor.byteSize() > 0)
            out.write(static_cast<const char*>(tensor.raw()),
                      static_cast<std::streamsize>(tensor.byteSize()));
    }
    out.flush();
    // A failed write or flush leaves the stream's failure state set, so this single check covers
    // every write above.
    if (!out)
        return failure(SafetensorsError::openFailed, "Cannot write " + inQuotes(path));
    return {};
}

} // namespace vantaro::engines::core
