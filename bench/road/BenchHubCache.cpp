/*
 * Lays out an offline model-hub cache in which each repository's snapshot reaches model files kept
 * elsewhere through symbolic links, so that benchmarks can load large random models as if they had
 * been downloaded. addWhisper and addLlama first make sure the weights exist, writing random ones
 * when absent. They then assemble config and tokenizer files in the scratch folder, and call
 * linkRepository to build blobs, snapshot and refs for one fixed commit. addLlama stores the paths
 * of its config and tokenizer copies in members, which setLlamaContext rewrites later, so it must
 * run after addLlama. The string results are empty on success and a message otherwise.
 */
#include "BenchHubCache.h"

#include "HubCacheLayout.h"
#include "TinyWhisper.h"

#include "bench/common/Llama3BShape.h"
#include "engines/llm/Llama.h"

#include <QProcess>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vantaro::bench {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Any fixed commit serves a cache that is only read offline.
const std::string kCommit = "70ad0000000000000000000000000000000be4c0";

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // The input stream's state is checked after reading. A file that could not be opened gives an
    // empty string, which the JSON parsing below treats as unreadable.
    return in ? text.str() : std::string();
}

bool writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing before the check makes a failure while flushing count as a failed write.
    out.close();
    return static_cast<bool>(out);
}

// The random model's tokenizer knows only the 256 bytes and a handful of merges, while its vocabulary has
// 128,000 ordinary ids: a prompt would take one token per byte (about four times the real tokenizer's count)
// and nearly every sampled id would decode to nothing. This fills the vocabulary with merged letter groups
// (space + letter, two, three and four letters) so that English text takes about as many tokens as with the
// real tokenizer and every sampled id has text. Special tokens, pre-tokenizer and decoder stay as they are.
std::string writeFullVocabularyTokenizer(const fs::path& source, const fs::path& target, int ordinaryTokens) {
    // Parsing without exceptions returns a discarded value for bad JSON, which is checked on the
    // next line.
    json tokenizer = json::parse(readText(source), nullptr, false);
    if (tokenizer.is_discarded() || !tokenizer.contains("model") || !tokenizer["model"].contains("vocab"))
        return "unreadable " + source.string();
    json& vocab = tokenizer["model"]["vocab"];
    json& merges = tokenizer["model"]["merges"];
    int next = 0;
    // New ids continue one past the highest existing id. For example, if the highest id is 279,
    // the first new group gets 280.
    for (const auto& [token, id] : vocab.items())
        next = std::max(next, id.get<int>() + 1);
    auto merge = [&](const std::string& left, const std::string& right) {
        // Stops adding once ids reach `ordinaryTokens`, and skips groups already in the
        // vocabulary. Merges are appended in the order their groups are made.
        if (next >= ordinaryTokens || vocab.contains(left + right))
            return;
        vocab[left + right] = next++;
        merges.push_back(left + " " + right);
    };
    const std::string space = "Ġ"; // the byte-level spelling of " "
    std::vector<std::string> lower, letters;
    for (char c = 'a'; c <= 'z'; ++c)
        lower.emplace_back(1, c);
    letters = lower;
    for (char c = 'A'; c <= 'Z'; ++c)
        letters.emplace_back(1, c);
    // Each group is the merge of two tokens made before it, as a trained merge list requires.
    const auto extend = [&](const std::vector<std::string>& lefts, const std::vector<std::string>& rights) {
        std::vector<std::string> made;
        for (const auto& left : lefts)
            for (const auto& right : rights) {
                merge(left, right);
                made.push_back(left + right);
            }
        return made;
    };
    // Each list is built before any list that merges from it. The first five steps make at most
    // 54,808 groups, so the cap on ids cuts off the final four-letter step.
    const std::vector<std::string> spaced = extend({space}, letters);
    const std::vector<std::string> two = extend(lower, lower);
    const std::vector<std::string> spacedTwo = extend(spaced, lower);
    const std::vector<std::string> three = extend(two, lower);
    extend(spacedTwo, lower);
    extend(three, lower);
    return writeText(target, tokenizer.dump()) ? std::string() : "cannot write " + target.string();
}

} // namespace

