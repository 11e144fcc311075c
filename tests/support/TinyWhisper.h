#pragma once

// Writes small Whisper models for the tests: the hub's published layout (config.json, generation_config.json,
// tokenizer.json with the real multilingual vocabulary, model.safetensors with random weights), either into a
// plain folder or into a hub cache snapshot.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vantaro::tests {

struct TinyWhisperShape {
    int melBins = 80;
    int width = 64;
    int heads = 4;
    int encoderLayers = 2;
    int decoderLayers = 2;
    int ffn = 256;
    int textPositions = 448;
    bool largeV3Vocabulary = false; // 51866 tokens with <|yue|>
    bool f16 = true;                // weights in f16 (as large-v3 publishes them) or f32
    float weightScale = 0.08f;      // standard deviation of the random matrices
    std::uint32_t seed = 1;
    // A scripted decoder: when `script` is set, the decoder layers are zero (the residual stream passes
    // through) and the learned positions are chosen so that, fed `prompt` and then its own output, the model
    // answers script[0], script[1], ... and then <|endoftext|>, whatever the audio. Whole transcriptions then
    // have a known result. Needs a width of 128 or more so that a token's own logit stands clear of the rest.
    std::vector<int> prompt;
    std::vector<int> script;
};

// The shared data folder (VANTARO_SHARED_DATA); fails the calling test when unset.
std::filesystem::path sharedData();

// Writes the model files into `folder` (created). The vocabulary comes from
// sharedData()/whisper/multilingual.tiktoken, converted to the hub's tokenizer.json form.
void writeTinyWhisper(const std::filesystem::path& folder, const TinyWhisperShape& shape = {});

// Writes the same files as a hub cache snapshot CACHE/models--ORG--NAME/{blobs,snapshots/COMMIT,refs/main}
// and returns the snapshot folder.
std::filesystem::path writeTinyWhisperToHubCache(const std::filesystem::path& cache, const std::string& repo,
                                                 const TinyWhisperShape& shape = {});

// A fresh temporary folder, removed by the caller.
std::filesystem::path makeTempFolder(const std::string& prefix);

} // namespace vantaro::tests
