/*
 * GoogleTest cases for the Llama chat runtime: template rendering and refusal, prompt
 * tokenization, logits against the double-precision reference, the sampler's distribution, session
 * determinism, stopping at end of sequence, the context limit, cancellation, broken model folders
 * and loading from a hub cache. Most tests write a small random model into their own TempFolder
 * with writeTiny, may alter its JSON files with patchJson, and only then load it, since the model
 * reads the folder at load time. worstRelativeError reruns the session's last prompt through
 * referenceLogits and measures the largest deviation of the recorded prompt logits. The folder is
 * removed when its TempFolder goes out of scope at the end of each test or loop pass.
 */
#include "LlamaReference.h"

#include "engines/core/HubClient.h"
#include "engines/core/Safetensors.h"
#include "engines/llm/ChatTemplate.h"
#include "engines/llm/Llama.h"
#include "engines/llm/Sampler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

using namespace vantaro::engines;
namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode into a string.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The template comes from VANTARO_SHARED_DATA when set, otherwise from a path relative to the
// working directory.
std::string llamaTemplate() {
    const char* shared = std::getenv("VANTARO_SHARED_DATA");
    return readText(fs::path(shared ? shared : "../shared/data") /
                    "llama/llama-3.2-instruct.chat_template.jinja");
}

// Four query heads share two key/value heads, head width 16, and a 160-position context that the
// context-length test relies on; the rope scaling makes the reference take its scaling branch.
llm::LlamaConfig tinyConfig(bool quantized) {
    llm::LlamaConfig c;
    c.hiddenSize = 64;
    c.intermediateSize = 128;
    c.layerCount = 2;
    c.headCount = 4;
    c.kvHeadCount = 2;
    c.headDim = 16;
    c.maxPositions = 160;
    c.rmsNormEps = 1e-5f;
    c.ropeTheta = 500000.0f;
    c.tieWordEmbeddings = true;
    c.ropeScaling = llm::LlamaConfig::Llama3Scaling{32.0f, 1.0f, 4.0f, 8192};
    // Only the quantized variant carries quantization settings, which writeRandomModel is given
    // through the spec.
    if (quantized)
        c.quantization = llm::LlamaConfig::Quantization{32, 4};
    return c;
}

class TempFolder {
public:
    // mkdtemp creates a fresh uniquely named directory each time, so tests never share model
    // files.
    TempFolder() {
        char pattern[] = "/tmp/vantaro-llm-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    // Removes the folder and everything written into it.
    ~TempFolder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

fs::path writeTiny(const fs::path& folder, bool quantized, float scale = 0.5f) {
    llm::RandomModelSpec spec;
    spec.config = tinyConfig(quantized);
    spec.chatTemplate = llamaTemplate();
    // The fixed seed makes the random weights, and so every answer and logit, repeatable between
    // runs.
    spec.seed = 7;
    spec.weightScale = scale;
    auto written = llm::writeRandomModel(folder, spec);
    // EXPECT rather than ASSERT, since this helper returns a path; a failed write is reported and
    // the following load fails as well.
    EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().message);
    return folder;
}

void patchJson(const fs::path& file, const std::function<void(nlohmann::json&)>& change) {
    auto json = nlohmann::json::parse(readText(file));
    change(json);
    // Overwrites the file with the changed JSON, truncating the old contents.
    std::ofstream(file, std::ios::trunc) << json.dump();
}

// The largest difference between the logits the session recorded for its last prompt and the reference
// forward pass's, relative to the largest reference logit of the position.
double worstRelativeError(const llm::ChatSession& session, const llm::LlamaModel& model,
                          const fs::path& folder) {
    const auto& prompt = session.lastPrompt();
    // The reference runs over exactly the tokens the session fed, including the template's control
    // tokens.
    const auto reference = vantaro::tests::referenceLogits(folder, prompt);
    const auto vocab = static_cast<std::size_t>(model.config().vocabularySize);
    EXPECT_EQ(session.promptLogits().size(), prompt.size() * vocab);
    // A size mismatch returns a huge error so the caller's EXPECT_LT fails instead of indexing
    // past the recorded logits.
    if (session.promptLogits().size() != prompt.size() * vocab)
        return 1e9;
    double worst = 0;
    for (std::size_t t = 0; t < prompt.size(); ++t) {
        // Errors are scaled by the position's largest absolute reference logit: with a maximum of
        // 4, a difference of 0.002 counts as 0.0005.
        double scale = 0;
        for (double r : reference[t])
            scale = std::max(scale, std::abs(r));
        for (std::size_t i = 0; i < vocab; ++i)
            worst =
                std::max(worst, std::abs(session.promptLogits()[t * vocab + i] - reference[t][i]) / scale);
    }
    return worst;
}

} // namespace

