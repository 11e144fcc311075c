#include "SummaryLeg.h"

#include "BenchHubCache.h"
#include "StoredMeeting.h"

#include "app/MeetingDetailViewModel.h"
#include "engines/core/Tokenizer.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "services/Meeting.h"
#include "services/SummarizationService.h"

namespace vantaro::bench {

using app::MeetingDetailViewModel;
using engines::core::Tokenizer;
using services::Meeting;

namespace {

constexpr double kSummaryLimitSeconds = 3 * 3600.0;

// The prompt the summarization service builds for this transcript, in the model's tokens: the Llama 3 chat
// format around the instructions and the transcript. It sizes the context before the model is loaded; the
// service's own prompt is counted afterwards.
long long estimatePromptTokens(const Tokenizer& tokenizer, const QString& instructions,
                               const QString& transcript) {
    const QString prompt =
        QStringLiteral(
            "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nCutting Knowledge Date: "
            "December 2023\nToday Date: 26 Jul 2024\n\n") +
        instructions.trimmed() + QStringLiteral("<|eot_id|><|start_header_id|>user<|end_header_id|>\n\n") +
        transcript.trimmed() + QStringLiteral("<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n");
    return static_cast<long long>(
        tokenizer.encode(prompt.toStdString(), Tokenizer::SpecialTokens::parse).size());
}

} // namespace

SummaryLeg::SummaryLeg(std::shared_ptr<platform::store::ModelContainer> container, BenchHubCache& cache,
                       long long answerTokens)
    : m_container(std::move(container)), m_cache(cache), m_answerTokens(answerTokens) {}

std::optional<SummaryFigures> SummaryLeg::run(Meeting* meeting, QString* error) {
    MeetingDetailViewModel detail;
    detail.setMeeting(meeting);
    auto tokenizer = Tokenizer::fromTokenizerJson(m_cache.llamaTokenizer());
    if (!tokenizer) {
        *error = QString::fromStdString(tokenizer.error().message);
        return std::nullopt;
    }
    // A user who stored no instructions of their own gets the default ones, as here.
    SummaryFigures figures;
    figures.contextLength = estimatePromptTokens(**tokenizer, MeetingDetailViewModel::defaultCustomPrompt(),
                                                 detail.displayedTranscript()) +
                            m_answerTokens;
    if (std::string failed = m_cache.setLlamaContext(figures.contextLength); !failed.empty()) {
        *error = QString::fromStdString(failed);
        return std::nullopt;
    }

    std::optional<Clock::time_point> summaryShown, summaryStored;
    QObject guard; // ends the connections below with this run
    QObject::connect(meeting, &Meeting::summaryChanged, &guard, [&] {
        if (!summaryShown && !meeting->summary().isEmpty())
            summaryShown = Clock::now();
    });
    // The window's context stores the edit by itself (autosave): its next save after the answer stores it.
    QObject::connect(m_container->mainContext(), &platform::store::ModelContext::didSave, &guard, [&] {
        if (summaryShown && !summaryStored)
            summaryStored = Clock::now();
    });

    resetPeakResident();
    const Clock::time_point request = Clock::now();
    detail.generateSummary();
    if (!detail.isSummarizing()) {
        *error = QStringLiteral("the summary did not start");
        return std::nullopt;
    }
    // A failed or empty answer ends the job without anything to store (the console says why).
    serveUntil([&] { return summaryStored.has_value() || !detail.isSummarizing(); }, kSummaryLimitSeconds);
    if (!serveUntil([&] { return summaryStored.has_value(); }, 10.0)) {
        *error = summaryShown ? QStringLiteral("the summary was shown but never saved")
                              : QStringLiteral("no summary came back (see the console above)");
        return std::nullopt;
    }
    figures.toSummaryStored = secondsBetween(request, *summaryStored);
    figures.peakBytes = peakResidentBytes();
    const std::optional<StoredMeeting> stored = StoredMeeting::read(m_container, meeting->id());
    if (!stored || stored->summary != meeting->summary()) {
        *error = QStringLiteral("the stored summary differs from the shown one");
        return std::nullopt;
    }
    figures.summary = stored->summary;
    // The job unloads the model after writing the answer; the service goes with the view model.
    serveUntil([&] { return !detail.isSummarizing(); }, 60.0);
    figures.promptTokens =
        static_cast<long long>((*tokenizer)
                                   ->encode(detail.summarizationService().lastPromptText().toStdString(),
                                            Tokenizer::SpecialTokens::parse)
                                   .size());
    return figures;
}

} // namespace vantaro::bench
