// Model files as a broken download or a hostile source hands them over: the tiny models of tests/support,
// cut short, with bytes flipped, with impossible header lengths, dtypes, shapes and offsets, and with absurd
// configuration values. Each loader either loads the model (and then runs it a few steps) or refuses it with
// an error value; nothing throws, crashes or reads where it should not. scripts/asan-loaders.sh runs this
// test under AddressSanitizer and UndefinedBehaviorSanitizer, where any report fails it.

#include "TinyModels.h"
#include "TinyWhisper.h"

#include "engines/llm/Llama.h"
#include "engines/speech/WhisperConfig.h"
#include "engines/speech/WhisperModel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vantaro::tests {
namespace {

namespace fs = std::filesystem;
namespace core = engines::core;
namespace llm = engines::llm;
namespace speech = engines::speech;
using Json = nlohmann::json;

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A safetensors file taken apart: its header as JSON and its data section.
struct SafetensorsParts {
    Json header;
    std::string data;

    static SafetensorsParts read(const std::string& file) {
        std::uint64_t length = 0;
        for (int i = 7; i >= 0; --i)
            length = (length << 8) | static_cast<std::uint8_t>(file[static_cast<std::size_t>(i)]);
        return {Json::parse(file.substr(8, length)), file.substr(8 + length)};
    }

    // The file again, its header text padded with `padding` spaces (the format's writer pads to 8 bytes; the
    // padding here may leave the data off that boundary).
    std::string write(std::size_t padding = 0) const {
        const std::string text = header.dump() + std::string(padding, ' ');
        return lengthBytes(text.size()) + text + data;
    }

    static std::string lengthBytes(std::uint64_t length) {
        std::string bytes(8, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(length & 0xFF);
            length >>= 8;
        }
        return bytes;
    }

