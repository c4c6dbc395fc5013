// Follows the desktop's light or dark preference where the platform's own
// palette does not: Qt 6.4 on most Linux desktops keeps a light palette when the
// user picks dark. The desktop portal's colour scheme is read at start and
// watched while the program runs; the brand colours follow the palette.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPalette>

#include <optional>

namespace quorvik {

class AppearanceFollower : public QObject {
    Q_OBJECT

public:
    // The portal's values for org.freedesktop.appearance color-scheme.
    enum Scheme : uint { noPreference = 0, preferDark = 1, preferLight = 2 };

    explicit AppearanceFollower(QObject* parent = nullptr);
    // Asks the portal without waiting for it, and listens for changes. Without a
    // session bus or a portal nothing happens.
    void watchPortal(QDBusConnection bus = QDBusConnection::sessionBus());
    // Dark puts a dark palette in place unless the platform's is dark already;
    // anything else gives back the palette that was replaced.
    void setScheme(uint scheme);
    static QPalette darkPalette();

private:
    std::optional<QPalette> m_replaced;
};

} // namespace quorvik
