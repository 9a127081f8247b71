// SPDX-License-Identifier: MIT
// When the program cannot start: the launcher told.

#include "tell_launcher.h"

#include "fatal.h"
#include "text.h"

#include <dbus/dbus.h>
#include <dlfcn.h>
#include <xcb/xcb.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

std::string notificationBody(std::string_view message)
{
    std::string body;
    // Notifications are UTF-8 whatever the locale: an invalid byte is escaped, not lost.
    for (const char c : escapeControls(trimmed(message), Charset::Utf8)) {
        if (c == '&')
            body += "&amp;";
        else if (c == '<')
            body += "&lt;";
        else if (c == '>')
            body += "&gt;";
        else
            body += c;
    }
    return body;
}

std::string startupRemoveMessage(std::string_view startupId)
{
    const bool plain = !startupId.empty() && startupId.find_first_of(" \"\\") == std::string_view::npos;
    std::string value = plain ? std::string(startupId) : "\"";
    if (!plain) {
        for (const char c : startupId) {
            if (c == '"' || c == '\\')
                value += '\\';
            value += c;
        }
        value += '"';
    }
    return "remove: ID=" + value;
}

std::vector<std::array<char, 20>> startupMessagePieces(std::string_view message)
{
    std::vector<std::array<char, 20>> pieces;
    // The NUL that ends the message is part of it.
    for (std::size_t at = 0; at <= message.size(); at += 20) {
        std::array<char, 20> piece{};
        message.substr(at, 20).copy(piece.data(), 20);
        pieces.push_back(piece);
    }
    return pieces;
}

