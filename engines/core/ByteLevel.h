#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantaro::engines::core {

// The byte-to-character table of byte-level BPE vocabularies: every byte value is shown as one printable
// Unicode character (printable ASCII and Latin-1 stay themselves, the rest move to U+0100 and up), so that a
// vocabulary of raw byte strings can be stored as JSON text. Tokenizer files spell their tokens this way.
class ByteLevel {
public:
    // The UTF-8 text of the character standing for `byte`.
    static std::string encodeByte(unsigned char byte);

    // Turns a token spelled in byte-level characters back into its raw bytes; no value when the text holds a
    // character outside the table.
    static std::optional<std::string> decode(std::string_view spelled);
};

} // namespace vantaro::engines::core
