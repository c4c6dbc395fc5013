#include "Appearance.h"

#include <QApplication>
#include <QDBusAbstractInterface>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace quorvik {

namespace {

const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";

// The portal's settings signal. A D-Bus signal reaches the Qt signal of the same
// name and arguments once something is connected to it. No service is named:
// naming one makes the interface ask the bus for its owner, a blocking call.
class PortalSettings : public QDBusAbstractInterface {
    Q_OBJECT

public:
    PortalSettings(const QDBusConnection& bus, QObject* parent) : QDBusAbstractInterface(QString(), portalPath, settingsInterface, bus, parent)
    {
    }

signals:
    void SettingChanged(const QString& space, const QString& key, const QDBusVariant& value);
};

// Older portals wrap the value of Read in one more variant.
uint schemeOf(QVariant value)
{
    for (int depth = 0; depth < 3 && value.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    return ok ? scheme : uint(AppearanceFollower::noPreference);
}

} // namespace

AppearanceFollower::AppearanceFollower(QObject* parent) : QObject(parent) {}

void AppearanceFollower::watchPortal(QDBusConnection bus)
{
    if (!bus.isConnected()) return;
    // The relay looks the signal's argument types up by name, which finds only
    // types registered by then.
    qRegisterMetaType<QDBusVariant>();
    auto* settings = new PortalSettings(bus, this);
    connect(settings, &PortalSettings::SettingChanged, this, [this](const QString& space, const QString& key, const QDBusVariant& value) {
        if (space == appearanceNamespace && key == colorSchemeKey) setScheme(schemeOf(value.variant()));
    });
    QDBusMessage read = QDBusMessage::createMethodCall(portalService, portalPath, QString::fromLatin1(settingsInterface), QStringLiteral("Read"));
    read << appearanceNamespace << colorSchemeKey;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        const QDBusPendingReply<QDBusVariant> reply = *watcher;
        // No portal, or one without the setting: the platform's palette stays.
        if (!reply.isError()) setScheme(schemeOf(reply.value().variant()));
        watcher->deleteLater();
    });
}

void AppearanceFollower::setScheme(uint scheme)
{
    const QPalette current = QApplication::palette();
    const bool currentIsDark = current.color(QPalette::Window).lightness() < 128;
    if (scheme == preferDark) {
        if (m_replaced || currentIsDark) return;
        m_replaced = current;
        QApplication::setPalette(darkPalette());
    } else if (m_replaced) {
        const QPalette platform = *m_replaced;
        m_replaced.reset();
        QApplication::setPalette(platform);
    }
}

QPalette AppearanceFollower::darkPalette()
{
    const QColor window(0x26, 0x27, 0x2D), text(0xED, 0xED, 0xF0), base(0x1E, 0x1F, 0x24), button(0x33, 0x34, 0x3B);
    QPalette palette(button, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, QColor(0x2A, 0x2B, 0x31));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    // Deep enough that white text, and the faded second line of a chosen
    // row, read on it at 4.5:1 or better.
    palette.setColor(QPalette::Highlight, QColor(0x3B, 0x55, 0xD9));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(0x6F, 0x8B, 0xFF));
    palette.setColor(QPalette::PlaceholderText, QColor(0x9E, 0xA0, 0xAB));
    palette.setColor(QPalette::ToolTipBase, button);
    palette.setColor(QPalette::ToolTipText, text);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, QColor(0x7A, 0x7C, 0x85));
    return palette;
}

} // namespace quorvik

#include "Appearance.moc"