namespace {

std::optional<Launch> remembered;

Launch currentLaunch()
{
    if (remembered)
        return *remembered;
    return {variable("DESKTOP_STARTUP_ID").value_or(""), variable("XDG_ACTIVATION_TOKEN").value_or("")};
}

// A library loaded only here, on the way out, so that a start that succeeds never pays for
// it; its functions found by name and typed as its header declares them.
struct Library {
    void* Handle = nullptr;
    explicit Library(const char* name)
        : Handle(dlopen(name, RTLD_NOW | RTLD_LOCAL))
    { }
    ~Library()
    {
        if (Handle)
            dlclose(Handle);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    template <typename Function>
    Function* find(const char* name) const
    {
        return Handle ? reinterpret_cast<Function*>(dlsym(Handle, name)) : nullptr;
    }
};

// Only the declaration's type is taken, never the symbol itself, which nothing links.
#define FIND(library, function) auto* const function##_ = (library).find<decltype(function)>(#function)

// The X11 end of a launch: "remove" sent to the root window as the startup-notification
// protocol has it, from a window of this connection's own that names the sender.
void endStartup(const std::string& startupId)
{
    const Library xcb("libxcb.so.1");
    FIND(xcb, xcb_connect);
    FIND(xcb, xcb_connection_has_error);
    FIND(xcb, xcb_disconnect);
    FIND(xcb, xcb_get_setup);
    FIND(xcb, xcb_setup_roots_iterator);
    FIND(xcb, xcb_screen_next);
    FIND(xcb, xcb_intern_atom);
    FIND(xcb, xcb_intern_atom_reply);
    FIND(xcb, xcb_generate_id);
    FIND(xcb, xcb_create_window);
    FIND(xcb, xcb_destroy_window);
    FIND(xcb, xcb_send_event);
    FIND(xcb, xcb_get_input_focus);
    FIND(xcb, xcb_get_input_focus_reply);
    if (!xcb_connect_ || !xcb_connection_has_error_ || !xcb_disconnect_ || !xcb_get_setup_ || !xcb_setup_roots_iterator_
        || !xcb_screen_next_ || !xcb_intern_atom_ || !xcb_intern_atom_reply_ || !xcb_generate_id_ || !xcb_create_window_
        || !xcb_destroy_window_ || !xcb_send_event_ || !xcb_get_input_focus_ || !xcb_get_input_focus_reply_)
        return;

    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect_(nullptr, &screenNumber);
    if (xcb_connection_has_error_(connection)) {
        xcb_disconnect_(connection);
        return;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator_(xcb_get_setup_(connection));
    for (int at = 0; at < screenNumber && screens.rem > 0; ++at)
        xcb_screen_next_(&screens);
    const auto atom = [&](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply_(
            connection, xcb_intern_atom_(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    };
    const xcb_atom_t begin = atom("_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = atom("_NET_STARTUP_INFO");
    if (screens.rem > 0 && begin != XCB_ATOM_NONE && more != XCB_ATOM_NONE) {
        const xcb_window_t root = screens.data->root;
        const xcb_window_t sender = xcb_generate_id_(connection);
        const std::uint32_t overrideRedirect = 1;
        xcb_create_window_(connection, XCB_COPY_FROM_PARENT, sender, root, -100, -100, 1, 1, 0,
                           XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT,
                           &overrideRedirect);
        bool first = true;
        for (const std::array<char, 20>& piece : startupMessagePieces(startupRemoveMessage(startupId))) {
            xcb_client_message_event_t event{};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 8;
            event.window = sender;
            event.type = first ? begin : more;
            std::memcpy(event.data.data8, piece.data(), piece.size());
            xcb_send_event_(connection, 0, root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char*>(&event));
            first = false;
        }
        xcb_destroy_window_(connection, sender);
        // A round trip, so that the server has taken every piece before the connection ends.
        std::free(xcb_get_input_focus_reply_(connection, xcb_get_input_focus_(connection), nullptr));
    }
    xcb_disconnect_(connection);
}

// How long the notification server may take to answer; a failed start waits no longer.
constexpr int notifyTimeoutMs = 2000;

void showNotification(std::string_view message)
{
    const Library dbus("libdbus-1.so.3");
    FIND(dbus, dbus_error_init);
    FIND(dbus, dbus_error_free);
    FIND(dbus, dbus_address_escape_value);
    FIND(dbus, dbus_free);
    FIND(dbus, dbus_connection_open_private);
    FIND(dbus, dbus_bus_register);
    FIND(dbus, dbus_connection_close);
    FIND(dbus, dbus_connection_unref);
    FIND(dbus, dbus_message_new_method_call);
    FIND(dbus, dbus_message_iter_init_append);
    FIND(dbus, dbus_message_iter_append_basic);
    FIND(dbus, dbus_message_iter_open_container);
    FIND(dbus, dbus_message_iter_close_container);
    FIND(dbus, dbus_connection_send_with_reply_and_block);
    FIND(dbus, dbus_message_unref);
    if (!dbus_error_init_ || !dbus_error_free_ || !dbus_address_escape_value_ || !dbus_free_
        || !dbus_connection_open_private_ || !dbus_bus_register_ || !dbus_connection_close_ || !dbus_connection_unref_
        || !dbus_message_new_method_call_ || !dbus_message_iter_init_append_ || !dbus_message_iter_append_basic_
        || !dbus_message_iter_open_container_ || !dbus_message_iter_close_container_
        || !dbus_connection_send_with_reply_and_block_ || !dbus_message_unref_)
        return;

    // The session's bus where its address is given, or at its usual place; never one
    // launched for this, as libdbus's own fallback would.
    std::string address = variable("DBUS_SESSION_BUS_ADDRESS").value_or("");
    if (address.empty()) {
        const std::string runtime = variable("XDG_RUNTIME_DIR").value_or("");
        struct stat bus = {};
        if (runtime.empty() || stat((runtime + "/bus").c_str(), &bus) != 0 || !S_ISSOCK(bus.st_mode))
            return;
        char* escaped = dbus_address_escape_value_((runtime + "/bus").c_str());
        if (!escaped)
            return;
        address = std::string("unix:path=") + escaped;
        dbus_free_(escaped);
    }

    DBusError error;
    dbus_error_init_(&error);
    DBusConnection* connection = dbus_connection_open_private_(address.c_str(), &error);
    if (!connection) {
        dbus_error_free_(&error);
        return;
    }
    if (dbus_bus_register_(connection, &error)) {
        DBusMessage* call =
            dbus_message_new_method_call_("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", "Notify");
        const std::string body = notificationBody(message);
        const char* name = "rp-nowplaying";
        const char* summary = "RP Now Playing could not start";
        const char* bodyText = body.c_str();
        const char* entryKey = "desktop-entry";
        const dbus_uint32_t replaces = 0;
        const dbus_int32_t expires = -1;
        DBusMessageIter arguments, actions, hints, hint, value;
        bool built = call != nullptr;
        if (built) {
            dbus_message_iter_init_append_(call, &arguments);
            built = dbus_message_iter_append_basic_(&arguments, DBUS_TYPE_STRING, &name)
                && dbus_message_iter_append_basic_(&arguments, DBUS_TYPE_UINT32, &replaces)
                && dbus_message_iter_append_basic_(&arguments, DBUS_TYPE_STRING, &name)
                && dbus_message_iter_append_basic_(&arguments, DBUS_TYPE_STRING, &summary)
                && dbus_message_iter_append_basic_(&arguments, DBUS_TYPE_STRING, &bodyText)
                && dbus_message_iter_open_container_(&arguments, DBUS_TYPE_ARRAY, "s", &actions)
                && dbus_message_iter_close_container_(&arguments, &actions)
                && dbus_message_iter_open_container_(&arguments, DBUS_TYPE_ARRAY, "{sv}", &hints)
                && dbus_message_iter_open_container_(&hints, DBUS_TYPE_DICT_ENTRY, nullptr, &hint)
                && dbus_message_iter_append_basic_(&hint, DBUS_TYPE_STRING, &entryKey)
                && dbus_message_iter_open_container_(&hint, DBUS_TYPE_VARIANT, "s", &value)
                && dbus_message_iter_append_basic_(&value, DBUS_TYPE_STRING, &name)
                && dbus_message_iter_close_container_(&hint, &value)
                && dbus_message_iter_close_container_(&hints, &hint)
                && dbus_message_iter_close_container_(&arguments, &hints)
                && dbus_message_iter_append_basic_(&arguments, DBUS_TYPE_INT32, &expires);
        }
        // No server: the bus answers at once that the name has no owner.
        DBusMessage* reply =
            built ? dbus_connection_send_with_reply_and_block_(connection, call, notifyTimeoutMs, &error) : nullptr;
        if (reply)
            dbus_message_unref_(reply);
        if (call)
            dbus_message_unref_(call);
    }
    dbus_error_free_(&error);
    dbus_connection_close_(connection);
    dbus_connection_unref_(connection);
}

#undef FIND

}  // namespace

void rememberLaunch()
{
    if (!remembered)
        remembered = currentLaunch();
    setFatalNotice(tellLauncher);
}

void tellLauncher(std::string_view message)
{
    const Launch launch = currentLaunch();
    if (launch.StartupId.empty() && launch.ActivationToken.empty())
        return;
    // On Wayland a launch ends when a surface is activated with its token; with no surface
    // there is nothing to end, and the compositor lets the token lapse. On X11 the launch is
    // ended beside the notification, so that a bus or an X server that never answers holds up
    // neither; fatal bounds the two.
    std::jthread ending;
    if (!launch.StartupId.empty()) {
        try {
            ending = std::jthread(endStartup, launch.StartupId);
        } catch (const std::system_error&) {
            endStartup(launch.StartupId);
        }
    }
    showNotification(message);
}
