#pragma once

#include "engines/core/Result.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vantaro::engines::speech {

// The architecture and the special tokens of a Whisper model, read from the hub's config.json and
// generation_config.json and checked for values the engine cannot run.
struct WhisperConfig {
    // Architecture (config.json).
    int melBins = 80;
    int width = 384; // d_model
    int encoderLayers = 4;
    int decoderLayers = 4;
    int encoderHeads = 6;
    int decoderHeads = 6;
    int encoderFfn = 1536;
    int decoderFfn = 1536;
    int vocabSize = 51865;
    int audioPositions = 1500; // encoder frames per 30-s window (after the stride-2 convolution)
    int textPositions = 448;   // decoder context

    // Special tokens (generation_config.json, with the published layout as fallback).
    int endOfText = 50257;
    int startOfTranscript = 50258;
    int translate = 50358;
    int transcribe = 50359;
    int startOfLm = 50360;
    int startOfPrevious = 50361;
    int noSpeech = 50362;
    int noTimestamps = 50363;
    int timestampBegin = 50364; // <|0.00|>; timestamps run to <|30.00|>
    std::vector<std::pair<std::string, int>>
        languages; // ("en", 50259), ... in id order; empty for .en models
    bool multilingual = true;
    std::vector<int> suppressTokens;
    std::vector<int> beginSuppressTokens;
    std::vector<std::pair<int, int>> alignmentHeads; // (layer, head) pairs of the decoder's cross-attention
    int maxInitialTimestampIndex = 50;

    // Reads FOLDER/config.json and FOLDER/generation_config.json (the latter may be absent for old exports:
    // the published token layout for the vocabulary size is used then).
    // Fails with WhisperError::missingFile or ::invalidConfig naming the file and the field.
    static core::Result<WhisperConfig> load(const std::filesystem::path& folder);

    // The language token for a code; -1 when the model has none.
    int languageToken(const std::string& code) const;
    // The code of a language token; empty when `token` is none.
    std::string languageCode(int token) const;
};

} // namespace vantaro::engines::speech
