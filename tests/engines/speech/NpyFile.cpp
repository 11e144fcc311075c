/*
 * Reads and writes single float32 arrays in the NumPy .npy version 1 layout, which the tests use
 * to exchange data with reference scripts. readNpy checks the magic and version, then parses only
 * the dtype, order and shape entries out of the text header before reading the raw values.
 * writeNpy builds the matching header and pads it so that the data starts on a 64-byte boundary.
 * The two functions share no state, and readNpy can read any file that writeNpy writes.
 */
#include "NpyFile.h"

#include <fstream>
#include <string>

namespace vantaro::tests {

NpyArray readNpy(const std::filesystem::path& path) {
    NpyArray array;
    std::ifstream in(path, std::ios::binary);
    std::string magic(8, '\0');
    // The first 8 bytes are the six-byte magic followed by the major and minor version bytes. Only
    // major version 1 is accepted, because versions 2 and later use a four-byte header length.
    if (!in.read(magic.data(), 8) || magic.compare(0, 6, "\x93NUMPY") != 0 || magic[6] != 1)
        return {};
    unsigned char length[2];
    in.read(reinterpret_cast<char*>(length), 2);
    // Version 1 stores the header length as a little-endian 16-bit value. For example, the bytes
    // {0x76, 0x00} give 118 header bytes.
    std::string header(static_cast<std::size_t>(length[0] | (length[1] << 8)), '\0');
    in.read(header.data(), static_cast<std::streamsize>(header.size()));
    if (header.find("'<f4'") == std::string::npos ||
        header.find("'fortran_order': False") == std::string::npos)
        return {};
    // Only the digits inside the parentheses after 'shape' are read. "(80, 3000)" gives the shape
    // {80, 3000} and a count of 240000. "()" gives an empty shape and a count of 1, which is a
    // single scalar.
    const auto open = header.find('(', header.find("'shape'"));
    const auto close = header.find(')', open);
    std::int64_t count = 1;
    std::string dims = header.substr(open + 1, close - open - 1);
    std::size_t pos = 0;
    while (pos < dims.size()) {
        const auto digit = dims.find_first_of("0123456789", pos);
        if (digit == std::string::npos)
            break;
        std::size_t used = 0;
        array.shape.push_back(std::stoll(dims.substr(digit), &used));
        count *= array.shape.back();
        pos = digit + used;
    }
    // Any failed read returns a default array, so callers see an empty shape whenever the file is
    // short.
    array.values.resize(static_cast<std::size_t>(count));
    if (!in.read(reinterpret_cast<char*>(array.values.data()), static_cast<std::streamsize>(count * 4)))
        return {};
    return array;
}

bool writeNpy(const std::filesystem::path& path, const std::vector<std::int64_t>& shape,
              const float* values) {
    std::string dims;
    std::int64_t count = 1;
    for (std::int64_t d : shape) {
        dims += std::to_string(d) + ", ";
        count *= d;
    }
    // A one-dimensional shape keeps its trailing ", " so that the header reads "(80, )", which is
    // a one-element tuple rather than a parenthesised number.
    if (shape.size() > 1)
        dims.resize(dims.size() - 2);
    std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + dims + "), }";
    // The 10-byte preamble, the header and the final newline are padded to a multiple of 64. For
    // example, a 60-byte header gives (10 + 60 + 1) % 64 = 7, so 57 spaces are added, and the
    // total is 10 + 60 + 57 + 1 = 128 bytes.
    header.append(64 - (10 + header.size() + 1) % 64, ' ');
    header.push_back('\n');
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Writes the magic, then version 1.0. The string literal's own terminator is not written
    // because exactly 8 bytes are passed.
    out.write("\x93NUMPY\x01\x00", 8);
    const unsigned char length[2] = {static_cast<unsigned char>(header.size() & 0xFF),
                                     static_cast<unsigned char>(header.size() >> 8)};
    out.write(reinterpret_cast<const char*>(length), 2);
    out << header;
    out.write(reinterpret_cast<const char*>(values), static_cast<std::streamsize>(count * 4));
    return static_cast<bool>(out);
}

} // namespace vantaro::tests
