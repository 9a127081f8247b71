// SPDX-License-Identifier: MIT
// Stands in for the desktop's notification server on the session bus of $DBUS_SESSION_BUS_ADDRESS:
// prints "ready" once it owns org.freedesktop.Notifications, then for every notification
// "notify APP<TAB>ICON<TAB>SUMMARY<TAB>BODY<TAB>DESKTOP-ENTRY", each with its line feeds and
// tabs as \n and \t, and answers it as a server does; with the argument "silent", it never
// answers, as a server that hangs.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QVariantMap>

#include <cstdio>
#include <iostream>
#include <string_view>

namespace {

std::string shown(const QVariant& value)
{
    return value.toString().replace('\n', "\\n").replace('\t', "\\t").toStdString();
}

struct Server : QDBusVirtualObject {
    bool Silent = false;

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() != "org.freedesktop.Notifications")
            return false;
        if (message.member() == "GetCapabilities")
            return connection.send(message.createReply(QStringList{"body"}));
        if (message.member() != "Notify" || message.arguments().size() != 8)
            return false;
        const QList<QVariant> arguments = message.arguments();
        const QVariantMap hints = qdbus_cast<QVariantMap>(arguments[6]);
        std::cout << "notify " << shown(arguments[0]) << '\t' << shown(arguments[2]) << '\t' << shown(arguments[3])
                  << '\t' << shown(arguments[4]) << '\t' << shown(hints.value("desktop-entry")) << std::endl;
        if (Silent) {
            message.setDelayedReply(true);
            return true;
        }
        return connection.send(message.createReply(QVariant::fromValue(1U)));
    }
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    Server server;
    server.Silent = argc > 1 && std::string_view(argv[1]) == "silent";
    if (!bus.isConnected() || !bus.registerVirtualObject("/org/freedesktop/Notifications", &server)
        || !bus.registerService("org.freedesktop.Notifications")) {
        std::fprintf(stderr, "notification_server: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    std::cout << "ready" << std::endl;
    return app.exec();
}
