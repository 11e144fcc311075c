// Loading Whisper models from the published layout, the errors of broken model folders, and the numeric
// faithfulness of the encoder and decoder against a plain double-precision implementation of the
// architecture.

#include "TinyWhisper.h"

#include "engines/core/Float16.h"
#include "engines/core/Kernels.h"
#include "engines/core/Safetensors.h"
#include "engines/speech/Whisper.h"
#include "engines/speech/WhisperConfig.h"
#include "engines/speech/WhisperModel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <tuple>

using namespace vantaro::engines;
using namespace vantaro::engines::speech;
using namespace vantaro::tests;
namespace fs = std::filesystem;

namespace {

// The architecture written out with plain loops in double precision, reading the same weight file.
class ReferenceWhisper {
public:
    using Matrix = std::vector<std::vector<double>>; // [rows][cols]

    // A failed open is recorded as a nonfatal expectation, because the constructor cannot return
    // early. value() is taken right after it either way.
    ReferenceWhisper(const fs::path& folder, const WhisperConfig& config) : config_(config) {
        auto opened = core::Safetensors::open((folder / "model.safetensors").string());
        EXPECT_TRUE(opened.ok());
        weights_ = std::make_unique<core::Safetensors>(std::move(opened).value());
    }

    // Every tensor name is prefixed with "model.". Values of any stored dtype go through the same
    // conversion to float that core::convertToFloat provides and are then widened to double. This
    // way f16 and f32 model files both feed the loops below.
    std::vector<double> get(const std::string& name) const {
        auto tensor = weights_->tensor("model." + name);
        EXPECT_TRUE(tensor.ok()) << name;
        std::vector<float> values(static_cast<std::size_t>(tensor->numel()));
        core::convertToFloat(tensor->dtype(), tensor->raw(), values.data(), values.size());
        return {values.begin(), values.end()};
    }

    // Uses the exact erf form of GELU, not the tanh approximation.
    static double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

    // The weight is read as [out][in] row-major, and out is derived from its size. For example, an
    // fc1 weight of 96 × 48 = 4608 values with rows 48 wide gives out = 96. With bias false, zeros
    // stand in for the bias, which is how k_proj is read.
    Matrix linear(const Matrix& x, const std::string& name, bool bias = true) const {
        const std::vector<double> w = get(name + ".weight");
        // x must have at least one row, because the input width comes from x[0].
        const std::size_t in = x[0].size(), out = w.size() / in;
        const std::vector<double> b = bias ? get(name + ".bias") : std::vector<double>(out, 0.0);
        Matrix y(x.size(), std::vector<double>(out));
        for (std::size_t t = 0; t < x.size(); ++t)
            for (std::size_t o = 0; o < out; ++o) {
                double sum = b[o];
                for (std::size_t i = 0; i < in; ++i)
                    sum += w[o * in + i] * x[t][i];
                y[t][o] = sum;
            }
        return y;
    }

    // Each row is normalised with its population variance (dividing by n) and epsilon 1e-5. For
    // example, the row {1, 3} has mean 2 and variance 1, so it becomes about {-1, 1}, which is
    // then scaled by g and shifted by b element by element.
    Matrix layerNorm(const Matrix& x, const std::string& name) const {
        const std::vector<double> g = get(name + ".weight"), b = get(name + ".bias");
        Matrix y = x;
        for (auto& row : y) {
            double mean = 0, var = 0;
            for (double v : row)
                mean += v;
            mean /= static_cast<double>(row.size());
            for (double v : row)
                var += (v - mean) * (v - mean);
            var /= static_cast<double>(row.size());
            for (std::size_t i = 0; i < row.size(); ++i)
                row[i] = (row[i] - mean) / std::sqrt(var + 1e-5) * g[i] + b[i];
        }
        return y;
    }

