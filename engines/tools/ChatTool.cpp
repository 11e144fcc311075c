// vantaro-chat: answers one prompt with a Llama-family model from a folder or the hub cache.
//   vantaro-chat --model mlx-community/Llama-3.2-3B-Instruct-4bit [--system TEXT] [--temperature T]
//                [--seed N] [--max-tokens N] [--dump DIR] PROMPT
// With --dump, the prompt's token ids (tokens.npy) and the logits of every prompt position (logits.npy) are
// written to DIR.

#include "NpyWriter.h"

#include "engines/core/HubClient.h"
#include "engines/llm/Llama.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

using namespace vantaro::engines;

namespace {

// Returns 2 so that every caller can hand it straight back from main as the usage-error exit
// status.
int usage() {
    std::fprintf(stderr, "usage: vantaro-chat --model FOLDER|ORG/NAME [--revision REV] [--system TEXT] "
                         "[--temperature T] [--seed N] [--max-tokens N] [--dump DIR] PROMPT\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string modelName, revision = "main", prompt, dumpDir;
    std::string system = "You are a helpful assistant.";
    llm::GenerationSettings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument only when one exists; for an option given last it returns
        // null, that option's branch fails, and the word falls through to usage because it starts
        // with '-'.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--model" && (v = value()))
            modelName = v;
        else if (arg == "--revision" && (v = value()))
            revision = v;
        else if (arg == "--system" && (v = value()))
            system = v;
        else if (arg == "--temperature" && (v = value()))
            settings.temperature = std::stof(v);
        else if (arg == "--seed" && (v = value()))
            settings.seed = std::stoull(v);
        else if (arg == "--max-tokens" && (v = value()))
            settings.maxTokens = std::stoi(v);
        else if (arg == "--dump" && (v = value()))
            dumpDir = v;
        else if (!arg.empty() && arg[0] != '-' && prompt.empty())
            prompt = arg;
        else
            return usage();
    }
    // Only the model is required: an absent prompt stays empty and is still passed to respond.
    if (modelName.empty())
        return usage();

    const auto loadStart = std::chrono::steady_clock::now();
    core::Result<std::shared_ptr<const llm::LlamaModel>> model = core::Error{};
    // An existing local directory wins over a hub id of the same spelling, and --revision is then
    // ignored.
    if (std::filesystem::is_directory(modelName)) {
        model = llm::LlamaModel::load(modelName);
    } else {
        core::HubClient hub;
        // Each report starts with a carriage return, so successive reports overwrite one terminal
        // line instead of scrolling.
        model = llm::LlamaModel::load(hub, modelName, revision, [](const core::HubProgress& p) {
            std::fprintf(stderr, "\r%s %llu / %llu bytes", p.currentFile.c_str(),
                         static_cast<unsigned long long>(p.bytesDone),
                         static_cast<unsigned long long>(p.bytesTotal));
        });
    }
    if (!model) {
        std::fprintf(stderr, "error: %s (%s %d)\n", model.error().message.c_str(),
                     model.error().domain.c_str(), model.error().code);
        return 1;
    }
    // Measured from before the branch, so a hub download counts as load time.
    const double loadSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - loadStart).count();

    llm::ChatSession session(*model, system, settings);
    // Prompt logits are recorded only for --dump; they later form a promptTokens × vocabularySize
    // float matrix, e.g. 20 × 32000 = 640000 floats, 2.56 MB.
    session.setRecordPromptLogits(!dumpDir.empty());
    const auto start = std::chrono::steady_clock::now();
    // Pieces are flushed one by one so the answer appears while it is generated rather than at
    // exit.
    auto answer =
        session.respond(prompt, {}, [](const std::string& piece) { std::cout << piece << std::flush; });
    // Printed before the error check, so a partly streamed answer is ended even when generation
    // fails.
    std::cout << "\n";
    if (!answer) {
        std::fprintf(stderr, "error: %s\n", answer.error().message.c_str());
        return 1;
    }
    // Times only respond, apart from loading.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "load %.2f s; %lld prompt tokens, %lld generated in %.2f s\n", loadSeconds,
                 static_cast<long long>(answer->promptTokens),
                 static_cast<long long>(answer->generatedTokens), seconds);
    if (!dumpDir.empty()) {
        std::filesystem::create_directories(dumpDir);
        const auto& tokens = session.lastPrompt();
        const std::int64_t vocab = (*model)->config().vocabularySize;
        // && stops after a failed token file, so logits.npy is attempted only when tokens.npy
        // succeeded; its shape gives each prompt position one vocabulary-wide row.
        const bool ok = tools::writeNpy(dumpDir + "/tokens.npy", tokens.data(), sizeof(core::TokenId), "<i4",
                                        {static_cast<std::int64_t>(tokens.size())}) &&
                        tools::writeNpy(dumpDir + "/logits.npy", session.promptLogits().data(), sizeof(float),
                                        "<f4", {static_cast<std::int64_t>(tokens.size()), vocab});
        if (!ok) {
            std::fprintf(stderr, "error: cannot write to %s\n", dumpDir.c_str());
            return 1;
        }
    }
    return 0;
}
