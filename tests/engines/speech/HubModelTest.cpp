// Fetching a Whisper model from the hub: a loopback hub serves the published repository layout; only the
// files the engine needs are downloaded into the shared cache, single-file and sharded weights alike.

#include "TinyWhisper.h"

#include "HubTestServer.h"
#include "engines/core/Safetensors.h"
#include "engines/speech/Whisper.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

using namespace vantaro::engines;
using namespace vantaro::engines::speech;
using namespace vantaro::tests;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes so the loopback hub can serve the tiny model's files unchanged; if
// the file cannot be opened, the result is an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Environment variables for the duration of one test.
class ScopedEnvironment {
public:
    // Records the earlier value, or its absence, before overwriting. Setting the same name twice
    // therefore saves two entries, one per call.
    void set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    // Restores in reverse order so that a name set twice ends at its value from before the first
    // set. For example, HF_HUB_OFFLINE unset, then set to "0", then "1": the restore puts back "0"
    // first, then unsets it.
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1) : ::unsetenv(it->first.c_str());
    }

private:
    // Pairs of variable name and prior value. nullopt means the variable did not exist, so it is
    // unset on restore rather than set to an empty string.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace

// Each test gets a fresh temporary root holding a one-encoder-layer, one-decoder-layer tiny
// Whisper under model/, a running loopback hub, and HF_* variables that send the hub client to
// that server and cache inside the root. The tests register a repository and then call
// WhisperEngine::create.
class HubModel : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = makeTempFolder("vantaro-whisper-hub");
        writeTinyWhisper(root_ / "model", {.encoderLayers = 1, .decoderLayers = 1});
        // If the server fails to start, the test stops here, before any environment variable is
        // changed.
        ASSERT_TRUE(server_.start());
        environment_.set("HF_ENDPOINT", server_.endpoint());
        environment_.set("HF_HUB_CACHE", (root_ / "cache").string());
        environment_.set("HF_HUB_OFFLINE", "0");
        environment_.set("HF_TOKEN", "");
    }
    void TearDown() override {
        server_.stop();
        fs::remove_all(root_);
    }

    // Builds a served entry whose content is the tiny model's file of that name. The lfs flag is
    // passed through as given, and the last two fields stay false and 0, as in every entry here.
    HubTestServer::File file(const std::string& name, bool lfs = false) {
        return {readFile(root_ / "model" / name), lfs, false, 0};
    }

    // Lists the path of every request the server recorded, so a test can check which files were
    // fetched.
    std::vector<std::string> requestedPaths() const {
        std::vector<std::string> paths;
        for (const auto& request : server_.requests())
            paths.push_back(request.path);
        return paths;
    }

    fs::path root_;
    HubTestServer server_;
    ScopedEnvironment environment_;
    // Fixed commit id that the main revision resolves to; the cache's snapshot folder is named
    // after it.
    const std::string commit_ = "abcdefabcdefabcdefabcdefabcdefabcdefabcd";
};

TEST_F(HubModel, DownloadsOnlyTheFilesTheEngineNeeds) {
    HubTestServer::Repository repo;
    repo.revisions = {{"main", commit_}};
    repo.commits[commit_] = {
        {"config.json", file("config.json")},
        {"generation_config.json", file("generation_config.json")},
        {"tokenizer.json", file("tokenizer.json", true)},
        {"model.safetensors", file("model.safetensors", true)},
        // Other frameworks' weights and the f32 copies are published too; they must not be fetched.
        {"pytorch_model.bin", {"not needed", true, false, 0}},
        {"model.fp32-00001-of-00002.safetensors", {"not needed", true, false, 0}},
    };
    server_.addRepository("openai/whisper-large-v3", repo);

    // Keeps only the last reported values. A nonzero total equal to done shows that progress
    // reached the end of the download.
    std::uint64_t lastDone = 0, lastTotal = 0;
    WhisperCreateOptions options;
    options.downloadProgress = [&](std::uint64_t done, std::uint64_t total) {
        lastDone = done;
        lastTotal = total;
    };
    // Default options resolve to openai/whisper-large-v3, as the engine name check below confirms.
    auto engine = WhisperEngine::create(options);
    ASSERT_TRUE(engine.ok()) << engine.error().domain << ": " << engine.error().message;
    EXPECT_EQ((*engine)->info().name, "openai/whisper-large-v3");
    EXPECT_GT(lastTotal, 0u);
    EXPECT_EQ(lastDone, lastTotal);
    // Cache layout is models--<org>--<name>/snapshots/<commit>, under HF_HUB_CACHE.
    const fs::path snapshot = root_ / "cache" / "models--openai--whisper-large-v3" / "snapshots" / commit_;
    EXPECT_TRUE(fs::exists(snapshot / "model.safetensors"));
    for (const std::string& path : requestedPaths()) {
        EXPECT_EQ(path.find("pytorch_model"), std::string::npos) << path;
        EXPECT_EQ(path.find("fp32"), std::string::npos) << path;
    }

    // Later, without the hub, the cache serves on its own.
    server_.stop();
    // With the server stopped and offline mode on, creation must succeed from the cached snapshot
    // alone.
    environment_.set("HF_HUB_OFFLINE", "1");
    auto offline = WhisperEngine::create({});
    ASSERT_TRUE(offline.ok()) << offline.error().message;
}