    // Multi-head attention of queries from x over keys/values from source; causal masks key j > query i +
    // offset.
    Matrix attention(const Matrix& x, const Matrix& source, const std::string& name, bool causal) const {
        // Only the key projection is read without a bias. The query, value and output projections
        // all add theirs.
        const Matrix q = linear(x, name + ".q_proj"), k = linear(source, name + ".k_proj", false),
                     v = linear(source, name + ".v_proj");
        // The head count is taken from config_.decoderHeads for every call. With width 48 and 3
        // heads, dh = 16, and head h owns columns h·16 to h·16+15 of q, k, v and out.
        const std::size_t d = q[0].size(), heads = static_cast<std::size_t>(config_.decoderHeads),
                          dh = d / heads;
        Matrix out(x.size(), std::vector<double>(d, 0.0));
        for (std::size_t h = 0; h < heads; ++h)
            for (std::size_t i = 0; i < x.size(); ++i) {
                // In causal mode, query i sees keys 0 to i, which relies on x and source having
                // the same rows (self-attention). Otherwise every source row is a key.
                const std::size_t keys = causal ? i + 1 : source.size();
                std::vector<double> scores(keys);
                // The scores are shifted by their maximum before exp so that large dot products
                // cannot overflow. The shift cancels in the normalisation by sum.
                double maximum = -INFINITY;
                for (std::size_t j = 0; j < keys; ++j) {
                    double dot = 0;
                    for (std::size_t c = 0; c < dh; ++c)
                        dot += q[i][h * dh + c] * k[j][h * dh + c];
                    scores[j] = dot / std::sqrt(static_cast<double>(dh));
                    maximum = std::max(maximum, scores[j]);
                }
                double sum = 0;
                for (double& s : scores)
                    sum += (s = std::exp(s - maximum));
                // Each head writes only its own dh-wide column slice of out, so the heads are
                // concatenated before out_proj mixes them.
                for (std::size_t j = 0; j < keys; ++j)
                    for (std::size_t c = 0; c < dh; ++c)
                        out[i][h * dh + c] += scores[j] / sum * v[j][h * dh + c];
            }
        return linear(out, name + ".out_proj");
    }

    // fc1 and fc2 sit directly under the layer's name, not under the attention prefixes.
    Matrix feedForward(const Matrix& x, const std::string& name) const {
        Matrix hidden = linear(x, name + ".fc1");
        for (auto& row : hidden)
            for (double& v : row)
                v = gelu(v);
        return linear(hidden, name + ".fc2");
    }

    // Adds y into x in place as the residual. y must have at least x's rows and columns.
    static void add(Matrix& x, const Matrix& y) {
        for (std::size_t t = 0; t < x.size(); ++t)
            for (std::size_t i = 0; i < x[t].size(); ++i)
                x[t][i] += y[t][i];
    }

    // mel is channel-major, so bin c at frame t sits at mel[c · 3000 + t]. The frame count is
    // fixed at 3000 regardless of the input size.
    Matrix encode(const std::vector<float>& mel) const {
        const std::size_t mels = static_cast<std::size_t>(config_.melBins), frames = 3000,
                          d = static_cast<std::size_t>(config_.width);
        const std::vector<double> w1 = get("encoder.conv1.weight"), b1 = get("encoder.conv1.bias");
        // conv1 has a kernel of 3, stride 1 and padding 1, with weights laid out [out][in][3].
        // Output frame t reads frames t-1, t and t+1. At t = 0 and k = 0, at is -1, which is
        // skipped as zero padding.
        Matrix h(frames, std::vector<double>(d));
        for (std::size_t t = 0; t < frames; ++t)
            for (std::size_t o = 0; o < d; ++o) {
                double sum = b1[o];
                for (std::size_t c = 0; c < mels; ++c)
                    for (std::size_t k = 0; k < 3; ++k) {
                        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(t + k) - 1;
                        if (at >= 0 && at < static_cast<std::ptrdiff_t>(frames))
                            sum +=
                                w1[(o * mels + c) * 3 + k] * mel[c * frames + static_cast<std::size_t>(at)];
                    }
                h[t][o] = gelu(sum);
            }
        const std::vector<double> w2 = get("encoder.conv2.weight"), b2 = get("encoder.conv2.bias"),
                                  positions = get("encoder.embed_positions.weight");
        // conv2 has stride 2, which halves 3000 frames to 1500 rows. Row t reads conv1 frames 2t-1
        // to 2t+1, so t = 1 reads 1, 2 and 3. The learned positions are added after the GELU and
        // are indexed [t][d].
        Matrix x(frames / 2, std::vector<double>(d));
        for (std::size_t t = 0; t < frames / 2; ++t)
            for (std::size_t o = 0; o < d; ++o) {
                double sum = b2[o];
                for (std::size_t c = 0; c < d; ++c)
                    for (std::size_t k = 0; k < 3; ++k) {
                        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(2 * t + k) - 1;
                        if (at >= 0 && at < static_cast<std::ptrdiff_t>(frames))
                            sum += w2[(o * d + c) * 3 + k] * h[static_cast<std::size_t>(at)][c];
                    }
                x[t][o] = gelu(sum) + positions[t * d + o];
            }
        // Pre-norm residual blocks. Self-attention reads the normalised x, and the feed-forward
        // normalises x again after the attention output has been added, so each sub-block sees the
        // updated stream.
        for (int l = 0; l < config_.encoderLayers; ++l) {
            const std::string name = "encoder.layers." + std::to_string(l);
            const Matrix normed = layerNorm(x, name + ".self_attn_layer_norm");
            add(x, attention(normed, normed, name + ".self_attn", false));
            add(x, feedForward(layerNorm(x, name + ".final_layer_norm"), name));
        }
        return layerNorm(x, "encoder.layer_norm");
    }

