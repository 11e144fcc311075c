#pragma once

// The offline model-hub cache the benchmark points HF_HUB_CACHE at: the large-v3-shaped Whisper under the
// repository the transcription service asks for, and the 3B-shaped Llama under the id the summarization
// service loads, both at revision "main". The gigabytes of random weights stay where the sibling benchmarks
// cache them: the cache's blobs are symbolic links to them, only the small metadata files are written here.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vantaro::bench {

class BenchHubCache {
public:
    // A cache at `cacheDir` whose generated metadata files are kept in `scratchDir` (both created).
    BenchHubCache(std::filesystem::path cacheDir, std::filesystem::path scratchDir);

    const std::filesystem::path& cacheDir() const { return m_cacheDir; }

    // The large-v3-shaped model of `weightsFolder` (config.json + model.safetensors; written by the speech
    // benchmark `speechBench` when missing) with the published tokenizer and generation configuration of
    // large-v3 beside it. Returns an empty text, or what went wrong.
    std::string addWhisper(const std::string& repo, const std::filesystem::path& weightsFolder,
                           const std::string& speechBench);

    // The 3B-shaped 4-bit model of `weightsFolder` (written here when missing). Its config.json is a copy, so
    // that setLlamaContext can change it, and its tokenizer one whose vocabulary is filled to the model's
    // size (llamaTokenizer()). Returns an empty text, or what went wrong.
    std::string addLlama(const std::string& repo, const std::filesystem::path& weightsFolder);

    // Rewrites the Llama's context length (max_position_embeddings). Random weights practically never sample
    // an end-of-sequence token, so a full context is what ends their answer. Returns an empty text, or what
    // went wrong.
    std::string setLlamaContext(long long positions);
    // The tokenizer.json the cache gives the Llama (valid after addLlama).
    const std::filesystem::path& llamaTokenizer() const { return m_llamaTokenizer; }

private:
    using FileList = std::vector<std::pair<std::string, std::filesystem::path>>;
    // Lays out `files` (name in the repository, file it stands for) as the snapshot of `repo`: blobs that are
    // symbolic links to the files, snapshot entries that are relative links into blobs/, refs/main.
    std::string linkRepository(const std::string& repo, const FileList& files);

    std::filesystem::path m_cacheDir;
    std::filesystem::path m_scratchDir;
    std::filesystem::path m_llamaConfig;
    std::filesystem::path m_llamaTokenizer;
};

} // namespace vantaro::bench
