// SPDX-License-Identifier: MIT
// In the window's library: the words for a display that cannot be opened.

#include "no_display.h"

#include "text.h"

#include <algorithm>
#include <regex>

namespace {

// Words one line on why no display opened, from the display variables and what the toolkit said.
// The platforms tried are settled first, then each adds its reason, and the toolkit's remaining
// words close the line in parentheses. A variable set to the empty string counts as unset
// throughout.
bool isSet(const std::optional<std::string>& value)
{
    return value && !value->empty();
}

// The platforms the toolkit tried: those it names in its plugin messages, else those asked
// for, else X11, its default here.
std::vector<std::string> triedPlatforms(const DisplaySettings& settings, const std::vector<ToolkitMessage>& said)
{
    // Names from messages stand in order of first mention, each once; the later sources are
    // consulted only while this list is still empty.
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
        // An entry ends at a semicolon and its name at a colon: "wayland:x;xcb" gives "wayland",
        // drops 10 characters, then gives "xcb". The min keeps the last entry, which has no
        // semicolon after it, from being overrun.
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
            // The step is measured on the untrimmed text, since the trimmed line may be shorter
            // than what it was cut from; a last line without a line feed takes all that is left.
            rest.remove_prefix(
                std::min(rest.size(), rest.find('\n') == std::string_view::npos ? rest.size() : rest.find('\n') + 1));
            if (line.empty() || line.find("Reinstalling") != std::string_view::npos
                || line.starts_with("Available platform plugins"))
                continue;
            // A line repeated within or across messages is kept once, where it first came.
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
    // Filled by position, so the order must match the members of DisplaySettings.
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
    // With nothing set and no messages, tried is just "xcb" and the line ends here, without the
    // toolkit's words.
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
    // "xcb" can be in tried merely as the default or because it was asked for, so a loader message
    // naming it is required before its plugin is blamed.
    const bool xcbNamed = std::ranges::any_of(said, [](const ToolkitMessage& message) {
        return message.Category == "qt.qpa.plugin" && message.Text.find("plugin \"xcb\"") != std::string::npos;
    });
    bool unloaded = false;
    for (const std::string& name : tried) {
        // This case comes before the look at DISPLAY: a plugin that did not load says nothing
        // about the server, even where DISPLAY is set.
        if (name == "xcb" && xcbNamed && !xcbConnected) {
            unloaded = true;
            parts.push_back("the toolkit's X11 platform plugin cannot be loaded");
        } else if (name == "xcb" && isSet(settings.Display)) {
            // Advice to switch to Wayland is given only where the user forced no platform and no
            // Wayland one was tried; otherwise an unset DISPLAY is simply stated.
            parts.push_back("cannot connect to the X server at DISPLAY=" + *settings.Display);
        } else if (name == "xcb" && !forced && !waylandTried && isSet(settings.WaylandDisplay)) {
            parts.push_back("DISPLAY is unset; for the Wayland compositor at WAYLAND_DISPLAY="
                            + *settings.WaylandDisplay + ", set QT_QPA_PLATFORM=wayland");
        } else if (name == "xcb") {
            parts.push_back("DISPLAY is unset");
        } else if (name.starts_with("wayland") && !waylandDone) {
            // Names such as "wayland" and "wayland-egl" share one reason, so it is given once;
            // later ones match no branch and do not count as other platforms.
            waylandDone = true;
            parts.push_back(isSet(settings.WaylandDisplay)
                                ? "no Wayland compositor answers at WAYLAND_DISPLAY=" + *settings.WaylandDisplay
                                : "WAYLAND_DISPLAY is unset");
        } else if (!name.starts_with("wayland")) {
            other = true;
        }
    }
    std::string line = prefix;
    // Forced to "offscreen" alone, the line reads "QT_QPA_PLATFORM=offscreen cannot be used";
    // forced to "offscreen;xcb" with DISPLAY unset and no messages, it reads
    // "QT_QPA_PLATFORM=offscreen;xcb, but DISPLAY is unset; the other platforms cannot be used".
    if (forced)
        line += asked + (other && parts.empty() ? " cannot be used" : ", but ");
    for (std::size_t at = 0; at < parts.size(); ++at)
        line += (at == 0 ? "" : "; ") + parts[at];
    if (other && !parts.empty())
        line += "; the other platforms cannot be used";
    // The plugin loader's messages are let in only for a platform that has no reason of its own
    // here, or an X11 plugin that did not load.
    if (const std::string words = toolkitWords(said, other || unloaded); !words.empty())
        line += " (" + words + ")";
    return line;
}
