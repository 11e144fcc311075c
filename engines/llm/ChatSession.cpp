/*
 * Answers one chat message. The model's chat template builds the prompt, which must fit the
 * context. A fresh context reads it in chunks, then the sampler draws one token at a time and each
 * drawn token is fed back, until an end-of-sequence token, the token limit, a full context or a
 * stop request ends the loop. Text goes to the callback only in pieces that end on whole UTF-8
 * characters. The session keeps the last prompt and, when recording is on, the logits of every
 * prompt step.
 */
#include "engines/llm/Llama.h"

#include "engines/core/ThreadPool.h"
#include "engines/llm/LlamaContext.h"
#include "engines/llm/LlamaWeights.h"
#include "engines/llm/Sampler.h"

#include <algorithm>
#include <chrono>
#include <random>

namespace vantaro::engines::llm {

namespace {

// Length of the longest prefix of `bytes` that ends on a whole UTF-8 character.
std::size_t completeUtf8Prefix(const std::string& bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(4, n); ++back) {
        const auto c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) == 0x80)
            continue; // continuation byte: look further back for the lead byte
        const std::size_t length = c < 0x80           ? 1
                                   : (c >> 5) == 0x6  ? 2
                                   : (c >> 4) == 0xE  ? 3
                                   : (c >> 3) == 0x1E ? 4
                                                      : 1;
        // If the last lead byte announces more bytes than follow it, the prefix stops before it.
        // For example, a trailing 0xC3 (length 2, back 1) is held back, while 0xC3 0xA9 is
        // complete. A byte that is not a valid lead counts as length 1 and is passed through.
        return length > back ? n - back : n;
    }
    // Reached when the string is empty or its last four bytes are all continuation bytes;
    // everything is passed through.
    return n;
}

} // namespace

ChatSession::ChatSession(std::shared_ptr<const LlamaModel> model, std::string instructions,
                         GenerationSettings settings)
    : model_(std::move(model)), instructions_(std::move(instructions)), settings_(settings) {}

ChatSession::~ChatSession() = default;

Result<ChatAnswer> ChatSession::respond(const std::string& message, std::stop_token stop,
                                        const TokenTextCallback& onText, const std::string& date) {
    auto prompt = model_->chatPrompt(instructions_, message, date);
    if (!prompt)
        return prompt.error();
    const LlamaConfig& config = model_->config();
    const auto promptLength = static_cast<std::int64_t>(prompt->size());
    // At least one position must remain for the answer, so a prompt exactly as long as the context
    // is refused.
    if (promptLength >= config.maxPositions)
        return core::makeError(llamaErrorDomain, LlamaError::contextFull,
                               "the prompt has " + std::to_string(promptLength) +
                                   " tokens; the model's context holds " +
                                   std::to_string(config.maxPositions));
    // These are set before the prompt is read, so after a cancellation they hold this prompt and
    // whatever logits were recorded by then.
    lastPrompt_ = *prompt;
    promptLogits_.clear();

    auto cancelled = [&] {
        return core::makeError(llamaErrorDomain, LlamaError::cancelled, "generation was cancelled");
    };
    const auto promptStart = std::chrono::steady_clock::now();
    // The model steps and the sampler take turns on one pool.
    core::ThreadPool& pool = core::ThreadPool::shared();
    // Every call starts from an empty context, so nothing from earlier turns carries over except
    // what the prompt holds.
    LlamaContext context(*model_, &pool);
    std::vector<float> logits;
    std::vector<float> stepLogits;
    // Clamped to 1 so that a zero or negative setting cannot stall the loop. For example, a
    // 10-token prompt with step 4 is read as chunks of 4, 4 and 2.
    const std::int64_t step = std::max(1, settings_.prefillStepSize);
    for (std::int64_t begin = 0; begin < promptLength; begin += step) {
        if (stop.stop_requested())
            return cancelled();
        const std::int64_t count = std::min(step, promptLength - begin);
        context.forward(std::span<const TokenId>(prompt->data() + begin, static_cast<std::size_t>(count)),
                        logits, recordPromptLogits_ ? &stepLogits : nullptr);
        if (recordPromptLogits_)
            promptLogits_.insert(promptLogits_.end(), stepLogits.begin(), stepLogits.end());
    }

    // A fixed seed makes the draws repeatable.
    const std::uint64_t seed = settings_.seed ? *settings_.seed : std::random_device{}();
    Sampler sampler(settings_.temperature, settings_.topP, settings_.repetitionPenalty,
                    settings_.repetitionContextSize, seed, &pool);
    const core::Tokenizer& tokenizer = model_->tokenizer();
    // The history starts with the prompt, so the repetition penalty also counts prompt tokens.
    std::vector<TokenId> history = *prompt;
    ChatAnswer answer;
    answer.promptTokens = promptLength;
    std::string pending; // bytes not yet handed out because they end inside a character
    const auto generationStart = std::chrono::steady_clock::now();
    answer.promptSeconds = std::chrono::duration<double>(generationStart - promptStart).count();
    while (true) {
        // A cancellation discards the answer, although pieces already handed to onText stay with
        // the caller.
        if (stop.stop_requested())
            return cancelled();
        const TokenId token = sampler.next(logits, history);
        // The binary search needs eosTokenIds sorted ascending. The end token itself is neither
        // counted nor added to the text.
        if (std::binary_search(config.eosTokenIds.begin(), config.eosTokenIds.end(), token)) {
            answer.finishReason = FinishReason::endOfSequence;
            break;
        }
        history.push_back(token);
        ++answer.generatedTokens;
        // Special tokens count toward the limits but add no text.
        if (!tokenizer.isSpecial(token)) {
            pending += tokenizer.tokenBytes(token);
            const std::size_t whole = completeUtf8Prefix(pending);
            if (whole > 0) {
                const std::string piece = pending.substr(0, whole);
                answer.text += piece;
                pending.erase(0, whole);
                if (onText)
                    onText(piece);
            }
        }
        if (settings_.maxTokens && answer.generatedTokens >= *settings_.maxTokens) {
            answer.finishReason = FinishReason::maxTokens;
            break;
        }
        // The answer so far (prompt and generated tokens) fills the context: the token just drawn takes its
        // last position, so nothing further can be drawn.
        if (promptLength + answer.generatedTokens >= config.maxPositions) {
            // For example, with 4096 positions and a 4000-token prompt, at most 96 tokens are
            // drawn.
            answer.finishReason = FinishReason::contextFull;
            break;
        }
        const TokenId input[1] = {token};
        context.forward(input, logits);
    }
    answer.generationSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - generationStart).count();
    // Bytes of an unfinished character are handed out as they are once generation ends.
    if (!pending.empty()) {
        answer.text += pending;
        if (onText)
            onText(pending);
    }
    return answer;
}

} // namespace vantaro::engines::llm
