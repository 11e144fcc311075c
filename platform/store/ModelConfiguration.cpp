#include "platform/store/ModelConfiguration.h"

#include <QDir>
#include <QFileInfo>

namespace vantaro::platform::store {

QString ModelConfiguration::defaultStoreFilePath() {
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    // The base-directory rules say to ignore a relative value.
    if (dataHome.isEmpty() || QFileInfo(dataHome).isRelative())
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(dataHome + QStringLiteral("/Vantaro/default.store"));
}

} // namespace vantaro::platform::store