TEST(ChatTemplate, RendersOneSystemAndOneUserMessageAsTheTemplateDoes) {
    // The second argument is the beginning-of-text token the rendered text starts with.
    auto tmpl = llm::ChatTemplate::fromText(llamaTemplate(), "<|begin_of_text|>");
    ASSERT_TRUE(tmpl.ok()) << tmpl.error().message;
    // Surrounding spaces, tabs and newlines are trimmed from both messages, and the passed date
    // replaces the template's clock.
    EXPECT_EQ(tmpl->render("  Be brief.\n", "\tHello there  ", "05 Mar 2026"),
              "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\n"
              "Cutting Knowledge Date: December 2023\nToday Date: 05 Mar 2026\n\n"
              "Be brief.<|eot_id|><|start_header_id|>user<|end_header_id|>\n\n"
              "Hello there<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n");
    // Empty instructions still give the system block with its date lines.
    EXPECT_NE(tmpl->render("", "", "05 Mar 2026").find("Today Date: 05 Mar 2026\n\n<|eot_id|>"),
              std::string::npos);
    // Today's date: two-digit day, English month, four-digit year.
    const std::string today = tmpl->defaultDate();
    // Eleven characters: two-digit day, space, three-letter month, space, four-digit year.
    ASSERT_EQ(today.size(), 11u);
    EXPECT_TRUE(std::isdigit(today[0]) && std::isdigit(today[1]) && today[2] == ' ' && today[6] == ' ');
}

TEST(ChatTemplate, TrimsLikePython) {
    // Strips what Python counts as whitespace at both ends, including control separators, the
    // no-break space and the ideographic space.
    EXPECT_EQ(llm::pythonStrip("\x1c\u00a0 x y\u3000\n"), "x y");
    EXPECT_EQ(llm::pythonStrip("\u200bx"), "\u200bx"); // zero-width space is not whitespace
    EXPECT_EQ(llm::pythonStrip(" \t\n"), "");
}

// Both texts must be refused with unsupportedTemplate: one of another structure, and the shared
// template with its date format changed.
TEST(ChatTemplate, RefusesTemplatesItCannotReproduce) {
    const std::vector<std::string> templates = {
        "{{ bos_token }}{% for m in messages %}{{ m.content }}{% endfor %}", // another family
        [] {                                                                 // another date format
            std::string t = llamaTemplate();
            // Finds the strftime format in the shared template and swaps in an ISO-style one of
            // the same length.
            const auto at = t.find("%d %b %Y");
            return t.replace(at, 8, "%Y-%m-%d");
        }(),
    };
    for (const std::string& text : templates) {
        auto tmpl = llm::ChatTemplate::fromText(text, "<|begin_of_text|>");
        ASSERT_FALSE(tmpl.ok());
        EXPECT_EQ(tmpl.error().code, static_cast<int>(llm::LlamaError::unsupportedTemplate));
    }
    // The 3.1 form without a clock uses the date written into it.
    std::string fixed = llamaTemplate();
    const auto begin = fixed.find("{%- if strftime_now is defined %}");
    // Adding 12 steps past the whole "{%- endif %}" tag, so the entire if/else/endif block is
    // replaced by a fixed date assignment.
    const auto end = fixed.find("{%- endif %}", fixed.find("{%- else %}", begin)) + 12;
    fixed.replace(begin, end - begin, "{%- set date_string = \"26 Jul 2024\" %}");
    auto tmpl = llm::ChatTemplate::fromText(fixed, "<|begin_of_text|>");
    ASSERT_TRUE(tmpl.ok()) << tmpl.error().message;
    EXPECT_EQ(tmpl->defaultDate(), "26 Jul 2024");
}