// These overloads throw if a directory cannot be made.
BenchHubCache::BenchHubCache(fs::path cacheDir, fs::path scratchDir)
    : m_cacheDir(std::move(cacheDir)), m_scratchDir(std::move(scratchDir)) {
    fs::create_directories(m_cacheDir);
    fs::create_directories(m_scratchDir);
}

std::string BenchHubCache::linkRepository(const std::string& repo, const FileList& files) {
    const fs::path root = tests::hubCacheRepoFolder(m_cacheDir, repo);
    const fs::path snapshot = root / "snapshots" / kCommit;
    std::error_code failure;
    // Anything left from an earlier layout of this repository is removed, so each call builds it
    // fresh.
    fs::remove_all(root, failure);
    for (const fs::path& folder : {root / "blobs", snapshot, root / "refs"})
        if (fs::create_directories(folder, failure); failure)
            return "cannot create " + folder.string() + ": " + failure.message();
    int blob = 0;
    for (const auto& [name, source] : files) {
        if (!fs::is_regular_file(source))
            return source.string() + " is missing";
        char blobName[65];
        // Blob names are the running count written as 64 hexadecimal digits. They are unique
        // because the repository folder was just cleared.
        std::snprintf(blobName, sizeof blobName, "%064x", ++blob);
        // The blob links to the absolute source path, so it resolves from anywhere. The snapshot
        // entry is relative and climbs from snapshots/COMMIT back to the repository root.
        fs::create_symlink(fs::absolute(source), root / "blobs" / blobName, failure);
        if (!failure)
            fs::create_symlink(fs::path("../../blobs") / blobName, snapshot / name, failure);
        if (failure)
            return "cannot link " + name + " of " + repo + ": " + failure.message();
    }
    // refs/main holds the commit, so a lookup by branch name reaches the snapshot.
    if (!writeText(root / "refs" / "main", kCommit))
        return "cannot write " + (root / "refs" / "main").string();
    return {};
}

std::string BenchHubCache::addWhisper(const std::string& repo, const fs::path& weightsFolder,
                                      const std::string& speechBench) {
    // Missing weights can be written only for a folder named large-v3. The speech benchmark is
    // given the parent as --dir and writes into a subfolder named after the shape.
    if (!fs::exists(weightsFolder / "model.safetensors") || !fs::exists(weightsFolder / "config.json")) {
        // The speech benchmark writes each shape into a folder named after it.
        if (weightsFolder.filename() != "large-v3")
            return "no large-v3-shaped model in " + weightsFolder.string() +
                   " (the speech benchmark writes one only into a folder named large-v3)";
        if (speechBench.empty())
            return "no large-v3-shaped model in " + weightsFolder.string() +
                   " and no speech benchmark to write it";
        std::printf("writing the large-v3-shaped random model with %s (once; it times one window too)...\n",
                    speechBench.c_str());
        std::fflush(stdout);
        const int exitCode =
            QProcess::execute(QString::fromStdString(speechBench),
                              {QStringLiteral("--shapes"), QStringLiteral("large-v3"),
                               QStringLiteral("--tokens"), QStringLiteral("1"), QStringLiteral("--dir"),
                               QString::fromStdString(weightsFolder.parent_path())});
        // The file's existence is checked as well as the exit code, since a zero exit alone does
        // not show the model was written.
        if (exitCode != 0 || !fs::exists(weightsFolder / "model.safetensors"))
            return "the speech benchmark did not write " + (weightsFolder / "model.safetensors").string();
    }

    // The tokenizer and generation configuration are those of large-v3 whatever the width: take them from a
    // tiny model with the large-v3 vocabulary and 128 mel bins, and its config.json with the real dimensions.
    const char* shared = std::getenv("VANTARO_SHARED_DATA");
    if (!shared || !fs::is_regular_file(fs::path(shared) / "whisper" / "multilingual.tiktoken"))
        return "no Whisper vocabulary at VANTARO_SHARED_DATA/whisper/multilingual.tiktoken";
    const fs::path tiny = m_scratchDir / "whisper-metadata";
    // The tiny model is written only for its tokenizer and generation configuration, which use the
    // large-v3 vocabulary and 128 mel bins.
    tests::writeTinyWhisper(tiny, {.melBins = 128,
                                   .width = 64,
                                   .heads = 4,
                                   .encoderLayers = 1,
                                   .decoderLayers = 1,
                                   .ffn = 128,
                                   .largeV3Vocabulary = true});
    for (const char* file : {"config.json", "generation_config.json", "tokenizer.json"})
        if (!fs::exists(tiny / file))
            return std::string("could not write Whisper's ") + file;
    json config = json::parse(readText(tiny / "config.json"), nullptr, false);
    const json dimensions = json::parse(readText(weightsFolder / "config.json"), nullptr, false);
    if (config.is_discarded() || dimensions.is_discarded() || !dimensions.is_object())
        return "unreadable config.json in " + weightsFolder.string();
    // Every key of the real config.json overwrites the tiny model's. Keys found only in the tiny
    // config remain.
    for (const auto& [key, value] : dimensions.items())
        config[key] = value;
    config["torch_dtype"] = "float16";
    const fs::path configPath = m_scratchDir / "whisper-config.json";
    if (!writeText(configPath, config.dump(2)))
        return "cannot write " + configPath.string();

    return linkRepository(repo, {{"config.json", configPath},
                                 {"generation_config.json", tiny / "generation_config.json"},
                                 {"tokenizer.json", tiny / "tokenizer.json"},
                                 {"model.safetensors", weightsFolder / "model.safetensors"}});
}

