#pragma once

#include "platform/store/AttributeDescription.h"

#include <QList>
#include <QString>

namespace vantaro::platform::store {

// A persisted type as the store sees it: its name (also its table's name) and its stored attributes in
// their declared order. Computed properties of a model are not part of it.
struct EntityDescription {
    QString name;
    QList<AttributeDescription> attributes;

    // The position of the attribute called name, or -1.
    int indexOf(const QString& attributeName) const {
        for (int i = 0; i < attributes.size(); ++i) {
            if (attributes[i].name == attributeName)
                return i;
        }
        return -1;
    }
};

} // namespace vantaro::platform::store