    // Logits after the last of `tokens`, recomputing the whole sequence (no cache).
    std::vector<double> logits(const Matrix& encoded, const std::vector<int>& tokens) const {
        const std::size_t d = static_cast<std::size_t>(config_.width);
        const std::vector<double> embedding = get("decoder.embed_tokens.weight"),
                                  positions = get("decoder.embed_positions.weight");
        Matrix x(tokens.size(), std::vector<double>(d));
        for (std::size_t t = 0; t < tokens.size(); ++t)
            for (std::size_t i = 0; i < d; ++i)
                x[t][i] = embedding[static_cast<std::size_t>(tokens[t]) * d + i] + positions[t * d + i];
        for (int l = 0; l < config_.decoderLayers; ++l) {
            const std::string name = "decoder.layers." + std::to_string(l);
            const Matrix normed = layerNorm(x, name + ".self_attn_layer_norm");
            // Causal self-attention comes first, then cross-attention. The cross-attention queries
            // come from the normalised stream and its keys and values from every encoded row,
            // without a mask.
            add(x, attention(normed, normed, name + ".self_attn", true));
            add(x, attention(layerNorm(x, name + ".encoder_attn_layer_norm"), encoded, name + ".encoder_attn",
                             false));
            add(x, feedForward(layerNorm(x, name + ".final_layer_norm"), name));
        }
        // Only the last position is normalised. The logits reuse the token embedding as the output
        // matrix: each of vocabSize rows is dotted with that normalised vector.
        const Matrix last = layerNorm(Matrix{x.back()}, "decoder.layer_norm");
        std::vector<double> out(static_cast<std::size_t>(config_.vocabSize));
        for (std::size_t v = 0; v < out.size(); ++v) {
            double sum = 0;
            for (std::size_t i = 0; i < d; ++i)
                sum += embedding[v * d + i] * last[0][i];
            out[v] = sum;
        }
        return out;
    }

private:
    // A copy of the configuration gives the layer counts, widths and vocabulary size to every
    // method.
    WhisperConfig config_;
    // Keeps the weight file open for the object's lifetime, because every get reads from it.
    std::unique_ptr<core::Safetensors> weights_;
};

// Divides the largest absolute difference by the largest magnitude in expected, not element by
// element, so entries near zero do not inflate it. For example, expected {10, 0.01} against actual
// {10.001, 0.02} gives 0.01 / 10 = 1e-3. actual must hold at least expected.size() values.
double maxRelativeError(std::span<const float> actual, const std::vector<double>& expected) {
    double scale = 0, error = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        scale = std::max(scale, std::abs(expected[i]));
        error = std::max(error, std::abs(static_cast<double>(actual[i]) - expected[i]));
    }
    return error / scale;
}

// A fixed seed gives the same log-mel input on every run. There are 3000 frames per bin, matching
// what encode reads.
std::vector<float> randomMel(int mels, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.5f);
    std::vector<float> mel(static_cast<std::size_t>(mels) * 3000);
    for (float& v : mel)
        v = dist(rng);
    return mel;
}

} // namespace

// name becomes part of the generated test name. shape is passed to writeTinyWhisper, where {}
// means that function's defaults.
struct NumericCase {
    const char* name;
    TinyWhisperShape shape;
};

// How the encoder's products are computed: in f32 on the best path without bf16 products, or with them.
enum class Products { f32, bf16 };

// The best kernel path of this processor whose products are all f32.
core::KernelPath bestF32Path() {
    // Tries avx512, then avx2, and falls back to the portable path when neither is supported.
    for (core::KernelPath path : {core::KernelPath::avx512, core::KernelPath::avx2})
        if (core::kernelPathSupported(path))
            return path;
    return core::KernelPath::portable;
}

