/*
 * Reads a meeting back through a new store context on the container, so callers compare what the
 * store file holds with what the window's own objects show.
 */
#include "StoredMeeting.h"

#include "platform/store/FetchDescriptor.h"
#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "services/Meeting.h"

namespace vantaro::bench {

std::optional<StoredMeeting>
StoredMeeting::read(const std::shared_ptr<platform::store::ModelContainer>& container, const QUuid& id) {
    using platform::store::FetchDescriptor;
    using services::Meeting;
    platform::store::ModelContext reader(container);
    auto fetched = reader.fetch<Meeting>(FetchDescriptor::of<Meeting>().where(QStringLiteral("id"), id));
    // A failed fetch and an empty result both give none.
    if (!fetched || fetched.value().isEmpty())
        return std::nullopt;
    // Should several meetings match the id, only the first is read.
    const Meeting* meeting = fetched.value().first();
    return StoredMeeting{meeting->transcript(), meeting->summary(), meeting->detectedSpeakers(),
                         meeting->audioFilePath().has_value()};
}

} // namespace vantaro::bench
