#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace vantaro::tests {

// float32 NumPy arrays (.npy version 1, little-endian, C order): the exchange format with reference scripts.
struct NpyArray {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

// Reads a float32 .npy file; an empty shape and no values when the file is missing or of another kind.
NpyArray readNpy(const std::filesystem::path& path);
// Writes values with the given shape; false when the file cannot be written.
bool writeNpy(const std::filesystem::path& path, const std::vector<std::int64_t>& shape, const float* values);

} // namespace vantaro::tests