class WhisperNumerics : public ::testing::TestWithParam<std::tuple<NumericCase, Products>> {
protected:
    // The current path is saved before switching. A skip inside SetUp still runs TearDown, so the
    // kernel path, which outlives this test, is always put back.
    void SetUp() override {
        previous_ = core::kernelPath();
        const bool bf16 = std::get<1>(GetParam()) == Products::bf16;
        if (!core::setKernelPath(bf16 ? core::KernelPath::avx512bf16 : bestF32Path()))
            GTEST_SKIP() << "this processor has no bf16 dot products";
    }
    void TearDown() override { core::setKernelPath(previous_); }

private:
    core::KernelPath previous_ = core::KernelPath::portable;
};

// Logits of the encoder + cached decoder match the plain implementation at 1e-3 relative, step by step. With
// bf16 products (8 significant bits, each product within 2^-8 of its exact value) the encoder's output and
// the logits are allowed 1e-2.
TEST_P(WhisperNumerics, LogitsMatchThePlainArchitecture) {
    // bf16 products are looser, so their runs get ten times the tolerance.
    const double tolerance = std::get<1>(GetParam()) == Products::bf16 ? 1e-2 : 1e-3;
    const fs::path folder = makeTempFolder("vantaro-whisper-numerics");
    writeTinyWhisper(folder, std::get<0>(GetParam()).shape);
    auto config = WhisperConfig::load(folder);
    ASSERT_TRUE(config.ok()) << config.error().message;
    auto model = WhisperModel::load(*config, folder);
    ASSERT_TRUE(model.ok()) << model.error().message;
    // The reference opens the same weight file the engine loaded, so both start from identical
    // values.
    const ReferenceWhisper reference(folder, *config);

    const std::vector<float> mel = randomMel(config->melBins, 3);
    const std::vector<float> encoded = (*model)->encode(mel);
    const ReferenceWhisper::Matrix expectedEncoded = reference.encode(mel);
    // The reference rows are flattened in row-major [row][width] order so they can be compared
    // element by element with the engine's flat encoder output.
    std::vector<double> flat;
    for (const auto& row : expectedEncoded)
        flat.insert(flat.end(), row.begin(), row.end());
    ASSERT_EQ(encoded.size(), flat.size());
    EXPECT_LT(maxRelativeError(encoded, flat), tolerance);

    // The decoder is prepared from the engine's own encoder output, while the reference keeps its
    // own. The logit error therefore includes the encoder's error.
    WhisperModel::DecoderState state = (*model)->prepareDecoder(encoded);
    std::vector<int> tokens = {config->startOfTranscript, config->languageToken("en"), config->transcribe};
    std::vector<float> logits(static_cast<std::size_t>(config->vocabSize));
    // Asks for the logits of prompt row 2 only, which is the last of the three tokens passed in
    // this call.
    const int last = 2;
    (*model)->decode(state, tokens, std::span<const int>(&last, 1), logits.data());
    EXPECT_LT(maxRelativeError(logits, reference.logits(expectedEncoded, tokens)), tolerance);
    // Each further token is decoded alone against the cached state, with row 0 being that single
    // token. The reference recomputes the full sequence each time, so this checks the cache
    // against a fresh pass.
    for (int next : {config->timestampBegin, 2425, 11}) {
        tokens.push_back(next);
        const int row = 0;
        (*model)->decode(state, std::span<const int>(&next, 1), std::span<const int>(&row, 1), logits.data());
        EXPECT_LT(maxRelativeError(logits, reference.logits(expectedEncoded, tokens)), tolerance)
            << "after " << tokens.size() << " tokens";
    }
    // Three prompt tokens and three single steps give six cached positions.
    EXPECT_EQ(state.length, 6);
    fs::remove_all(folder);
}

// Two shapes times two product modes give four tests, named for example f32_128mels_v3_bf16. The
// bf16 runs skip on processors without those products.
INSTANTIATE_TEST_SUITE_P(Shapes, WhisperNumerics,
                         ::testing::Combine(::testing::Values(NumericCase{"f16_80mels", {}},
                                                              NumericCase{"f32_128mels_v3",
                                                                          {.melBins = 128,
                                                                           .width = 48,
                                                                           .heads = 3,
                                                                           .encoderLayers = 1,
                                                                           .decoderLayers = 2,
                                                                           .ffn = 96,
                                                                           .largeV3Vocabulary = true,
                                                                           .f16 = false}}),
                                            ::testing::Values(Products::f32, Products::bf16)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Products::bf16 ? "_bf16" : "_f32");
                         });

