#pragma once

// The road from "Generate Summary" to the stored summary as the meeting detail view takes it: its view model
// sends the displayed transcript with the instructions to its own SummarizationService (which loads the
// language model from the hub cache), writes the answer into the meeting, and the window's store context
// saves it by itself. Lives on the GUI thread; run() serves the event loop while it waits.

#include "ProcessFigures.h"

#include <QString>

#include <memory>
#include <optional>

namespace vantaro::platform::store {
class ModelContainer;
}

namespace vantaro::services {
class Meeting;
}

namespace vantaro::bench {

class BenchHubCache;

struct SummaryFigures {
    double toSummaryStored = 0;  // seconds from the request until the window's context saved the summary
    long long promptTokens = 0;  // the prompt the service sent, in the model's tokens
    long long contextLength = 0; // where the model's context ends the answer
    long long peakBytes = 0;     // resident high-water mark from the request on
    QString summary;
};

class SummaryLeg {
public:
    // `answerTokens`: how long the answer runs (see BenchHubCache::setLlamaContext).
    SummaryLeg(std::shared_ptr<platform::store::ModelContainer> container, BenchHubCache& cache,
               long long answerTokens);

    // Generates the summary of `meeting` (an object of the window's context) and waits until it is stored.
    // Returns the figures, or none with `error` set (generation failed, empty answer, nothing stored).
    std::optional<SummaryFigures> run(services::Meeting* meeting, QString* error);

private:
    std::shared_ptr<platform::store::ModelContainer> m_container;
    BenchHubCache& m_cache;
    long long m_answerTokens;
};

} // namespace vantaro::bench
