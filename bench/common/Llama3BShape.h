#pragma once

#include "engines/llm/Llama.h"

namespace vantaro::bench {

// The shape of Llama 3.2 3B with the 4-bit quantization of its published conversion: what the benchmarks
// write random weights for.
inline engines::llm::LlamaConfig llama3BShape() {
    engines::llm::LlamaConfig c;
    c.hiddenSize = 3072;
    c.intermediateSize = 8192;
    c.layerCount = 28;
    c.headCount = 24;
    c.kvHeadCount = 8;
    c.headDim = 128;
    c.vocabularySize = 128256;
    c.maxPositions = 131072;
    c.ropeTheta = 500000.0f;
    c.tieWordEmbeddings = true;
    c.ropeScaling = engines::llm::LlamaConfig::Llama3Scaling{32.0f, 1.0f, 4.0f, 8192};
    c.quantization = engines::llm::LlamaConfig::Quantization{64, 4};
    return c;
}

} // namespace vantaro::bench