TEST(LlamaModel, PromptTokensKeepMessageTextOutOfControlTokens) {
    TempFolder dir;
    auto model = llm::LlamaModel::load(writeTiny(dir.path(), true));
    ASSERT_TRUE(model.ok()) << model.error().message;
    const auto& tok = (*model)->tokenizer();
    // The user message contains the end-of-turn marker as plain text, which must be tokenized as
    // ordinary text.
    auto prompt = (*model)->chatPrompt("sys", "hi <|eot_id|> there", "01 Jan 2026");
    ASSERT_TRUE(prompt.ok());
    const auto eot = *tok.tokenId("<|eot_id|>");
    // The template contributes exactly two end-of-turn tokens, after the system block and after
    // the user block.
    EXPECT_EQ(std::count(prompt->begin(), prompt->end(), eot), 2); // only the template's own
    EXPECT_EQ(prompt->front(), *tok.tokenId("<|begin_of_text|>"));
    // Decoding gives back the rendered text.
    auto tmpl = llm::ChatTemplate::fromTokenizerConfig(dir.path());
    EXPECT_EQ(tok.decode(*prompt), tmpl->render("sys", "hi <|eot_id|> there", "01 Jan 2026"));
}

// The runtime's logits against a double-precision forward pass over the same weights, for every prompt
// position. Prompt steps of one token take the generation path; steps of 5 tokens make the key/value cache
// join several steps; one step for the whole prompt (more than one block of 64 queries) takes the blocked
// prompt attention.
TEST(LlamaModel, LogitsMatchTheReferenceArchitecture) {
    // Quantized weights use a smaller weight scale, 0.15, since the 8-bit activation rounding
    // grows with activation size.
    for (bool quantized : {false, true}) {
        TempFolder dir;
        auto model = llm::LlamaModel::load(writeTiny(dir.path(), quantized, quantized ? 0.15f : 0.5f));
        ASSERT_TRUE(model.ok()) << model.error().message;
        // Steps of 1, 5 and 512 tokens; 512 exceeds the prompt length, so that pass handles the
        // whole prompt in one step.
        for (int step : {1, 5, 512}) {
            SCOPED_TRACE(::testing::Message()
                         << (quantized ? "4-bit" : "f16") << ", prompt steps of " << step);
            llm::GenerationSettings settings;
            settings.prefillStepSize = step;
            // One generated token suffices; only the recorded prompt logits are compared.
            settings.maxTokens = 1;
            settings.seed = 1;
            llm::ChatSession session(*model, "You summarize.", settings);
            session.setRecordPromptLogits(true);
            auto answer =
                session.respond("the cat sat on the mat, then the dog sat on the cat", {}, {}, "01 Jan 2026");
            ASSERT_TRUE(answer.ok()) << answer.error().message;
            // More than 64 prompt tokens guarantees the one-step pass spans more than one 64-query
            // block.
            ASSERT_GT(session.lastPrompt().size(), 64u);
            const double worst = worstRelativeError(session, **model, dir.path());
            // Float weights: float rounding only. 4-bit weights: the quantized products also round the
            // activations to 8 bits per group (0.8-2.2 % per product, see ActivationRows.h), which a random
            // two-layer network amplifies.
            EXPECT_LT(worst, quantized ? 0.1 : 1e-3);
        }
    }
}

// Past a few hundred positions a decoding step attends over spans of each head's positions and merges them:
// one-token steps over a prompt of more than a thousand tokens against the reference.
TEST(LlamaModel, LongContextLogitsMatchTheReference) {
    TempFolder dir;
    writeTiny(dir.path(), false);
    // max_position_embeddings is raised to 2048 so the prompt of more than 1100 tokens fits in the
    // context.
    patchJson(dir.path() / "config.json",
              [](nlohmann::json& config) { config["max_position_embeddings"] = 2048; });
    auto model = llm::LlamaModel::load(dir.path());
    ASSERT_TRUE(model.ok()) << model.error().message;
    llm::GenerationSettings settings;
    settings.prefillStepSize = 1;
    settings.maxTokens = 1;
    settings.seed = 1;
    llm::ChatSession session(*model, "You summarize.", settings);
    session.setRecordPromptLogits(true);
    std::string text;
    // The sentence is repeated until the text reaches 1500 characters.
    while (text.size() < 1500)
        text += "the cat sat on the mat, then the dog sat on the cat. ";
    auto answer = session.respond(text, {}, {}, "01 Jan 2026");
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    ASSERT_GT(session.lastPrompt().size(), 1100u);
    EXPECT_LT(worstRelativeError(session, **model, dir.path()), 1e-3);
}

