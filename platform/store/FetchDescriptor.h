#pragma once

#include <QList>
#include <QMetaObject>
#include <QString>
#include <QVariant>

#include <optional>

namespace vantaro::platform::store {

enum class SortOrder { forward, reverse };

// Orders fetched models by one stored attribute.
struct SortDescriptor {
    QString attribute;
    SortOrder order = SortOrder::forward;
};

// Keeps the models whose attribute equals value (given in the property's own type, e.g. a QUuid for a uuid
// attribute, std::optional<QString>() or an invalid QVariant for an absent optional).
struct EqualsPredicate {
    QString attribute;
    QVariant value;
};

// What to fetch: every model of one type, optionally only those matching a predicate, in the order of the
// sort descriptors (first one decides first). Models that compare equal on every sort key keep the order in
// which they were first saved. Attribute names are checked against the type's stored attributes.
//
//     auto newestFirst = FetchDescriptor::of<Meeting>().sortedBy("date", SortOrder::reverse);
//     auto byId = FetchDescriptor::of<Meeting>().where("id", meetingId);
struct FetchDescriptor {
    const QMetaObject* modelType = nullptr;
    std::optional<EqualsPredicate> predicate;
    QList<SortDescriptor> sortBy;

    template <typename Model>
    static FetchDescriptor of() {
        FetchDescriptor descriptor;
        descriptor.modelType = &Model::staticMetaObject;
        return descriptor;
    }

    FetchDescriptor where(const QString& attribute, const QVariant& value) const {
        FetchDescriptor copy = *this;
        copy.predicate = EqualsPredicate{attribute, value};
        return copy;
    }

    FetchDescriptor sortedBy(const QString& attribute, SortOrder order = SortOrder::forward) const {
        FetchDescriptor copy = *this;
        copy.sortBy.append(SortDescriptor{attribute, order});
        return copy;
    }
};

} // namespace vantaro::platform::store
