#pragma once

// Writes NumPy .npy files (format 1.0, little-endian, C order) for the tools' debugging dumps, so that
// intermediate values can be compared with other implementations in Python.

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace vantaro::engines::tools {

// dtype: "<f4" for float, "<i4" for int32. Returns false when the file cannot be written.
inline bool writeNpy(const std::string& path, const void* data, std::size_t elementSize, const char* dtype,
                     const std::vector<std::int64_t>& shape) {
    std::string dims;
    std::size_t count = 1;
    for (std::int64_t d : shape) {
        dims += std::to_string(d) + ", ";
        count *= static_cast<std::size_t>(d);
    }
    if (shape.size() > 1)
        dims.resize(dims.size() - 1); // "(2, 3)" but "(2,)" for one dimension
    std::string header =
        "{'descr': '" + std::string(dtype) + "', 'fortran_order': False, 'shape': (" + dims + "), }";
    // The magic, version, length field and header together are a multiple of 64 bytes, ending in a newline.
    const std::size_t unpadded = 10 + header.size() + 1;
    header.append((64 - unpadded % 64) % 64, ' ');
    header += '\n';
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const auto length = static_cast<std::uint16_t>(header.size());
    out.write("\x93NUMPY\x01\x00", 8);
    out.put(static_cast<char>(length & 0xFF));
    out.put(static_cast<char>(length >> 8));
    out << header;
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(count * elementSize));
    return static_cast<bool>(out);
}

} // namespace vantaro::engines::tools
