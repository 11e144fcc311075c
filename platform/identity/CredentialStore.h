#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace vantaro::platform::identity {

// One secret in the desktop's Secret Service (through QtKeychain), addressed by a service name and a key.
// Never falls back to a plain file: where no Secret Service answers, nothing is stored and the caller is
// told. Use from a thread with a running (GLib-backed) Qt event loop; the blocking calls spin a local event
// loop that ignores user input.
class CredentialStore {
public:
    CredentialStore(QString service, QString key);

    struct ReadResult {
        std::optional<QByteArray> secret; // set when an entry exists
        bool storeAvailable = true;       // false when no Secret Service could be used
        QString error;                    // why the store was not available
    };

    // Reads the secret, waiting at most timeoutMs. A missing entry is not an error.
    ReadResult read(int timeoutMs = 15000) const;
    // Stores the secret in the background; done(error) runs on the calling thread, error empty on success.
    void write(const QByteArray& secret, std::function<void(QString error)> done) const;
    // Removes the secret, waiting at most timeoutMs. True when nothing is stored any more: removed, never
    // stored, or no Secret Service at all (then nothing can have been stored). False with error set
    // otherwise.
    bool remove(QString* error, int timeoutMs = 15000) const;

    QString service() const { return m_service; }
    QString key() const { return m_key; }

private:
    QString m_service;
    QString m_key;
};

} // namespace vantaro::platform::identity
