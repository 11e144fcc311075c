/*
 * Wraps one AT-SPI accessible object, named by bus connection, service and object path. Every
 * accessor makes a fresh blocking D-Bus call, so nothing is cached and each read reflects the live
 * UI. A failed or timed-out call comes back as an empty string, list or rectangle rather than an
 * error. `find`, `findAll` and `dump` walk the tree depth-first and skip whole subtrees whose root
 * is not on screen.
 */
#include "AccessibleNode.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace vantaro::tests {

namespace {

// Used both as the interface of direct method calls and as the interface argument of
// Properties.Get.
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
// AT-SPI state bits (AtspiStateType).
constexpr int kStateChecked = 4;
// Bit positions in the state set that GetState returns as an array of 32-bit words.
constexpr int kStateEnabled = 8;
constexpr int kStateShowing = 25;
// A busy application answers late on a loaded machine; a dead one should not hang the test for long.
constexpr int kCallTimeoutMs = 15000;

// Blocks the caller for up to kCallTimeoutMs. A timeout or an error reply comes back as a
// non-reply message, which `firstValue` turns into an invalid QVariant.
QDBusMessage call(const QDBusConnection& bus, const QString& service, const QString& path,
                  const QString& interface, const QString& method, const QVariantList& arguments = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    return bus.call(message, QDBus::Block, kCallTimeoutMs);
}

QVariant firstValue(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst();
}

} // namespace

// Properties.Get wraps the value in a D-Bus variant, so it is unwrapped before conversion; an
// invalid reply yields an empty name.
QString AccessibleNode::name() const {
    const QVariant value =
        firstValue(call(m_bus, m_service, m_path, QStringLiteral("org.freedesktop.DBus.Properties"),
                        QStringLiteral("Get"), {kAccessible, QStringLiteral("Name")}));
    return value.value<QDBusVariant>().variant().toString();
}

QString AccessibleNode::roleName() const {
    return firstValue(call(m_bus, m_service, m_path, kAccessible, QStringLiteral("GetRoleName"))).toString();
}

// Each child arrives as a (service, object path) structure. Children can live on other services
// than their parent, so each keeps its own service. A failed call gives an empty list.
QList<AccessibleNode> AccessibleNode::children() const {
    QList<AccessibleNode> result;
    const QVariant value =
        firstValue(call(m_bus, m_service, m_path, kAccessible, QStringLiteral("GetChildren")));
    if (!value.canConvert<QDBusArgument>())
        return result;
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        QString service;
        QDBusObjectPath path;
        argument.beginStructure();
        argument >> service >> path;
        argument.endStructure();
        result.append(AccessibleNode(m_bus, service, path.path()));
    }
    argument.endArray();
    return result;
}

// The words come back in order, low bits first.
QList<uint> AccessibleNode::states() const {
    QList<uint> words;
    const QVariant value =
        firstValue(call(m_bus, m_service, m_path, kAccessible, QStringLiteral("GetState")));
    if (value.canConvert<QDBusArgument>())
        value.value<QDBusArgument>() >> words;
    return words;
}

namespace {
// For bit 25 (showing): word 25 / 32 = 0 and mask 1 << 25. A list too short to hold the word reads
// as false.
bool hasState(const QList<uint>& words, int bit) {
    const int word = bit / 32;
    return word < words.size() && (words.at(word) & (1u << (bit % 32))) != 0;
}
} // namespace

bool AccessibleNode::isShowing() const {
    return hasState(states(), kStateShowing);
}

// The application object itself has no on-screen state; its windows do.
bool AccessibleNode::isOnScreen() const {
    // Each call here costs two D-Bus round trips at most, and it runs for every node a search
    // visits.
    return isShowing() || roleName() == QStringLiteral("application");
}

bool AccessibleNode::isEnabled() const {
    return hasState(states(), kStateEnabled);
}

bool AccessibleNode::isChecked() const {
    return hasState(states(), kStateChecked);
}