TEST(WhisperLoading, FromAFolderAndFromTheHubCache) {
    const fs::path folder = makeTempFolder("vantaro-whisper-load");
    // The default shape, with 128 mel bins and the large-v3 vocabulary, gives the width 64, the
    // 51866 tokens and the 100 languages checked below.
    writeTinyWhisper(folder / "model", {.melBins = 128, .largeV3Vocabulary = true});
    auto engine = WhisperEngine::create({.modelFolder = folder / "model"});
    ASSERT_TRUE(engine.ok()) << engine.error().message;
    const WhisperModelInfo& info = (*engine)->info();
    EXPECT_EQ(info.melBins, 128);
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.vocabularySize, 51866);
    EXPECT_TRUE(info.multilingual);
    ASSERT_EQ(info.languages.size(), 100u);
    EXPECT_EQ(info.languages.front(), "en");
    EXPECT_EQ(info.languages.back(), "yue");

    // "large-v3" resolves to openai/whisper-large-v3 in the hub cache; offline, nothing touches the network.
    const fs::path cache = folder / "hub";
    // The default shape written into the cache is why this model reports 80 mel bins.
    writeTinyWhisperToHubCache(cache, "openai/whisper-large-v3", {});
    ::setenv("HF_HUB_CACHE", cache.c_str(), 1);
    ::setenv("HF_HUB_OFFLINE", "1", 1);
    auto cached = WhisperEngine::create({.model = "large-v3"});
    ASSERT_TRUE(cached.ok()) << cached.error().domain << ": " << cached.error().message;
    EXPECT_EQ((*cached)->info().name, "openai/whisper-large-v3");
    EXPECT_EQ((*cached)->info().melBins, 80);

    // "tiny" maps to a repository that is not in the cache, so with the hub offline the error
    // comes from the HubClient domain.
    auto missing = WhisperEngine::create({.model = "tiny"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().domain, "HubClient");
    // This name is refused with the unknownModel code rather than a hub error.
    auto bogus = WhisperEngine::create({.model = "../etc"});
    ASSERT_FALSE(bogus.ok());
    EXPECT_EQ(bogus.error().code, static_cast<int>(WhisperError::unknownModel));
    ::unsetenv("HF_HUB_OFFLINE");
    ::unsetenv("HF_HUB_CACHE");
    fs::remove_all(folder);
}

TEST(WhisperLoading, RepositoryNames) {
    // Short names gain the "openai/whisper-" prefix, names containing a slash pass through
    // unchanged, and an empty name or one with a space gives no repository.
    EXPECT_EQ(WhisperEngine::repositoryFor("large-v3"), "openai/whisper-large-v3");
    EXPECT_EQ(WhisperEngine::repositoryFor("tiny.en"), "openai/whisper-tiny.en");
    EXPECT_EQ(WhisperEngine::repositoryFor("someone/whisper-x"), "someone/whisper-x");
    EXPECT_EQ(WhisperEngine::repositoryFor(""), std::nullopt);
    EXPECT_EQ(WhisperEngine::repositoryFor("a b"), std::nullopt);
}

// One broken-folder case: breakIt damages a fresh copy of a working model, and the last three
// fields are what the load error must carry.
struct BrokenCase {
    const char* name;
    std::function<void(const fs::path&)> breakIt;
    std::string domain;
    int code;
    std::string mentions; // a word the message must contain
};

