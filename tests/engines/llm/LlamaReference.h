#pragma once

#include "engines/core/Tokenizer.h"

#include <filesystem>
#include <vector>

namespace vantaro::tests {

// A plain double-precision Llama forward pass over the dequantized weights of a model folder: the yardstick
// for the runtime's logits. Slow; for tiny models only.
std::vector<std::vector<double>> referenceLogits(const std::filesystem::path& folder,
                                                 const std::vector<vantaro::engines::core::TokenId>& tokens);

} // namespace vantaro::tests
