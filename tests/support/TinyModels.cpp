/*
 * Builds tiny Llama test models in hub-cache layout and edits their configs, reporting failures as
 * core::Error values tagged "TinyModels". writeTinyLlamaToHubCache reads a chat template from the
 * shared data folder and fills a small LlamaConfig. llm::writeRandomModel then writes the
 * snapshot, and refs/main gets the commit. patchModelConfig rewrites config.json in place.
 */
#include "TinyModels.h"

#include "HubCacheLayout.h"

#include "engines/llm/Llama.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vantaro::tests {

namespace fs = std::filesystem;
namespace core = engines::core;
namespace llm = engines::llm;

namespace {

enum class TinyModelError { missingSharedData = 1, unwritable };

core::Error fault(TinyModelError code, std::string message) {
    return core::makeError("TinyModels", code, std::move(message));
}

} // namespace

core::Result<fs::path> writeTinyLlamaToHubCache(const fs::path& cache, const std::string& repo,
                                                const std::string& commit) {
    const char* shared = std::getenv("VANTARO_SHARED_DATA");
    if (!shared)
        return fault(TinyModelError::missingSharedData, "VANTARO_SHARED_DATA is not set");
    const fs::path templatePath = fs::path(shared) / "llama" / "llama-3.2-instruct.chat_template.jinja";
    std::ifstream templateFile(templatePath, std::ios::binary);
    std::ostringstream templateText;
    templateText << templateFile.rdbuf();
    // Fails both when the file cannot be opened and when it is empty.
    if (!templateFile || templateText.str().empty())
        return fault(TinyModelError::missingSharedData, "cannot read " + templatePath.string());

    llm::RandomModelSpec spec;
    llm::LlamaConfig& c = spec.config;
    c.hiddenSize = 64;
    c.intermediateSize = 128;
    c.layerCount = 2;
    c.headCount = 4;
    c.kvHeadCount = 2;
    c.maxPositions = 1024;
    c.tieWordEmbeddings = true;
    c.quantization = llm::LlamaConfig::Quantization{32, 4};
    spec.chatTemplate = templateText.str();

    // The snapshot lives at ROOT/snapshots/COMMIT. refs/main is written only after the model, so a
    // failed model write leaves no ref.
    const fs::path root = hubCacheRepoFolder(cache, repo);
    const fs::path snapshot = root / "snapshots" / commit;
    auto written = llm::writeRandomModel(snapshot, spec);
    if (!written.ok())
        return written.error();
    std::error_code created;
    fs::create_directories(root / "refs", created);
    // trunc replaces any earlier ref; the file holds just the commit, with no newline.
    std::ofstream ref(root / "refs" / "main", std::ios::binary | std::ios::trunc);
    ref << commit;
    ref.close();
    // A failed create_directories sets created; the open then fails too, and both cases report the
    // same unwritable error.
    if (created || !ref)
        return fault(TinyModelError::unwritable, "cannot write " + (root / "refs" / "main").string());
    return snapshot;
}

core::Result<void> patchModelConfig(const fs::path& folder, const std::string& patch) {
    const fs::path path = folder / "config.json";
    std::ifstream in(path, std::ios::binary);
    // With exceptions off, a missing or malformed file yields a discarded value instead of
    // throwing.
    nlohmann::json config = nlohmann::json::parse(in, nullptr, false);
    in.close();
    if (config.is_discarded())
        return fault(TinyModelError::unwritable, "cannot read " + path.string());
    // merge_patch follows RFC 7386: keys in the patch replace existing ones, null deletes a key,
    // and nested objects merge recursively.
    config.merge_patch(nlohmann::json::parse(patch));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // Written back with two-space indentation, whatever the earlier formatting was.
    out << config.dump(2);
    out.close();
    if (!out)
        return fault(TinyModelError::unwritable, "cannot write " + path.string());
    return {};
}

} // namespace vantaro::tests