class BrokenModel : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenModel, GivesAClearError) {
    // The unbroken model is written once per process, because of the static local. Each case
    // copies it into its own folder, so no case sees another's damage.
    static const fs::path pristine = [] {
        const fs::path folder = makeTempFolder("vantaro-whisper-pristine");
        writeTinyWhisper(folder, {.encoderLayers = 1, .decoderLayers = 1});
        return folder;
    }();
    const fs::path folder = makeTempFolder("vantaro-whisper-broken");
    fs::copy(pristine, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    GetParam().breakIt(folder);
    auto engine = WhisperEngine::create({.modelFolder = folder});
    ASSERT_FALSE(engine.ok());
    EXPECT_EQ(engine.error().domain, GetParam().domain) << engine.error().message;
    EXPECT_EQ(engine.error().code, GetParam().code) << engine.error().message;
    // Besides the domain and code, the message must contain the case's word, which ties each error
    // to the file or field at fault.
    EXPECT_NE(engine.error().message.find(GetParam().mentions), std::string::npos) << engine.error().message;
    fs::remove_all(folder);
}

namespace {
// The input stream is closed before the same file is reopened for the truncating write. The result
// is written as compact JSON.
void editJson(const fs::path& file, const std::function<void(nlohmann::json&)>& edit) {
    std::ifstream in(file);
    nlohmann::json json = nlohmann::json::parse(in);
    in.close();
    edit(json);
    std::ofstream(file, std::ios::trunc) << json.dump();
}
// Every tensor is read into the map inside the inner scope. That scope ends the opened weight file
// before the same path is rewritten with the edited map.
void rewriteWeights(const fs::path& folder,
                    const std::function<void(std::map<std::string, core::Tensor>&)>& edit) {
    std::map<std::string, core::Tensor> tensors;
    {
        auto weights = core::Safetensors::open((folder / "model.safetensors").string());
        ASSERT_TRUE(weights.ok());
        for (const std::string& name : weights->names())
            tensors[name] = weights->tensor(name)->contiguous().to(weights->tensor(name)->dtype());
    }
    edit(tensors);
    ASSERT_TRUE(core::writeSafetensors((folder / "model.safetensors").string(), tensors).ok());
}
// constexpr so that the case table below can turn an error enum into its int code.
constexpr int whisperCode(WhisperError e) {
    return static_cast<int>(e);
}
} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenModel,
    ::testing::Values(
        BrokenCase{"NoFolder", [](const fs::path& f) { fs::remove_all(f); }, "Whisper",
                   whisperCode(WhisperError::missingFile), "does not exist"},
        BrokenCase{"NoConfig", [](const fs::path& f) { fs::remove(f / "config.json"); }, "Whisper",
                   whisperCode(WhisperError::missingFile), "config.json"},
        BrokenCase{"ConfigNotJson",
                   [](const fs::path& f) { std::ofstream(f / "config.json") << "{ not json"; }, "Whisper",
                   whisperCode(WhisperError::invalidConfig), "config.json"},
        BrokenCase{"HeadsDoNotDivide",
                   [](const fs::path& f) {
                       // With the default width of 64, five heads do not divide it evenly (64 / 5
                       // is not whole).
                       editJson(f / "config.json", [](auto& j) { j["encoder_attention_heads"] = 5; });
                   },
                   "Whisper", whisperCode(WhisperError::invalidConfig), "heads"},
        BrokenCase{
            "NegativeLayers",
            [](const fs::path& f) { editJson(f / "config.json", [](auto& j) { j["decoder_layers"] = -2; }); },
            "Whisper", whisperCode(WhisperError::invalidConfig), "decoder_layers"},
        BrokenCase{
            "MoreLayersThanWeights",
            [](const fs::path& f) { editJson(f / "config.json", [](auto& j) { j["encoder_layers"] = 2; }); },
            "Whisper", whisperCode(WhisperError::inconsistentModel), "names 2 encoder layers"},
        BrokenCase{
            "WrongMelBins",
            [](const fs::path& f) { editJson(f / "config.json", [](auto& j) { j["num_mel_bins"] = 128; }); },
            "Whisper", whisperCode(WhisperError::inconsistentModel), "conv1.weight"},
        BrokenCase{"SuppressedTokenOutside",
                   [](const fs::path& f) {
                       editJson(f / "generation_config.json",
                                [](auto& j) { j["suppress_tokens"].push_back(99999); });
                   },
                   "Whisper", whisperCode(WhisperError::invalidConfig), "99999"},
        BrokenCase{"SuppressedTokenBeyondInt",
                   [](const fs::path& f) {
                       // 2^32 + 5 = 4294967301 is written as a 64-bit integer, and the message
                       // must quote that full value.
                       editJson(f / "generation_config.json",
                                [](auto& j) { j["suppress_tokens"].push_back(4294967296LL + 5); });
                   },
                   "Whisper", whisperCode(WhisperError::invalidConfig), "4294967301"},
        // Language detection reads the logit of every language: an id past the vocabulary read far outside
        // the logits.
        BrokenCase{"LanguageIdOutside",
                   [](const fs::path& f) {
                       editJson(f / "generation_config.json",
                                [](auto& j) { j["lang_to_id"]["<|xx|>"] = 2000000000; });
                   },
                   "Whisper", whisperCode(WhisperError::invalidConfig), "<|xx|>"},
        BrokenCase{"TaskIdNotANumber",
                   [](const fs::path& f) {
                       editJson(f / "generation_config.json",
                                [](auto& j) { j["task_to_id"]["translate"] = "50358"; });
                   },
                   "Whisper", whisperCode(WhisperError::invalidConfig), "translate"},
        BrokenCase{"TaskIdOutside",
                   [](const fs::path& f) {
                       editJson(f / "generation_config.json",
                                [](auto& j) { j["task_to_id"]["transcribe"] = 99999; });
                   },
                   "Whisper", whisperCode(WhisperError::invalidConfig), "transcribe"},
        BrokenCase{"MultilingualNotABoolean",
                   [](const fs::path& f) {
                       editJson(f / "generation_config.json", [](auto& j) { j["is_multilingual"] = 1; });
                   },
                   "Whisper", whisperCode(WhisperError::invalidConfig), "is_multilingual"},
        BrokenCase{"ScaleEmbeddingNotABoolean",
                   [](const fs::path& f) {
                       editJson(f / "config.json", [](auto& j) { j["scale_embedding"] = "no"; });
                   },
                   "Whisper", whisperCode(WhisperError::invalidConfig), "scale_embedding"},
        BrokenCase{"TokenizerDisagrees",
                   [](const fs::path& f) {
                       // The start token id is changed so that it no longer agrees with the
                       // tokenizer's <|startoftranscript|> token.
                       editJson(f / "generation_config.json",
                                [](auto& j) { j["decoder_start_token_id"] = 50259; });
                   },
                   "Whisper", whisperCode(WhisperError::inconsistentModel), "<|startoftranscript|>"},
        BrokenCase{"NoTokenizer", [](const fs::path& f) { fs::remove(f / "tokenizer.json"); }, "Whisper",
                   whisperCode(WhisperError::missingFile), "tokenizer"},
        BrokenCase{"NoWeights", [](const fs::path& f) { fs::remove(f / "model.safetensors"); }, "Whisper",
                   whisperCode(WhisperError::missingFile), "model.safetensors"},
        BrokenCase{"TruncatedWeights",
                   [](const fs::path& f) {
                       // Halving the file size cuts off tensor data. This error keeps the
                       // Safetensors domain and code instead of a Whisper one.
                       fs::resize_file(f / "model.safetensors", fs::file_size(f / "model.safetensors") / 2);
                   },
                   "Safetensors", static_cast<int>(core::SafetensorsError::truncated), "model.safetensors"},
        BrokenCase{"MissingTensor",
                   [](const fs::path& f) {
                       rewriteWeights(f, [](auto& t) { t.erase("model.decoder.layers.0.fc2.bias"); });
                   },
                   "Whisper", whisperCode(WhisperError::inconsistentModel), "decoder.layers.0.fc2.bias"},
        BrokenCase{"IntegerWeights",
                   [](const fs::path& f) {
                       rewriteWeights(f, [](auto& t) {
                           // A 64-element i32 tensor matches the norm's length but not any
                           // accepted floating type.
                           t["model.decoder.layer_norm.weight"] = core::Tensor::zeros(core::DType::i32, {64});
                       });
                   },
                   "Whisper", whisperCode(WhisperError::inconsistentModel), "type"}),
    [](const auto& info) { return std::string(info.param.name); });

// A JSON null must load as if the key were absent. Both task ids are checked so that a null
// translate cannot shift transcribe.
TEST(WhisperLoading, NullFieldsTakeTheirDefaults) {
    const fs::path folder = makeTempFolder("vantaro-whisper-nulls");
    writeTinyWhisper(folder, {.encoderLayers = 1, .decoderLayers = 1});
    editJson(folder / "config.json", [](auto& j) { j["scale_embedding"] = nullptr; });
    editJson(folder / "generation_config.json", [](auto& j) {
        j["is_multilingual"] = nullptr;
        j["task_to_id"]["translate"] = nullptr;
    });
    auto config = WhisperConfig::load(folder);
    ASSERT_TRUE(config.ok()) << config.error().message;
    EXPECT_TRUE(config->multilingual);
    EXPECT_EQ(config->translate, 50358);
    EXPECT_EQ(config->transcribe, 50359);
    fs::remove_all(folder);
}
