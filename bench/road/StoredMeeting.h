#pragma once

// A meeting as a fresh store context reads it from the store file: what was saved, not what is shown.

#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <optional>

namespace vantaro::platform::store {
class ModelContainer;
}

namespace vantaro::bench {

struct StoredMeeting {
    QString transcript;
    QString summary;
    QStringList speakers;
    bool hasAudioPath = true;

    // The saved meeting with `id`; none when the store holds no such meeting or cannot be read.
    static std::optional<StoredMeeting>
    read(const std::shared_ptr<platform::store::ModelContainer>& container, const QUuid& id);
};

} // namespace vantaro::bench
