#pragma once

#include "engines/core/Result.h"
#include "engines/llm/Llama.h"

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <QCoroTask>

#include <memory>
#include <optional>

namespace vantaro::services {

// Summarizes a meeting transcript with the on-device language model. Not a singleton: each user (a meeting's
// detail view, the onboarding's download page) owns an instance, lets it load the model for one job and
// unloads it afterwards. The model is loaded and used only on the instance's own worker thread (one job at a
// time); the awaiting caller's thread is never blocked. Destroying the instance cancels a running job and
// waits for it to end.
class SummarizationService : public QObject {
    Q_OBJECT
public:
    static constexpr const char* errorDomain = "SummarizationService";
    // The runtime stopped with an exception (out of memory, say) rather than an error of its own.
    static constexpr int runtimeStoppedCode = 3;
    static inline const QString defaultModelId = QStringLiteral("mlx-community/Llama-3.2-3B-Instruct-4bit");
    // The instructions used when the caller passes none.
    static QString defaultInstructions();

    explicit SummarizationService(QObject* parent = nullptr);
    ~SummarizationService() override;

    QString modelId() const { return m_modelId; }

    // The model's whole answer to `transcript` (sent unchanged as the user message) under `instructions`
    // (std::nullopt: the default instructions; an empty text stays empty). Loads the model first when needed.
    // Fails with the runtime's error unchanged (download, load, generation), or "Model not loaded" (domain
    // SummarizationService, code 1), or "Summarization cancelled" (code 2) when the instance was destroyed
    // during the job, or runtimeStoppedCode. Never throws.
    QCoro::Task<engines::core::Result<QString>> summarize(QString transcript,
                                                          std::optional<QString> instructions = std::nullopt);
    // Loads the model named by modelId() at revision "main" through the default hub client.
    QCoro::Task<engines::core::Result<void>> loadModel();
    // Drops the loaded model (memory is given back) and says so on the console, also when nothing was loaded.
    QCoro::Task<> unloadModel();

    // Diagnostics: the text of the last prompt sent to the model (special tokens spelled out); empty before.
    QString lastPromptText() const;

private:
    struct State;
    QString m_modelId = defaultModelId;
    std::shared_ptr<State> m_state; // shared with running jobs, so they never outlive what they touch
    QThreadPool m_executor;
};

} // namespace vantaro::services