TEST_F(HubModel, ShardedWeightsAreFetchedThroughTheirIndex) {
    // Split the weights in two shards with an index, the way large checkpoints are published.
    auto weights = core::Safetensors::open((root_ / "model" / "model.safetensors").string());
    ASSERT_TRUE(weights.ok());
    std::map<std::string, core::Tensor> first, second;
    nlohmann::json map = nlohmann::json::object();
    // Tensors whose names contain "encoder" go to the first shard and all others to the second.
    // The index's weight_map records each tensor's shard so the client can find which files to
    // fetch.
    for (const std::string& name : weights->names()) {
        const bool early = name.find("encoder") != std::string::npos;
        (early ? first : second)[name] = *weights->tensor(name);
        map[name] = early ? "model-00001-of-00002.safetensors" : "model-00002-of-00002.safetensors";
    }
    ASSERT_TRUE(core::writeSafetensors((root_ / "model-00001-of-00002.safetensors").string(), first).ok());
    ASSERT_TRUE(core::writeSafetensors((root_ / "model-00002-of-00002.safetensors").string(), second).ok());
    const nlohmann::json index = {{"metadata", {{"total_size", 0}}}, {"weight_map", map}};

    HubTestServer::Repository repo;
    repo.revisions = {{"main", commit_}};
    repo.commits[commit_] = {
        {"config.json", file("config.json")},
        {"generation_config.json", file("generation_config.json")},
        {"tokenizer.json", file("tokenizer.json", true)},
        {"model.safetensors.index.json", {index.dump(), false, false, 0}},
        {"model-00001-of-00002.safetensors",
         {readFile(root_ / "model-00001-of-00002.safetensors"), true, false, 0}},
        {"model-00002-of-00002.safetensors",
         {readFile(root_ / "model-00002-of-00002.safetensors"), true, false, 0}},
    };
    server_.addRepository("openai/whisper-small", repo);
    // The model "small" must resolve to the openai/whisper-small repository registered just above.
    auto engine = WhisperEngine::create({.model = "small"});
    ASSERT_TRUE(engine.ok()) << engine.error().domain << ": " << engine.error().message;
    // Matches the one decoder layer the tiny model was written with.
    EXPECT_EQ((*engine)->info().layersDecoder, 1);

    server_.stop();
    environment_.set("HF_HUB_OFFLINE", "1");
    auto offline = WhisperEngine::create({.model = "small"});
    ASSERT_TRUE(offline.ok()) << offline.error().message;
}

// No repository is registered for "medium", so the failure is reported by the hub client rather
// than the engine.
TEST_F(HubModel, MissingRepositoryAndMissingWeightsAreClearErrors) {
    auto missing = WhisperEngine::create({.model = "medium"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().domain, "HubClient");

    HubTestServer::Repository repo;
    repo.revisions = {{"main", commit_}};
    repo.commits[commit_] = {{"config.json", file("config.json")},
                             {"pytorch_model.bin", {"x", true, false, 0}}};
    server_.addRepository("openai/whisper-base", repo);
    // The repository exists but offers only pytorch_model.bin, which the engine does not use. The
    // error therefore comes from the Whisper domain as a missing file.
    auto noWeights = WhisperEngine::create({.model = "base"});
    ASSERT_FALSE(noWeights.ok());
    EXPECT_EQ(noWeights.error().domain, "Whisper");
    EXPECT_EQ(noWeights.error().code, static_cast<int>(WhisperError::missingFile));
}
