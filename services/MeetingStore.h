#pragma once

#include "platform/store/ModelConfiguration.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/Schema.h"
#include "platform/store/StoreResult.h"

#include <memory>

namespace vantaro::services {

// The schema of the application's store: Meeting and Item, in this order, version 1.0.0.
platform::store::Schema meetingStoreSchema();

// The application's one store, in the file at filePath (by default $XDG_DATA_HOME/Vantaro/default.store),
// created when missing. Fails with a readable error, leaving the file as it is, when the file cannot be
// opened with this schema: damaged, another schema, or no permission. The caller stops the process then.
platform::store::StoreResult<std::shared_ptr<platform::store::ModelContainer>> makeSharedModelContainer(
    const QString& filePath = platform::store::ModelConfiguration::defaultStoreFilePath());

} // namespace vantaro::services