// Asks for the range from offset 0 to -1. An object without a Text interface returns an error
// reply, which leaves the content empty.
QString AccessibleNode::text() const {
    const QDBusMessage reply = call(m_bus, m_service, m_path, QStringLiteral("org.a11y.atspi.Text"),
                                    QStringLiteral("GetText"), {0, -1});
    QString content = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                          ? reply.arguments().constFirst().toString()
                          : QString();
    // A text document hands out its line breaks as Unicode paragraph separators.
    content.replace(QChar::ParagraphSeparator, QLatin1Char('\n'))
        .replace(QChar::LineSeparator, QLatin1Char('\n'));
    // A label's text is its name.
    return content.isEmpty() && roleName() == QStringLiteral("label") ? name() : content;
}

// The reply is an (x, y, width, height) structure. A failure yields a null QRect, whose centre and
// pixel loops then cover nothing useful.
QRect AccessibleNode::extents() const {
    // Coordinate type 0: the screen.
    const QVariant value =
        firstValue(call(m_bus, m_service, m_path, QStringLiteral("org.a11y.atspi.Component"),
                        QStringLiteral("GetExtents"), {0u}));
    if (!value.canConvert<QDBusArgument>())
        return {};
    int x = 0, y = 0, width = 0, height = 0;
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument.beginStructure();
    argument >> x >> y >> width >> height;
    argument.endStructure();
    return QRect(x, y, width, height);
}

// Each action is a (name, description, key binding) structure; only the names are kept, in the
// object's order.
QStringList AccessibleNode::actionNames() const {
    QStringList names;
    const QVariant value = firstValue(call(m_bus, m_service, m_path, QStringLiteral("org.a11y.atspi.Action"),
                                           QStringLiteral("GetActions")));
    if (!value.canConvert<QDBusArgument>())
        return names;
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        QString name, description, keyBinding;
        argument.beginStructure();
        argument >> name >> description >> keyBinding;
        argument.endStructure();
        names << name;
    }
    argument.endArray();
    return names;
}

// Pre-order: the node itself is tested before its children, and the first match is returned. A
// node that is not on screen hides its entire subtree, even descendants that would match.
std::optional<AccessibleNode>
AccessibleNode::find(const std::function<bool(const AccessibleNode&)>& matches) const {
    if (isNull() || !isOnScreen())
        return std::nullopt;
    if (matches(*this))
        return *this;
    for (const AccessibleNode& child : children())
        if (auto found = child.find(matches))
            return found;
    return std::nullopt;
}

// Matches role name and name exactly, for example role "push button" with name "Quit".
std::optional<AccessibleNode> AccessibleNode::find(const QString& role, const QString& wanted) const {
    return find([&](const AccessibleNode& node) { return node.roleName() == role && node.name() == wanted; });
}

// Collects every match in the same pre-order, with the same off-screen pruning as `find`.
QList<AccessibleNode>
AccessibleNode::findAll(const std::function<bool(const AccessibleNode&)>& matches) const {
    QList<AccessibleNode> found;
    if (isNull() || !isOnScreen())
        return found;
    if (matches(*this))
        found << *this;
    for (const AccessibleNode& child : children())
        found << child.findAll(matches);
    return found;
}

// Indents two spaces per level, so depth 2 gives four spaces. The bracketed text appears only when
// it differs from the name, cut to 120 characters with line breaks escaped so each node stays on
// one line.
QString AccessibleNode::dump(int depth) const {
    if (isNull() || !isOnScreen())
        return {};
    QString line = QString(depth * 2, QLatin1Char(' ')) + roleName() + QStringLiteral(" '") + name() +
                   QStringLiteral("'");
    const QString content = text();
    if (content != name())
        line += QStringLiteral(" [") + content.left(120).replace(QLatin1Char('\n'), QStringLiteral("\\n")) +
                QStringLiteral("]");
    line += QLatin1Char('\n');
    for (const AccessibleNode& child : children())
        line += child.dump(depth + 1);
    return line;
}

} // namespace vantaro::tests
