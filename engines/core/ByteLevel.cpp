#include "engines/core/ByteLevel.h"

#include <array>
#include <cstdint>

namespace vantaro::engines::core {

namespace {

struct Table {
    std::array<char32_t, 256> byteToChar{};
    std::array<int, 512> charToByte{}; // every mapped code point is below U+0200

    Table() {
        charToByte.fill(-1);
        auto printable = [](int b) {
            // The 68 bytes outside these ranges (0-32, 127-160 and 173) take code points 256 to
            // 323 in byte order. Byte 32 is the 33rd of them, so it maps to 288 (U+0120).
            return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
        };
        char32_t next = 256;
        for (int b = 0; b < 256; ++b) {
            byteToChar[b] = printable(b) ? char32_t(b) : next++;
            charToByte[byteToChar[b]] = b;
        }
    }
};

const Table& table() {
    static const Table instance;
    return instance;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::string ByteLevel::encodeByte(unsigned char byte) {
    std::string out;
    appendUtf8(out, table().byteToChar[byte]);
    return out;
}

std::optional<std::string> ByteLevel::decode(std::string_view spelled) {
    std::string out;
    out.reserve(spelled.size());
    const auto& t = table();
    for (std::size_t i = 0; i < spelled.size();) {
        auto c = static_cast<unsigned char>(spelled[i]);
        char32_t cp;
        if (c < 0x80) {
            cp = c;
            i += 1;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < spelled.size()) {
            // Example: C4 A0 gives (4 << 6) | 0x20 = 288, which the table turns back into byte 32;
            // a bare ASCII space fails the check below, since 32 itself maps to no byte.
            cp = (char32_t(c & 0x1F) << 6) | (static_cast<unsigned char>(spelled[i + 1]) & 0x3F);
            i += 2;
        } else {
            return std::nullopt; // three-byte and longer sequences lie beyond the table
        }
        if (cp >= t.charToByte.size() || t.charToByte[cp] < 0)
            return std::nullopt;
        out += char(t.charToByte[cp]);
    }
    return out;
}

} // namespace vantaro::engines::core
