/*
 * Exercises SummarizationService end to end against a tiny Llama model written into a temporary
 * hub cache, with offline hub access forced through environment variables. Each test drives the
 * service's coroutine methods through the local await helpers, which spin an event loop until the
 * task is done, then inspects the result value, lastPromptText or captured stdout. Tests that make
 * loading fail point HF_HUB_CACHE at an empty directory. They point it back at the filled one
 * before any check, because a failed QVERIFY returns from the slot and would otherwise leave the
 * environment broken for later tests. Most tests end with unloadModel so the next one starts
 * unloaded.
 */
#include "services/SummarizationService.h"
#include "services/EngineJob.h"

#include "StdoutCapture.h"
#include "TinyModels.h"

#include <QEventLoop>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QCoroTask>

using vantaro::services::SummarizationService;

namespace {

// Awaits the task, keeps its value in *out and stops the loop; out and loop belong to the caller
// and must outlive this coroutine.
template <typename T>
QCoro::Task<> storeResult(QCoro::Task<T> task, std::optional<T>* out, QEventLoop* loop) {
    out->emplace(co_await std::move(task));
    loop->quit();
}

// Runs the task to its end in a local event loop (the test's thread keeps serving events meanwhile).
template <typename T>
T await(QCoro::Task<T>&& task) {
    std::optional<T> out;
    QEventLoop loop;
    // A QCoro task starts at once and runs until its first suspension, so out may already be
    // filled when this returns.
    storeResult(std::move(task), &out, &loop);
    // The check matters because quit called before exec does not end a later exec: if the task
    // already finished, entering the loop would never return.
    if (!out)
        loop.exec();
    return std::move(*out);
}

void await(QCoro::Task<>&& task) {
    // QCoro::waitFor also runs an event loop until the task without a value has finished.
    QCoro::waitFor(std::move(task));
}

} // namespace

class SummarizationServiceTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_cache;
    // Stays empty for the whole run; pointing HF_HUB_CACHE at it makes a model load find nothing.
    QTemporaryDir m_emptyCache;

