#pragma once

#include "platform/store/FetchDescriptor.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QSet>

#include <memory>

namespace vantaro::platform::store {

class EntityMapping;
class ModelContext;
class PersistentModel;

// A list model of what a fetch in one context returns, kept current: models inserted or deleted in the
// context, saves of other contexts and edits of a sort or filter attribute update the rows (inserted,
// removed or moved, never a reset), and an edit of any stored attribute refreshes its row. For QML lists:
// the role "object" is the model object itself, and each stored attribute is a role of its own name (a
// uuid as text, an absent optional as undefined, a string map as a JavaScript object). Lives on the
// context's thread.
class LiveQuery : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    LiveQuery(ModelContext* context, FetchDescriptor descriptor, QObject* parent = nullptr);
    ~LiveQuery() override;

    int count() const { return int(m_models.size()); }
    const QList<PersistentModel*>& models() const { return m_models; }
    Q_INVOKABLE QObject* get(int row) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Fetches again now and applies the difference; a failed fetch keeps the rows and says so on the console.
    void refresh();

signals:
    void countChanged();

private slots:
    void scheduleRefresh();
    void modelPropertyDidChange();

private:
    static constexpr int objectRole = Qt::UserRole + 1;

    void observe(PersistentModel* model);
    void setModels(const QList<PersistentModel*>& models);

    QPointer<ModelContext> m_context;
    FetchDescriptor m_descriptor;
    std::shared_ptr<const EntityMapping> m_mapping;
    // Method indexes of notify signals whose change can move a row or take it out of the result.
    QSet<int> m_membershipSignals;
    QList<PersistentModel*> m_models;
    bool m_refreshPending = false;
};

} // namespace vantaro::platform::store