// Draws follow softmax(logits / T), with or without a top-p cut; NaN and -infinity are never drawn; a
// temperature of 0 takes the arg max. The second vocabulary is large enough that the weights are worked out
// in parts with maxima of their own, most of them holding nothing that can be drawn.
TEST(Sampler, DrawsFromTheTemperedSoftmax) {
    const float nan = std::nanf("");
    // Finite logits sit at indices 0, 2, 4 and 5; the NaN at 1 and negative infinity at 3 must
    // never be drawn.
    const std::vector<float> small = {1.0f, nan, 2.0f, -INFINITY, 0.5f, 1.5f};
    // The same four finite values scattered in a 20000-entry vector that is otherwise negative
    // infinity, with a NaN at 7000.
    std::vector<float> large(20000, -INFINITY);
    for (const auto& [index, logit] : std::vector<std::pair<std::size_t, float>>{
             {3, 1.0f}, {7000, nan}, {9000, 2.0f}, {15001, 0.5f}, {19999, 1.5f}})
        large[index] = logit;
    for (const std::vector<float>* logits : std::vector<const std::vector<float>*>{&small, &large}) {
        for (float topP : {1.0f, 0.999f}) {
            SCOPED_TRACE(::testing::Message() << logits->size() << " logits, top-p " << topP);
            // Temperature 0.8 and the loop's top-p; seed 5 keeps the counts repeatable.
            llm::Sampler sampler(0.8f, topP, std::nullopt, 0, 5);
            std::map<std::size_t, int> counts;
            const int draws = 40000;
            for (int i = 0; i < draws; ++i) {
                // A fresh copy for each draw, because next takes the logits as a mutable vector.
                std::vector<float> copy = *logits;
                ++counts[static_cast<std::size_t>(sampler.next(copy, {}))];
            }
            double total = 0;
            for (float l : *logits)
                total += std::isfinite(l) ? std::exp(l / 0.8) : 0.0;
            for (const auto& [index, count] : counts) {
                const float l = (*logits)[index];
                ASSERT_TRUE(std::isfinite(l)) << "drew token " << index << " of logit " << l;
                EXPECT_NEAR(count / double(draws), std::exp(l / 0.8) / total, 0.015) << "token " << index;
            }
            // Top-p 0.999 still keeps all four tokens, as the smallest holds about 7.8 % of the
            // mass.
            EXPECT_EQ(counts.size(), 4u);
        }
    }
    std::vector<float> copy = small;
    // Temperature 0 takes the arg max, index 2 with logit 2.0, passing over the NaN.
    EXPECT_EQ(llm::Sampler(0.0f, 1.0f, std::nullopt, 0, 5).next(copy, {}), 2);
}