    // The name of a tensor of rank `rank` (the first in name order), for the shape and dtype cases.
    std::string tensorOfRank(std::size_t rank) const {
        for (const auto& [name, value] : header.items())
            if (name != "__metadata__" && value["shape"].size() == rank)
                return name;
        return {};
    }
};

// What a loader made of a model folder: loaded (with the numbers its first steps produced), or refused.
struct Outcome {
    bool loaded = false;
    core::Error error;
    std::vector<float> numbers;
};

// A tiny model, written once, and how to load and run it.
struct ModelUnderTest {
    fs::path folder;  // the pristine model
    std::string file; // its weights file inside the folder
    std::function<Outcome(const fs::path&)> loadAndRun;
};

enum class Expect {
    refused,     // the loader must answer with an error
    loads,       // the loader must load it and compute what the pristine model computes
    eitherWay,   // any answer but a crash: the sanitizers are the judges
    loadsOrRuns, // as eitherWay (a flipped weight may well load)
};

// One way of spoiling a model: the weights file's bytes and the config.json, changed in place.
struct Mutation {
    std::string name;
    Expect expect;
    std::function<void(std::string& weights, Json& config)> apply;
};

std::vector<Mutation> fileMutations(const std::string& pristine) {
    std::vector<Mutation> cases;
    const SafetensorsParts parts = SafetensorsParts::read(pristine);
    const std::size_t headerEnd = pristine.size() - parts.data.size();

    // Cut short: inside the length, inside the header, at its end, all over the data, one byte short.
    std::vector<std::size_t> cuts = {0, 1, 7, 8, 9, headerEnd / 2, headerEnd - 1, headerEnd, headerEnd + 1};
    for (int i = 1; i <= 24; ++i)
        cuts.push_back(headerEnd + parts.data.size() * static_cast<std::size_t>(i) / 25);
    cuts.push_back(pristine.size() - 1);
    for (std::size_t cut : cuts)
        cases.push_back({"cut at byte " + std::to_string(cut), Expect::refused,
                         [cut](std::string& weights, Json&) { weights.resize(cut); }});

    // Declared header lengths the file cannot hold.
    for (std::uint64_t length :
         {std::uint64_t{0}, std::uint64_t{1} << 63, ~std::uint64_t{0}, std::uint64_t{pristine.size()}})
        cases.push_back({"header length " + std::to_string(length), Expect::refused,
                         [length](std::string& weights, Json&) {
                             weights.replace(0, 8, SafetensorsParts::lengthBytes(length));
                         }});

    // Flipped bytes: in the length, all over the header, in the data (where a weight just changes).
    std::mt19937 random(20240611);
    std::vector<std::size_t> flips = {0, 3, 7};
    for (int i = 0; i < 40; ++i)
        flips.push_back(8 + random() % (headerEnd - 8));
    for (int i = 0; i < 8; ++i)
        flips.push_back(headerEnd + random() % parts.data.size());
    for (std::size_t at : flips) {
        const auto mask = static_cast<char>(1u << (random() % 8));
        cases.push_back({"byte " + std::to_string(at) + " flipped", Expect::loadsOrRuns,
                         [at, mask](std::string& weights, Json&) { weights[at] ^= mask; }});
    }

    // A header not padded to 8 bytes puts every tensor off its boundary: it loads and computes the same.
    for (std::size_t padding = 1; padding < 8; ++padding)
        cases.push_back({"header padded by " + std::to_string(padding), Expect::loads,
                         [padding](std::string& weights, Json&) {
                             weights = SafetensorsParts::read(weights).write(padding);
                         }});

    // Header entries that lie about a tensor.
    const std::string matrix = parts.tensorOfRank(2);
    const std::string vector = parts.tensorOfRank(1);
    const auto editHeader = [](std::function<void(Json&)> edit) {
        return [edit](std::string& weights, Json&) {
            SafetensorsParts edited = SafetensorsParts::read(weights);
            edit(edited.header);
            weights = edited.write();
        };
    };
    for (const char* dtype : {"F32", "F16", "BF16", "U32", "I8", "F64", "BOOL", "F8_E4M3", "X9"})
        for (const std::string& name : {matrix, vector})
            cases.push_back({name + " as " + dtype, Expect::eitherWay,
                             editHeader([name, dtype](Json& h) { h[name]["dtype"] = dtype; })});
    cases.push_back({matrix + " transposed", Expect::eitherWay, editHeader([matrix](Json& h) {
                         Json& shape = h[matrix]["shape"];
                         shape = Json::array({shape[1], shape[0]});
                     })});
    cases.push_back(
        {matrix + " as one row", Expect::refused, editHeader([matrix](Json& h) {
             Json& shape = h[matrix]["shape"];
             shape = Json::array({1, shape[0].get<std::int64_t>() * shape[1].get<std::int64_t>()});
         })});
    cases.push_back({matrix + " with an extra dimension", Expect::refused, editHeader([matrix](Json& h) {
                         Json& shape = h[matrix]["shape"];
                         shape = Json::array({1, shape[0], shape[1]});
                     })});
    cases.push_back({vector + " as a scalar", Expect::refused,
                     editHeader([vector](Json& h) { h[vector]["shape"] = Json::array(); })});
    cases.push_back({vector + " with a huge shape", Expect::refused, editHeader([vector](Json& h) {
                         h[vector]["shape"] = Json::array({std::uint64_t{1} << 62, 8});
                     })});
    cases.push_back({vector + " over " + matrix, Expect::refused, editHeader([matrix, vector](Json& h) {
                         const auto begin = h[matrix]["data_offsets"][0].get<std::uint64_t>();
                         const auto span = h[vector]["data_offsets"][1].get<std::uint64_t>() -
                                           h[vector]["data_offsets"][0].get<std::uint64_t>();
                         h[vector]["data_offsets"] = Json::array({begin + 2, begin + 2 + span});
                     })});
    cases.push_back({vector + " beyond the end", Expect::refused, editHeader([vector](Json& h) {
                         h[vector]["data_offsets"] = Json::array({~std::uint64_t{0} - 4, ~std::uint64_t{0}});
                     })});
    cases.push_back(
        {vector + " missing", Expect::refused, editHeader([vector](Json& h) { h.erase(vector); })});
    cases.push_back({"header a list", Expect::refused, editHeader([](Json& h) { h = Json::array({1, 2}); })});
    return cases;
}

// Config values a loader must refuse before it sizes anything by them.
std::vector<Mutation> configMutations(const std::vector<std::string>& layerKeys,
                                      const std::vector<std::string>& sizeKeys) {
    std::vector<Mutation> cases;
    const auto set = [](std::string key, Json value) {
        return [key, value](std::string&, Json& config) { config[key] = value; };
    };
    const std::vector<Json> absurd = {Json(1000000000),
                                      Json(std::int64_t{1} << 31),
                                      Json(std::numeric_limits<std::int64_t>::max()),
                                      Json(std::numeric_limits<std::uint64_t>::max()),
                                      Json(0),
                                      Json(-1),
                                      Json(1e300),
                                      Json("2")};
    for (const std::string& key : layerKeys) {
        for (const Json& value : absurd)
            cases.push_back({key + " = " + value.dump(), Expect::refused, set(key, value)});
        cases.push_back({key + " = null", Expect::refused, set(key, nullptr)});
        // In range, but not the number of layers the weights hold.
        cases.push_back({key + " = 1", Expect::refused, set(key, 1)});
        cases.push_back({key + " = 3", Expect::refused, set(key, 3)});
    }
    for (const std::string& key : sizeKeys) {
        for (const Json& value : absurd)
            cases.push_back({key + " = " + value.dump(), Expect::refused, set(key, value)});
        // Absent: some keys have a fallback that fits the weights.
        cases.push_back({key + " = null", Expect::eitherWay, set(key, nullptr)});
    }
    return cases;
}

class LoaderFuzz : public ::testing::Test {
protected:
    void SetUp() override { root_ = makeTempFolder("vantaro-loader-fuzz"); }
    void TearDown() override { fs::remove_all(root_); }

