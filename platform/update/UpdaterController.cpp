#include "platform/update/UpdaterController.h"

#include "platform/update/Updater.h"

namespace vantaro::platform::update {

UpdaterController::UpdaterController(UpdateConfig config, UserDefaults& settings, bool startingUpdater,
                                     QObject* parent)
    : QObject(parent), m_updater(std::make_unique<Updater>(std::move(config), settings)) {
    if (startingUpdater)
        startUpdater();
}

UpdaterController::~UpdaterController() = default;

void UpdaterController::startUpdater() {
    // Checks run only on request, so starting means accepting requests from now on.
    if (m_started)
        return;
    m_started = true;
    emit isStartedChanged();
}

void UpdaterController::checkForUpdates() {
    startUpdater();
    m_updater->checkForUpdates();
}

} // namespace vantaro::platform::update