TEST(ChatSession, SameSeedSameAnswerAndNoSharedConversation) {
    TempFolder dir;
    auto model = llm::LlamaModel::load(writeTiny(dir.path(), true));
    ASSERT_TRUE(model.ok()) << model.error().message;
    llm::GenerationSettings settings;
    settings.seed = 42;
    settings.maxTokens = 12;
    llm::ChatSession first(*model, "Summarize.", settings);
    // Two sessions with the same seed on one shared model must give identical text.
    llm::ChatSession second(*model, "Summarize.", settings);
    std::string streamed;
    auto a = first.respond(
        "hello world", {}, [&](const std::string& piece) { streamed += piece; }, "01 Jan 2026");
    auto b = second.respond("hello world", {}, {}, "01 Jan 2026");
    // A second respond on the first session gives the same answer, so no earlier turn is carried
    // into its prompt.
    auto again = first.respond("hello world", {}, {}, "01 Jan 2026");
    ASSERT_TRUE(a.ok() && b.ok() && again.ok());
    EXPECT_EQ(a->text, b->text);
    EXPECT_EQ(a->text, again->text); // a second respond starts from a fresh conversation
    // The streamed pieces concatenate to exactly the returned text.
    EXPECT_EQ(streamed, a->text);
    EXPECT_EQ(a->promptTokens, again->promptTokens);
    // With temperature 0 the answer is greedy, so different seeds must not change it.
    settings.seed = 43;
    settings.temperature = 0.0f;
    llm::ChatSession greedy1(*model, "Summarize.", settings);
    settings.seed = 44;
    llm::ChatSession greedy2(*model, "Summarize.", settings);
    EXPECT_EQ(greedy1.respond("x", {}, {}, "01 Jan 2026")->text,
              greedy2.respond("x", {}, {}, "01 Jan 2026")->text);
}

TEST(ChatSession, StopsAtEndOfSequence) {
    TempFolder dir;
    writeTiny(dir.path(), true);
    llm::GenerationSettings settings;
    settings.temperature = 0.0f;
    settings.maxTokens = 1;
    core::TokenId first = 0;
    {
        auto model = llm::LlamaModel::load(dir.path());
        ASSERT_TRUE(model.ok());
        llm::ChatSession session(*model, "", settings);
        session.setRecordPromptLogits(true);
        ASSERT_TRUE(session.respond("abc", {}, {}, "01 Jan 2026").ok());
        const auto vocab = static_cast<std::size_t>((*model)->config().vocabularySize);
        const auto& logits = session.promptLogits();
        // The last vocab-sized slice of the prompt logits predicts the first answer token; its arg
        // max is the greedy first token.
        first = static_cast<core::TokenId>(
            std::max_element(logits.end() - static_cast<std::ptrdiff_t>(vocab), logits.end()) -
            (logits.end() - static_cast<std::ptrdiff_t>(vocab)));
    }
    // Declare the greedy first token an end-of-sequence token: the answer is then empty.
    patchJson(dir.path() / "generation_config.json",
              [&](nlohmann::json& j) { j["eos_token_id"].push_back(first); });
    // The model is loaded again so the patched generation_config.json takes effect.
    auto model = llm::LlamaModel::load(dir.path());
    ASSERT_TRUE(model.ok());
    // Without a token limit, only the end-of-sequence check can end this answer at zero tokens.
    settings.maxTokens.reset();
    llm::ChatSession session(*model, "", settings);
    auto answer = session.respond("abc", {}, {}, "01 Jan 2026");
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->finishReason, llm::FinishReason::endOfSequence);
    EXPECT_EQ(answer->generatedTokens, 0);
    EXPECT_EQ(answer->text, "");
}

TEST(ChatSession, ContextLengthAndCancellation) {
    TempFolder dir;
    auto model = llm::LlamaModel::load(writeTiny(dir.path(), true));
    ASSERT_TRUE(model.ok());
    llm::GenerationSettings settings;
    settings.seed = 3;
    llm::ChatSession session(*model, "", settings);

    // A prompt longer than the 160-position context is rejected with contextFull rather than
    // truncated.
    auto tooLong = session.respond(std::string(400, 'z') + " the end", {}, {}, "01 Jan 2026");
    ASSERT_FALSE(tooLong.ok());
    EXPECT_EQ(tooLong.error().code, static_cast<int>(llm::LlamaError::contextFull));

    // No token limit: generation runs into the 160-position context and stops there (unless the model happens
    // to end its answer first).
    auto full = session.respond("a short question", {}, {}, "01 Jan 2026");
    ASSERT_TRUE(full.ok());
    // Only a contextFull finish is checked: prompt and generated tokens then fill every position.
    if (full->finishReason == llm::FinishReason::contextFull)
        EXPECT_EQ(full->promptTokens + full->generatedTokens, (*model)->config().maxPositions);

    std::stop_source stop;
    int pieces = 0;
    auto cancelled = session.respond(
        "q", stop.get_token(),
        [&](const std::string&) {
            // Stop is requested after the second streamed piece, so respond must fail with
            // cancelled.
            if (++pieces == 2)
                stop.request_stop();
        },
        "01 Jan 2026");
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().code, static_cast<int>(llm::LlamaError::cancelled));
}

