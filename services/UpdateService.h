#pragma once

#include <QObject>

#include <memory>

namespace vantaro::platform::update {
class UpdaterController;
}

namespace vantaro::services {

// The application's connection to its updater. The one instance is created by the first "Check for Updates"
// press and lives as long as the process; creating it creates and starts the one updater (with the bundled
// feed and public key), so no updater exists before the user asks for a check.
//
// Lives on the GUI thread: create it there and use it there.
class UpdateService : public QObject {
    Q_OBJECT
public:
    // The process-wide service, created on first access.
    static UpdateService& shared();
    // Whether shared() has been called yet (for the views that show the updater's dialogs).
    static bool isCreated();

    // Creates the standard updater controller and starts its updater at once.
    explicit UpdateService(QObject* parent = nullptr);
    ~UpdateService() override;

    platform::update::UpdaterController& updaterController() const { return *m_updaterController; }

private:
    const std::unique_ptr<platform::update::UpdaterController> m_updaterController;
};

} // namespace vantaro::services
