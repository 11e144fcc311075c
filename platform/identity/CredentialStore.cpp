/*
 * Runs QtKeychain jobs for one service and key. read and remove start a job through runToEnd and
 * block in a local event loop until it finishes or the timeout passes; write only starts its job
 * and reports through a callback. Job errors fall into three kinds: a missing entry, a store that
 * cannot be used (meansNoStore), and other failures.
 */
#include "platform/identity/CredentialStore.h"

#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <memory>

namespace vantaro::platform::identity {

namespace {

// What a finished job reported, kept apart from the job: a job that outlives the wait deletes itself later.
struct JobOutcome {
    bool finished = false;
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QByteArray data;
};

// Starts job and waits for its end (or the time-out) in a local event loop. The job deletes itself when it
// finishes, also after a time-out, so a late answer of the Secret Service never reaches a dead object.
std::shared_ptr<JobOutcome> runToEnd(QKeychain::Job* job, int timeoutMs) {
    // Shared with the finished handler, which can still run after a time-out has made runToEnd
    // return; the shared pointer keeps the outcome alive for it.
    auto outcome = std::make_shared<JobOutcome>();
    QEventLoop loop;
    // The loop lives on this stack frame. After a time-out it is gone, the QPointer reads null,
    // and a late finished signal quits nothing.
    QPointer<QEventLoop> waiting(&loop);
    QObject::connect(job, &QKeychain::Job::finished, job, [job, outcome, waiting] {
        outcome->finished = true;
        outcome->error = job->error();
        outcome->errorString = job->errorString();
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job))
            outcome->data = read->binaryData();
        if (waiting)
            waiting->quit();
    });
    // The timer's context is the loop, so the pending quit is dropped together with the loop.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->start();
    // A job may finish inside start(). Entering the loop after that would wait for the full
    // timeout, because a quit issued before exec does not stop it.
    if (!outcome->finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return outcome;
}

// OtherError counts as an unusable store too, so read reports storeAvailable false for it.
bool meansNoStore(QKeychain::Error error) {
    return error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented ||
           error == QKeychain::AccessDenied || error == QKeychain::AccessDeniedByUser ||
           error == QKeychain::OtherError;
}

} // namespace

CredentialStore::CredentialStore(QString service, QString key)
    : m_service(std::move(service)), m_key(std::move(key)) {}

CredentialStore::ReadResult CredentialStore::read(int timeoutMs) const {
    auto* job = new QKeychain::ReadPasswordJob(m_service);
    job->setKey(m_key);
    const std::shared_ptr<JobOutcome> outcome = runToEnd(job, timeoutMs);
    ReadResult result;
    // A timed-out read is reported as an unavailable store, not as a missing secret.
    if (!outcome->finished) {
        result.storeAvailable = false;
        result.error = QStringLiteral("the Secret Service did not answer in time");
    } else if (outcome->error == QKeychain::NoError) {
        result.secret = outcome->data;
    } else if (outcome->error != QKeychain::EntryNotFound) {
        result.storeAvailable = !meansNoStore(outcome->error);
        result.error = outcome->errorString;
    }
    return result;
}

void CredentialStore::write(const QByteArray& secret, std::function<void(QString error)> done) const {
    auto* job = new QKeychain::WritePasswordJob(m_service);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(m_key);
    job->setBinaryData(secret);
    // write has no timeout; done runs whenever the job finishes, if that ever happens.
    QObject::connect(job, &QKeychain::Job::finished, job, [job, done = std::move(done)] {
        if (done)
            done(job->error() == QKeychain::NoError ? QString() : job->errorString());
    });
    job->start();
}

bool CredentialStore::remove(QString* error, int timeoutMs) const {
    auto* job = new QKeychain::DeletePasswordJob(m_service);
    job->setKey(m_key);
    const std::shared_ptr<JobOutcome> outcome = runToEnd(job, timeoutMs);
    // error must point to a string, because it is written on every failure path.
    if (!outcome->finished) {
        *error = QStringLiteral("the Secret Service did not answer in time");
        return false;
    }
    // With no backend nothing can have been stored, so that counts as removed.
    if (outcome->error == QKeychain::NoError || outcome->error == QKeychain::EntryNotFound ||
        outcome->error == QKeychain::NoBackendAvailable)
        return true;
    *error = outcome->errorString;
    return false;
}

} // namespace vantaro::platform::identity
