/*
 * Builds the store's schema from the two entity descriptions and opens a saving container at a
 * file path. makeSharedModelContainer returns ModelContainer::create's result as it is, success or
 * error.
 */
#include "services/MeetingStore.h"

#include "services/Item.h"
#include "services/Meeting.h"

namespace vantaro::services {

platform::store::Schema meetingStoreSchema() {
    return platform::store::Schema({Meeting::entityType(), Item::entityType()},
                                   platform::store::SchemaVersion{1, 0, 0});
}

platform::store::StoreResult<std::shared_ptr<platform::store::ModelContainer>>
makeSharedModelContainer(const QString& filePath) {
    platform::store::ModelConfiguration configuration;
    configuration.filePath = filePath;
    configuration.allowsSave = true;
    // The schema is built anew on each call.
    return platform::store::ModelContainer::create(meetingStoreSchema(), configuration);
}

} // namespace vantaro::services