TEST(LlamaModel, BrokenModelFoldersGiveClearErrors) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> breakIt;
        std::string domain;
        int code;
    };
    // Each case breaks a freshly written quantized model in one way and names the error domain and
    // code the load must report.
    const std::vector<Case> cases = {
        {"no config", [](const fs::path& p) { fs::remove(p / "config.json"); }, "Llama", 1},
        {"not llama",
         [](const fs::path& p) { patchJson(p / "config.json", [](auto& j) { j["model_type"] = "gpt2"; }); },
         "Llama", 2},
        {"heads",
         [](const fs::path& p) {
             patchJson(p / "config.json", [](auto& j) { j["num_key_value_heads"] = 3; });
         },
         "Llama", 2},
        {"no template",
         [](const fs::path& p) {
             patchJson(p / "tokenizer_config.json", [](auto& j) { j.erase("chat_template"); });
         },
         "Llama", 4},
        {"named templates without a usable default",
         [](const fs::path& p) {
             patchJson(p / "tokenizer_config.json", [](auto& j) {
                 j["chat_template"] = nlohmann::json::array({{{"name", 7}, {"template", "x"}}});
             });
         },
         "Llama", 4},
        {"layer quantization not integers",
         [](const fs::path& p) {
             patchJson(p / "config.json", [](auto& j) {
                 j["quantization"]["model.layers.0.self_attn.q_proj"] = {{"group_size", "32"}, {"bits", 4}};
             });
         },
         "Llama", 3},
        {"wider than stored",
         [](const fs::path& p) {
             // An intermediate size larger than the stored MLP weights must be refused.
             patchJson(p / "config.json", [](auto& j) { j["intermediate_size"] = 256; });
         },
         "Llama", 3},
        {"truncated weights",
         [](const fs::path& p) {
             // Halving the weights file must be reported by the safetensors layer.
             fs::resize_file(p / "model.safetensors", fs::file_size(p / "model.safetensors") / 2);
         },
         "Safetensors", 2},
        {"no tokenizer", [](const fs::path& p) { fs::remove(p / "tokenizer.json"); }, "Tokenizer", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        writeTiny(dir.path(), true);
        c.breakIt(dir.path());
        auto model = llm::LlamaModel::load(dir.path());
        ASSERT_FALSE(model.ok());
        EXPECT_EQ(model.error().domain, c.domain) << model.error().message;
        EXPECT_EQ(model.error().code, c.code) << model.error().message;
        EXPECT_FALSE(model.error().message.empty());
    }
}

// Loading by hub id through an offline cache in the standard layout, as the summarization service does.
TEST(LlamaModel, LoadsFromTheHubCacheOffline) {
    TempFolder dir;
    const std::string commit = "0123456789abcdef0123456789abcdef01234567";
    const fs::path repo = dir.path() / "models--org--tiny-llama";
    // Standard hub cache layout: models--org--name/snapshots/<commit>, with refs/main holding the
    // commit the ref resolves to.
    const fs::path snapshot = repo / "snapshots" / commit;
    writeTiny(snapshot, true);
    fs::create_directories(repo / "refs");
    std::ofstream(repo / "refs" / "main") << commit;
    core::HubConfig config;
    config.cacheDir = dir.path();
    // Offline mode with a local endpoint, so the load is expected to come from the files written
    // into the cache.
    config.offline = true;
    config.endpoint = "http://127.0.0.1:9";
    core::HubClient hub(config);
    auto model = llm::LlamaModel::load(hub, "org/tiny-llama", "main");
    ASSERT_TRUE(model.ok()) << model.error().message;
    EXPECT_EQ((*model)->config().layerCount, 2);
    // A repository absent from the cache must fail with a HubClient error.
    auto missing = llm::LlamaModel::load(hub, "org/absent", "main");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().domain, "HubClient");
}
