#pragma once

#include "platform/store/EntityDescription.h"

#include <QMetaObject>

#include <functional>

namespace vantaro::platform::store {

class PersistentModel;

// What the store needs to know of one model class: how it is stored, which class carries it, and how to make
// an empty instance that the store then fills from a stored record (so materialising takes every value
// from the stored data and never runs the class's creation defaults).
struct EntityType {
    EntityDescription description;
    const QMetaObject* metaObject = nullptr;
    std::function<PersistentModel*()> makeEmpty;
};

} // namespace vantaro::platform::store