private slots:
    // A hub cache holding a tiny model under the real model id, used offline as on a machine after download.
    void initTestCase() {
        // The model id matches the one the service reports below, so the service finds this tiny
        // model where it looks for the real one.
        auto written = vantaro::tests::writeTinyLlamaToHubCache(m_cache.path().toStdString(),
                                                                "mlx-community/Llama-3.2-3B-Instruct-4bit",
                                                                "1111111111111111111111111111111111111111");
        QVERIFY2(written.ok(), written.ok() ? "" : written.error().message.c_str());
        qputenv("HF_HUB_CACHE", m_cache.path().toUtf8());
        // Offline mode keeps the hub client off the network, so loading reads only from the cache
        // directory set above.
        qputenv("HF_HUB_OFFLINE", "1");
    }

    // With no instructions the default text becomes the system message, an empty string passes
    // through as an empty system message rather than being replaced, and given text is used
    // verbatim.
    void instructionsReachTheModelAsTheSystemMessage_data() {
        QTest::addColumn<bool>("given");
        QTest::addColumn<QString>("instructions");
        QTest::addColumn<QString>("expectedSystem");
        QTest::newRow("none") << false << QString() << SummarizationService::defaultInstructions();
        QTest::newRow("empty") << true << QString("") << QString("");
        QTest::newRow("given") << true << QString("List the decisions.") << QString("List the decisions.");
    }
    void instructionsReachTheModelAsTheSystemMessage() {
        QFETCH(bool, given);
        QFETCH(QString, instructions);
        QFETCH(QString, expectedSystem);
        SummarizationService service;
        QCOMPARE(service.modelId(), QStringLiteral("mlx-community/Llama-3.2-3B-Instruct-4bit"));
        auto answer =
            await(service.summarize("[Me]: hello", given ? std::optional(instructions) : std::nullopt));
        QVERIFY2(answer.ok(), answer.ok() ? "" : answer.error().message.c_str());
        const QString prompt = service.lastPromptText();
        // The system text must sit right after the blank line of its header and right before the
        // end-of-turn marker and user header, so both ends are pinned.
        QVERIFY2(prompt.contains("\n\n" + expectedSystem + "<|eot_id|><|start_header_id|>user"),
                 qPrintable(prompt));
        QVERIFY(prompt.contains("<|start_header_id|>user<|end_header_id|>\n\n[Me]: hello<|eot_id|>"));
        await(service.unloadModel());
    }

    void defaultInstructionsText() {
        const QString text = SummarizationService::defaultInstructions();
        // Pins the length and the single line break of the default text, so any edit to it shows
        // up here.
        QCOMPARE(text.size(), 170);
        QCOMPARE(text.count('\n'), 1);
    }

    void emptyTranscriptIsAnEmptyUserMessage() {
        SummarizationService service;
        auto answer = await(service.summarize(""));
        QVERIFY(answer.ok());
        // An empty transcript still yields a user turn whose body is empty between header and
        // end-of-turn marker.
        QVERIFY(service.lastPromptText().contains("<|start_header_id|>user<|end_header_id|>\n\n<|eot_id|>"));
        await(service.unloadModel());
    }

    // The second call uses the loaded model (the cache can even be gone) and a fresh conversation.
    void twoCallsInARow() {
        SummarizationService service;
        QVERIFY(await(service.summarize("first transcript")).ok());
        // With the cache emptied the second call could not load the model again, so its success
        // shows the model from the first call is reused.
        qputenv("HF_HUB_CACHE", m_emptyCache.path().toUtf8());
        auto second = await(service.summarize("second transcript"));
        // Restored before the checks below, since a failing QVERIFY leaves the slot early.
        qputenv("HF_HUB_CACHE", m_cache.path().toUtf8());
        QVERIFY2(second.ok(), second.ok() ? "" : second.error().message.c_str());
        QVERIFY(!service.lastPromptText().contains("first transcript"));
        QVERIFY(service.lastPromptText().contains("second transcript"));
        await(service.unloadModel());
    }

    void failedLoadLeavesTheServiceUnloadedAndALaterCallLoads() {
        SummarizationService service;
        qputenv("HF_HUB_CACHE", m_emptyCache.path().toUtf8());
        auto failed = await(service.summarize("x"));
        QVERIFY(!failed.ok());
        // The failed load is reported under the hub client's error domain, not the service's.
        QCOMPARE(QString::fromStdString(failed.error().domain), QStringLiteral("HubClient"));
        qputenv("HF_HUB_CACHE", m_cache.path().toUtf8());
        QVERIFY(await(service.summarize("x")).ok());
        // After an unload the next call loads again.
        await(service.unloadModel());
        qputenv("HF_HUB_CACHE", m_emptyCache.path().toUtf8());
        // Failing again with the empty cache shows the unload dropped the model and this call
        // tried to load it anew.
        QVERIFY(!await(service.summarize("x")).ok());
        qputenv("HF_HUB_CACHE", m_cache.path().toUtf8());
    }

    // A model whose configuration names a billion layers, and a runtime that throws: both end the call with
    // an error value, never with an exception for the caller.
    void absurdModelsAndThrowingRuntimesEndInAnError() {
        QTemporaryDir brokenCache;
        auto written = vantaro::tests::writeTinyLlamaToHubCache(brokenCache.path().toStdString(),
                                                                "mlx-community/Llama-3.2-3B-Instruct-4bit",
                                                                "3333333333333333333333333333333333333333");
        QVERIFY2(written.ok(), written.ok() ? "" : written.error().message.c_str());
        // Changes the written model's configuration to name 1000000000 layers; the load must
        // refuse it with a Llama-domain error that names the key.
        QVERIFY(vantaro::tests::patchModelConfig(*written, R"({"num_hidden_layers": 1000000000})").ok());
        qputenv("HF_HUB_CACHE", brokenCache.path().toUtf8());
        SummarizationService service;
        const auto refused = await(service.summarize("x"));
        qputenv("HF_HUB_CACHE", m_cache.path().toUtf8());
        QVERIFY(!refused.ok());
        QCOMPARE(refused.error().domain, std::string("Llama"));
        QVERIFY2(refused.error().message.find("num_hidden_layers") != std::string::npos,
                 refused.error().message.c_str());

        QThreadPool pool;
        // runEngineJob runs the lambda on the given pool and turns the thrown std::bad_alloc into
        // an error result with the domain and code passed in and a message about memory.
        QFuture<vantaro::engines::core::Result<int>> job = vantaro::services::runEngineJob(
            &pool, SummarizationService::errorDomain, SummarizationService::runtimeStoppedCode,
            []() -> int { throw std::bad_alloc(); });
        // result() blocks until the job on the pool has finished.
        const auto stopped = job.result();
        QVERIFY(!stopped.ok());
        QCOMPARE(stopped.error().domain, std::string("SummarizationService"));
        QCOMPARE(stopped.error().code, SummarizationService::runtimeStoppedCode);
        QCOMPARE(stopped.error().message, std::string("The on-device model stopped: not enough memory"));
    }

    void unloadOnAnUnloadedServiceLogsAllTheSame() {
        SummarizationService service;
        vantaro::tests::StdoutCapture capture;
        await(service.unloadModel());
        await(service.unloadModel());
        const QString line = QStringLiteral("♻️ [SummarizationService] Model unloaded - RAM freed");
        // Both calls print the same line, although nothing was ever loaded.
        QCOMPARE(capture.lines(), (QStringList{line, line}));
    }

    // The event loop of the calling thread keeps running while the model loads and generates.
    void theCallingThreadIsNeverBlocked() {
        SummarizationService service;
        int ticks = 0;
        QTimer timer;
        timer.setInterval(1);
        // Ticks can only arrive while the test thread's event loop runs, which here means while
        // await spins it during the summary.
        connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start();
        QElapsedTimer clock;
        clock.start();
        QVERIFY(await(service.summarize(QString("word ").repeated(60))).ok());
        const qint64 elapsed = clock.elapsed();
        timer.stop();
        // Needs at least one tick per 20 ms on average, with integer division: 400 ms elapsed
        // requires 20 ticks, while 15 ms requires one because ticks must be above zero.
        QVERIFY2(ticks > 0 && ticks >= elapsed / 20,
                 qPrintable(QString("%1 ticks in %2 ms").arg(ticks).arg(elapsed)));
        await(service.unloadModel());
    }

    // Dropping the service while it generates cancels the job instead of waiting for the whole answer.
    void destroyingTheServiceCancelsARunningJob() {
        // Gone before the job's first step has reported back, and while the model loads or answers: the job
        // resumes its caller after the service is gone, which must neither crash nor touch the service.
        for (const int delayMs : {0, 50}) {
            auto service = std::make_unique<SummarizationService>();
            // The task is started before the delay so the job is already under way when the
            // service is destroyed.
            auto task = service->summarize(QString("long ").repeated(150));
            QTest::qWait(delayMs);
            QElapsedTimer clock;
            clock.start();
            service.reset();
            const auto result = await(std::move(task));
            // Bounds the time from destroying the service to the task delivering its result.
            QVERIFY(clock.elapsed() < 20000);
            if (delayMs == 0) {
                // Destroyed before the job reported back, the result must be the cancellation
                // error with code 2; after 50 ms either outcome is accepted.
                QVERIFY(!result);
                QCOMPARE(result.error().code, 2);
                QCOMPARE(result.error().message, std::string("Summarization cancelled"));
            }
        }
    }
};

QTEST_GUILESS_MAIN(SummarizationServiceTest)
#include "SummarizationServiceTest.moc"
