#include "services/UpdateService.h"

#include "platform/console/Console.h"
#include "platform/settings/UserDefaults.h"
#include "platform/update/UpdaterController.h"

#include <atomic>

namespace vantaro::services {

using platform::UserDefaults;
using platform::update::UpdateConfig;
using platform::update::UpdaterController;

namespace {

std::atomic<bool> g_created = false;

// The bundled configuration; should it be unreadable, an empty one makes every check end in the updater's
// error dialog instead of leaving the button without an answer.
UpdateConfig loadConfig() {
    QString error;
    if (std::optional<UpdateConfig> config = UpdateConfig::bundled(&error))
        return *config;
    platform::printLine(QStringLiteral("Update configuration error: ") + error);
    UpdateConfig fallback;
    fallback.currentVersion = UpdateConfig::applicationVersion();
    fallback.downloadFolder = UpdateConfig::defaultDownloadFolder();
    return fallback;
}

} // namespace

UpdateService& UpdateService::shared() {
    // Never destroyed: the updater lives as long as the process.
    static UpdateService* const instance = [] {
        auto* service = new UpdateService;
        g_created = true;
        return service;
    }();
    return *instance;
}

bool UpdateService::isCreated() {
    return g_created;
}

UpdateService::UpdateService(QObject* parent)
    : QObject(parent), m_updaterController(std::make_unique<UpdaterController>(
                           loadConfig(), UserDefaults::standard(), /*startingUpdater=*/true)) {}

UpdateService::~UpdateService() = default;

} // namespace vantaro::services
