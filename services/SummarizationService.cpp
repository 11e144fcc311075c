#include "services/SummarizationService.h"

#include "engines/core/HubClient.h"
#include "platform/console/Console.h"
#include "services/EngineJob.h"

#include <QMutex>
#include <QtConcurrent>

#include <QCoroFuture>

#include <stop_token>

namespace vantaro::services {

using engines::core::Error;
using engines::core::Result;
namespace llm = engines::llm;

// Touched only by jobs on the executor thread, except `stop` (any thread) and `lastPrompt` (under its mutex).
struct SummarizationService::State {
    std::shared_ptr<const llm::LlamaModel> modelContainer;
    std::stop_source stop;
    // Set (on the caller's thread) when the service goes away: a coroutine resuming afterwards must not touch
    // it.
    bool serviceGone = false;
    mutable QMutex promptMutex;
    QString lastPrompt;
};

namespace {

// What a job ends with when its service was destroyed while it waited.
Error cancelledError() {
    return engines::core::makeError(SummarizationService::errorDomain, 2, "Summarization cancelled");
}

} // namespace

QString SummarizationService::defaultInstructions() {
    return QStringLiteral("You are a helpful assistant that summarizes meeting transcripts.\n"
                          "Please summarize the following meeting transcript concisely, highlighting key "
                          "decisions and action items.");
}

SummarizationService::SummarizationService(QObject* parent)
    : QObject(parent), m_state(std::make_shared<State>()) {
    // One worker thread: the service's serial executor.
    m_executor.setMaxThreadCount(1);
    m_executor.setExpiryTimeout(-1);
}

SummarizationService::~SummarizationService() {
    m_state->serviceGone = true;
    m_state->stop.request_stop();
    m_executor.waitForDone();
}

QCoro::Task<Result<void>> SummarizationService::loadModel() {
    const std::string repo = m_modelId.toStdString();
    auto state = m_state;
    // GCC 12 destroys temporaries of a co_await expression twice (lambdas, strings): build the future in a
    // statement of its own and await only the variable.
    QFuture<Result<void>> job =
        runEngineJob(&m_executor, errorDomain, runtimeStoppedCode, [state, repo]() -> Result<void> {
            engines::core::HubClient hub;
            // Download progress is of no interest here.
            auto model = llm::LlamaModel::load(hub, repo, "main", {}, state->stop.get_token());
            if (!model)
                return model.error();
            state->modelContainer = std::move(*model);
            return {};
        });
    Result<void> result = co_await job;
    co_return result;
}

QCoro::Task<Result<QString>> SummarizationService::summarize(QString transcript,
                                                             std::optional<QString> instructions) {
    auto state = m_state;
    QFuture<bool> probe =
        QtConcurrent::run(&m_executor, [state] { return state->modelContainer != nullptr; });
    const bool loaded = co_await probe;
    // From each resumption on, the service may be gone: its members (the model id, the executor) with it.
    if (state->serviceGone)
        co_return cancelledError();
    if (!loaded) {
        auto load = co_await loadModel();
        if (!load)
            co_return load.error();
        if (state->serviceGone)
            co_return cancelledError();
    }
    const std::string system = (instructions ? *instructions : defaultInstructions()).toStdString();
    const std::string message = transcript.toStdString();
    QFuture<Result<QString>> job = runEngineJob(
        &m_executor, errorDomain, runtimeStoppedCode, [state, system, message]() -> Result<QString> {
            if (!state->modelContainer)
                return engines::core::makeError(errorDomain, 1, "Model not loaded");
            llm::GenerationSettings settings;
            settings.temperature = 0.6f;
            settings.topP = 1.0f;
            settings.maxTokens.reset();
            settings.repetitionPenalty.reset();
            settings.repetitionContextSize = 20;
            settings.prefillStepSize = 512;
            // A new session per call: nothing of an earlier conversation reaches the model.
            llm::ChatSession session(state->modelContainer, system, settings);
            auto answer = session.respond(message, state->stop.get_token());
            {
                QMutexLocker lock(&state->promptMutex);
                state->lastPrompt =
                    QString::fromStdString(state->modelContainer->tokenizer().decode(session.lastPrompt()));
            }
            if (!answer)
                return answer.error();
            return QString::fromStdString(answer->text);
        });
    Result<QString> answer = co_await job;
    co_return answer;
}

QCoro::Task<> SummarizationService::unloadModel() {
    auto state = m_state;
    QFuture<void> job = QtConcurrent::run(&m_executor, [state] {
        state->modelContainer.reset();
        platform::printLine(QStringLiteral("♻️ [SummarizationService] Model unloaded - RAM freed"));
    });
    co_await job;
}

QString SummarizationService::lastPromptText() const {
    QMutexLocker lock(&m_state->promptMutex);
    return m_state->lastPrompt;
}

} // namespace vantaro::services
