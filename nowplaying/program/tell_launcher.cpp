// SPDX-License-Identifier: MIT
// When the program cannot start: the display's words, and the launcher told.

#include "nowplaying/program/tell_launcher.h"

#include "nowplaying/shared/fatal.h"

#include <dbus/dbus.h>
#include <dlfcn.h>
#include <xcb/xcb.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <system_error>
#include <thread>

namespace {

std::optional<std::string> variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

bool isSet(const std::optional<std::string>& value)
{
    return value && !value->empty();
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && std::strchr(" \t\r\n", text.front()))
        text.remove_prefix(1);
    while (!text.empty() && std::strchr(" \t\r\n", text.back()))
        text.remove_suffix(1);
    return text;
}

// The platforms the toolkit tried: those it names in its plugin messages, else those asked
// for, else X11, its default here.
std::vector<std::string> triedPlatforms(const DisplaySettings& settings, const std::vector<ToolkitMessage>& said)
{
    std::vector<std::string> tried;
    const std::regex named(R"re(platform plugin "([^"]*)")re");
    for (const ToolkitMessage& message : said) {
        std::smatch match;
        if (message.Category == "qt.qpa.plugin" && std::regex_search(message.Text, match, named)
            && std::ranges::find(tried, match[1].str()) == tried.end())
            tried.push_back(match[1].str());
    }
    if (tried.empty() && isSet(settings.Platform)) {
        std::string_view rest = *settings.Platform;
        while (!rest.empty()) {
            const std::string_view entry = rest.substr(0, rest.find(';'));
            rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
            if (const std::string_view name = entry.substr(0, entry.find(':')); !name.empty())
                tried.emplace_back(name);
        }
    }
    if (tried.empty())
        tried.emplace_back("xcb");
    return tried;
}

// The toolkit's words that tell more than the line already does: not its plugin loader's,
// unless the plugin itself is at fault, and never its final complaint with its advice to reinstall.
std::string toolkitWords(const std::vector<ToolkitMessage>& said, bool withPlugins)
{
    std::vector<std::string> words;
    for (const ToolkitMessage& message : said) {
        if (message.Category == "qt.qpa.plugin" && !withPlugins)
            continue;
        std::string_view rest = message.Text;
        while (!rest.empty()) {
            const std::string_view line = trimmed(rest.substr(0, rest.find('\n')));
            rest.remove_prefix(
                std::min(rest.size(), rest.find('\n') == std::string_view::npos ? rest.size() : rest.find('\n') + 1));
            if (line.empty() || line.find("Reinstalling") != std::string_view::npos
                || line.starts_with("Available platform plugins"))
                continue;
            if (std::ranges::find(words, line) == words.end())
                words.emplace_back(line);
        }
    }
    std::string joined;
    for (const std::string& word : words)
        joined += (joined.empty() ? "" : "; ") + word;
    return joined;
}

}  // namespace

DisplaySettings readDisplaySettings()
{
    return {variable("QT_QPA_PLATFORM"), variable("DISPLAY"), variable("WAYLAND_DISPLAY")};
}

std::string describeNoDisplay(const DisplaySettings& settings, const std::vector<ToolkitMessage>& said)
{
    const std::string prefix = "cannot open a display: ";
    const std::vector<std::string> tried = triedPlatforms(settings, said);
    const bool forced = isSet(settings.Platform);
    const std::string asked = forced ? "QT_QPA_PLATFORM=" + *settings.Platform : "";
    const bool onlyDisplays = std::ranges::all_of(
        tried, [](const std::string& name) { return name == "xcb" || name.starts_with("wayland"); });
    if (!forced && onlyDisplays && !isSet(settings.Display) && !isSet(settings.WaylandDisplay))
        return prefix + "DISPLAY and WAYLAND_DISPLAY are unset";

    std::vector<std::string> parts;
    bool other = false;
    bool waylandDone = false;
    const bool waylandTried =
        std::ranges::any_of(tried, [](const std::string& name) { return name.starts_with("wayland"); });
    // The X11 plugin that never got to connect could not be loaded itself, as when a library
    // it needs is missing: then its loader's words are the reason.
    const bool xcbConnected =
        std::ranges::any_of(said, [](const ToolkitMessage& message) { return message.Category == "qt.qpa.xcb"; });
    const bool xcbNamed = std::ranges::any_of(said, [](const ToolkitMessage& message) {
        return message.Category == "qt.qpa.plugin" && message.Text.find("plugin \"xcb\"") != std::string::npos;
    });
    bool unloaded = false;
    for (const std::string& name : tried) {
        if (name == "xcb" && xcbNamed && !xcbConnected) {
            unloaded = true;
            parts.push_back("the toolkit's X11 platform plugin cannot be loaded");
        } else if (name == "xcb" && isSet(settings.Display)) {
            parts.push_back("cannot connect to the X server at DISPLAY=" + *settings.Display);
        } else if (name == "xcb" && !forced && !waylandTried && isSet(settings.WaylandDisplay)) {
            parts.push_back("DISPLAY is unset; for the Wayland compositor at WAYLAND_DISPLAY="
                            + *settings.WaylandDisplay + ", set QT_QPA_PLATFORM=wayland");
        } else if (name == "xcb") {
            parts.push_back("DISPLAY is unset");
        } else if (name.starts_with("wayland") && !waylandDone) {
            waylandDone = true;
            parts.push_back(isSet(settings.WaylandDisplay)
                                ? "no Wayland compositor answers at WAYLAND_DISPLAY=" + *settings.WaylandDisplay
                                : "WAYLAND_DISPLAY is unset");
        } else if (!name.starts_with("wayland")) {
            other = true;
        }
    }
    std::string line = prefix;
    if (forced)
        line += asked + (other && parts.empty() ? " cannot be used" : ", but ");
    for (std::size_t at = 0; at < parts.size(); ++at)
        line += (at == 0 ? "" : "; ") + parts[at];
    if (other && !parts.empty())
        line += "; the other platforms cannot be used";
    if (const std::string words = toolkitWords(said, other || unloaded); !words.empty())
        line += " (" + words + ")";
    return line;
}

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
        struct stat bus { };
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