    // Runs every mutation on a fresh copy of the model and checks the loader's answer.
    void runCases(const ModelUnderTest& model, const std::vector<Mutation>& cases) {
        const Outcome pristine = model.loadAndRun(model.folder);
        ASSERT_TRUE(pristine.loaded) << pristine.error.message;
        ASSERT_FALSE(pristine.numbers.empty());
        const std::string weights = readBytes(model.folder / model.file);
        const Json config = Json::parse(readBytes(model.folder / "config.json"));
        const fs::path work = root_ / "case";
        for (const Mutation& mutation : cases) {
            SCOPED_TRACE(mutation.name);
            fs::remove_all(work);
            fs::copy(model.folder, work, fs::copy_options::recursive);
            std::string spoiled = weights;
            Json spoiledConfig = config;
            mutation.apply(spoiled, spoiledConfig);
            writeBytes(work / model.file, spoiled);
            writeBytes(work / "config.json", spoiledConfig.dump());
            Outcome outcome;
            ASSERT_NO_THROW(outcome = model.loadAndRun(work));
            switch (mutation.expect) {
            case Expect::refused:
                EXPECT_FALSE(outcome.loaded);
                EXPECT_FALSE(outcome.error.message.empty());
                break;
            case Expect::loads:
                ASSERT_TRUE(outcome.loaded) << outcome.error.message;
                ASSERT_EQ(outcome.numbers.size(), pristine.numbers.size());
                // The same weights, perhaps at other addresses: the kernels may sum in another order.
                for (std::size_t i = 0; i < pristine.numbers.size(); ++i)
                    ASSERT_NEAR(outcome.numbers[i], pristine.numbers[i],
                                1e-4f * std::max(1.0f, std::abs(pristine.numbers[i])))
                        << "number " << i;
                break;
            case Expect::eitherWay:
            case Expect::loadsOrRuns:
                if (!outcome.loaded)
                    EXPECT_FALSE(outcome.error.message.empty());
                break;
            }
        }
    }