std::string BenchHubCache::addLlama(const std::string& repo, const fs::path& weightsFolder) {
    // An existing model.safetensors is reused as it is. Random weights are written only when it is
    // absent.
    if (!fs::exists(weightsFolder / "model.safetensors")) {
        const char* shared = std::getenv("VANTARO_SHARED_DATA");
        const std::string chatTemplate =
            shared ? readText(fs::path(shared) / "llama" / "llama-3.2-instruct.chat_template.jinja") : "";
        if (chatTemplate.empty())
            return "no 3B-shaped model in " + weightsFolder.string() +
                   " and no chat template to write one (VANTARO_SHARED_DATA)";
        std::printf("writing a random 3B-shaped 4-bit model to %s (once)...\n", weightsFolder.c_str());
        std::fflush(stdout);
        engines::llm::RandomModelSpec spec;
        spec.config = llama3BShape();
        spec.chatTemplate = chatTemplate;
        if (auto written = engines::llm::writeRandomModel(weightsFolder, spec); !written)
            return written.error().message;
    }
    // The config is copied into the scratch folder, so that setLlamaContext edits the copy and
    // never the weights folder.
    m_llamaConfig = m_scratchDir / "llama-config.json";
    std::error_code failure;
    fs::copy_file(weightsFolder / "config.json", m_llamaConfig, fs::copy_options::overwrite_existing,
                  failure);
    if (failure)
        return "cannot copy " + (weightsFolder / "config.json").string() + ": " + failure.message();
    m_llamaTokenizer = m_scratchDir / "llama-tokenizer.json";
    // Ids from 128,000 on are the special tokens.
    if (std::string failed =
            writeFullVocabularyTokenizer(weightsFolder / "tokenizer.json", m_llamaTokenizer, 128000);
        !failed.empty())
        return failed;
    return linkRepository(repo, {{"config.json", m_llamaConfig},
                                 {"generation_config.json", weightsFolder / "generation_config.json"},
                                 {"tokenizer.json", m_llamaTokenizer},
                                 {"tokenizer_config.json", weightsFolder / "tokenizer_config.json"},
                                 {"model.safetensors", weightsFolder / "model.safetensors"}});
}

// Must follow addLlama. Before that the member path is empty, the read gives an empty string, and
// the "unreadable" message is returned. The blob links to this copy by absolute path, so the
// rewrite reaches the cache without relinking.
std::string BenchHubCache::setLlamaContext(long long positions) {
    json config = json::parse(readText(m_llamaConfig), nullptr, false);
    if (config.is_discarded() || !config.is_object())
        return "unreadable " + m_llamaConfig.string();
    config["max_position_embeddings"] = positions;
    return writeText(m_llamaConfig, config.dump(2)) ? std::string()
                                                    : "cannot write " + m_llamaConfig.string();
}

} // namespace vantaro::bench
