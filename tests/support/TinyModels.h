#pragma once

// Tiny language models in the real file formats, placed in an offline hub cache as on a machine after a
// download. Errors come back as values, so Qt Test and GoogleTest callers report them their own way.

#include "engines/core/Result.h"

#include <filesystem>
#include <string>

namespace vantaro::tests {

// Writes a tiny random Llama (4-bit quantized, tied embeddings, the shared Llama 3.2 instruct chat template
// from VANTARO_SHARED_DATA) as the snapshot CACHE/models--ORG--NAME/snapshots/COMMIT with refs/main naming
// it, and returns the snapshot folder.
engines::core::Result<std::filesystem::path> writeTinyLlamaToHubCache(const std::filesystem::path& cache,
                                                                      const std::string& repo,
                                                                      const std::string& commit);

// Merges `patch` (a JSON merge patch, e.g. {"num_hidden_layers": 1000000000}) into the config.json of the
// model folder `folder`: a model whose configuration lies about its weights.
engines::core::Result<void> patchModelConfig(const std::filesystem::path& folder, const std::string& patch);

} // namespace vantaro::tests