    fs::path root_;
};

Outcome refused(const core::Error& error) {
    return Outcome{false, error, {}};
}

// The tiny Llama of the tests' hub cache, copied out of its snapshot (whose files link into the blobs).
ModelUnderTest tinyLlama(const fs::path& root) {
    auto snapshot = writeTinyLlamaToHubCache(root / "hub", "vantaro-tests/tiny-llama",
                                             "0123456789abcdef0123456789abcdef01234567");
    EXPECT_TRUE(snapshot.ok()) << snapshot.error().message;
    if (!snapshot.ok())
        return {};
    const fs::path folder = root / "llama";
    fs::create_directories(folder);
    for (const auto& item : fs::directory_iterator(*snapshot))
        fs::copy_file(fs::canonical(item.path()), folder / item.path().filename());
    return {folder, "model.safetensors", [](const fs::path& at) {
                auto model = llm::LlamaModel::load(at);
                if (!model)
                    return refused(model.error());
                llm::GenerationSettings settings;
                settings.temperature = 0;
                settings.maxTokens = 3;
                settings.seed = 1;
                llm::ChatSession session(*model, "Answer briefly.", settings);
                session.setRecordPromptLogits(true);
                auto answer = session.respond("How are you?", {}, {}, "26 Jul 2024");
                if (!answer)
                    return Outcome{true, answer.error(), {}};
                return Outcome{true, {}, session.promptLogits()};
            }};
}

// The tiny Whisper: its encoder over a short window of a tone, then three decoder steps.
ModelUnderTest tinyWhisper(const fs::path& root) {
    const fs::path folder = root / "whisper";
    writeTinyWhisper(folder);
    return {folder, "model.safetensors", [](const fs::path& at) {
                auto config = speech::WhisperConfig::load(at);
                if (!config)
                    return refused(config.error());
                auto model = speech::WhisperModel::load(*config, at);
                if (!model)
                    return refused(model.error());
                const std::size_t frames = 200;
                std::vector<float> mel(static_cast<std::size_t>(config->melBins) * frames);
                for (std::size_t i = 0; i < mel.size(); ++i)
                    mel[i] = std::sin(static_cast<float>(i) * 0.01f);
                const std::vector<float> encoded = (*model)->encode(mel);
                speech::WhisperModel::DecoderState state = (*model)->prepareDecoder(encoded);
                const std::vector<int> tokens = {config->startOfTranscript, config->transcribe,
                                                 config->noTimestamps};
                const std::vector<int> rows = {0, 2};
                Outcome outcome{true, {}, std::vector<float>(rows.size() * config->vocabSize)};
                (*model)->decode(state, tokens, rows, outcome.numbers.data());
                outcome.numbers.insert(outcome.numbers.end(), encoded.begin(), encoded.end());
                return outcome;
            }};
}

TEST_F(LoaderFuzz, SpoiledLlamaModelsLoadOrAreRefused) {
    const ModelUnderTest model = tinyLlama(root_);
    ASSERT_FALSE(HasFailure());
    std::vector<Mutation> cases = fileMutations(readBytes(model.folder / model.file));
    for (Mutation& mutation :
         configMutations({"num_hidden_layers"}, {"hidden_size", "intermediate_size", "num_attention_heads",
                                                 "num_key_value_heads", "head_dim", "vocab_size"}))
        cases.push_back(std::move(mutation));
    // Products of sizes that overflow, and quantization the kernels do not have.
    const auto config = [](Json patch) { return [patch](std::string&, Json& c) { c.merge_patch(patch); }; };
    cases.push_back(
        {"heads x head_dim overflow", Expect::refused,
         config({{"num_attention_heads", std::int64_t{1} << 40}, {"head_dim", std::int64_t{1} << 40}})});
    cases.push_back(
        {"2^32 + 32 as group size", Expect::refused,
         config({{"quantization", {{"group_size", (std::int64_t{1} << 32) + 32}, {"bits", 4}}}})});
    cases.push_back({"1000-bit quantization", Expect::refused,
                     config({{"quantization", {{"group_size", 32}, {"bits", 1000}}}})});
    cases.push_back({"rope theta 1e300", Expect::refused, config({{"rope_theta", 1e300}})});
    cases.push_back({"rms eps -1e39", Expect::refused, config({{"rms_norm_eps", -1e39}})});
    cases.push_back({"llama3 factor 1e300", Expect::refused,
                     config({{"rope_scaling", {{"rope_type", "llama3"}, {"factor", 1e300}}}})});
    cases.push_back({"tied embeddings \"yes\"", Expect::refused, config({{"tie_word_embeddings", "yes"}})});
    // The context length sizes nothing up front: the key/value cache grows with the tokens.
    for (const Json& length : {Json(std::int64_t{1} << 40), Json(std::numeric_limits<std::int64_t>::max())})
        cases.push_back({"context length " + length.dump(), Expect::eitherWay,
                         config({{"max_position_embeddings", length}})});
    runCases(model, cases);
}

TEST_F(LoaderFuzz, SpoiledWhisperModelsLoadOrAreRefused) {
    const ModelUnderTest model = tinyWhisper(root_);
    ASSERT_FALSE(HasFailure());
    std::vector<Mutation> cases = fileMutations(readBytes(model.folder / model.file));
    for (Mutation& mutation :
         configMutations({"encoder_layers", "decoder_layers"},
                         {"d_model", "encoder_attention_heads", "encoder_ffn_dim", "decoder_ffn_dim",
                          "vocab_size", "num_mel_bins", "max_source_positions", "max_target_positions"}))
        cases.push_back(std::move(mutation));
    runCases(model, cases);
}

} // namespace
} // namespace vantaro::tests
