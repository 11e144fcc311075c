#pragma once

#include "platform/update/UpdateConfig.h"

#include <QObject>

#include <memory>

namespace vantaro::platform {
class UserDefaults;
}

namespace vantaro::platform::update {

class Updater;

// The application's standard updater controller: it owns the one Updater and is what a "Check for Updates"
// command talks to. The updater's dialogs are drawn by the views from the Updater's state.
class UpdaterController : public QObject {
    Q_OBJECT
    Q_PROPERTY(vantaro::platform::update::Updater* updater READ updater CONSTANT)
    Q_PROPERTY(bool isStarted READ isStarted NOTIFY isStartedChanged)
public:
    // Creates the updater for config; startingUpdater starts it at once (otherwise startUpdater does).
    UpdaterController(UpdateConfig config, UserDefaults& settings, bool startingUpdater,
                      QObject* parent = nullptr);
    ~UpdaterController() override;

    Updater* updater() const { return m_updater.get(); }
    bool isStarted() const { return m_started; }

    // Starts the updater; later calls do nothing.
    void startUpdater();
    // A user-initiated check with the updater's own dialogs. Starts the updater first when needed.
    Q_INVOKABLE void checkForUpdates();

signals:
    void isStartedChanged();

private:
    std::unique_ptr<Updater> m_updater;
    bool m_started = false;
};

} // namespace vantaro::platform::update
