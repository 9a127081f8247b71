// SPDX-License-Identifier: MIT
// The desktop entry, metainfo and icons as validators and desktops read them, and the installed
// program started the way a desktop starts it: from its entry.

#include "tests/desktop/desktop.h"

#include <gtest/gtest.h>

#include <QImage>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

namespace {

using namespace desk;

// Checks the desktop data first in the source and build trees, with validators and a pixel
// comparison, then in fresh installs, one of which is started. The helpers redo the lookups of a
// desktop: readKeyFile parses entries and theme indexes, findInBases takes the first base
// directory that holds a name, and lookupIcon joins both with the size rules of the theme. The
// last test follows that chain from data directories to entry, program and icons before it runs
// the program under Xvfb and quits it by keyboard.
const fs::path source = DESK_SOURCE_DIR;

// Empty parts are dropped, so "a,,b," gives a and b, and an empty text gives no parts. Quotes have
// no special meaning.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);)
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

// The groups of a freedesktop key file (desktop entry, icon theme index): group -> key -> value.
using KeyFile = std::map<std::string, std::map<std::string, std::string>>;

// Keys ahead of the first header land in a group with an empty name, and a repeated key keeps its
// last value. Callers use at(), so a missing group or key throws and fails the test.
KeyFile readKeyFile(const fs::path& file)
{
    KeyFile groups;
    std::string group;
    for (const auto& line : splitLines(readFile(file))) {
        if (line.empty() || line[0] == '#')
            continue;
        // The line is known to be non-empty here, which front() and back() require. A localised
        // key such as Name[de]=x does not begin with a bracket and goes on to the next branch.
        if (line.front() == '[' && line.back() == ']') {
            group = line.substr(1, line.size() - 2);
        } else if (const auto equals = line.find('='); equals != std::string::npos) {
            // Only the first equals sign separates, so A=b=c gives key A and value b=c. Spaces
            // around the sign are kept as part of the key or value.
            groups[group][line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return groups;
}

// The first file of that relative name in the base directories, as the XDG lookups take it.
std::optional<fs::path> findInBases(const std::vector<std::string>& bases, const fs::path& relative)
{
    // The order of the bases is their precedence: a file in an earlier one hides its namesake in a
    // later one.
    for (const auto& base : bases)
        if (fs::exists(fs::path(base) / relative))
            return fs::path(base) / relative;
    return std::nullopt;
}

// Decides by the directory's Type, which counts as Threshold when absent. Fixed wants the exact
// size, Scalable a range whose missing ends fall back to Size, and Threshold a distance from Size.
// With Size 48 and no Threshold key, 46 to 50 match.
bool directoryMatchesSize(const std::map<std::string, std::string>& dir, int size)
{
    const auto value = [&](const char* key, int fallback) {
        const auto found = dir.find(key);
        return found == dir.end() ? fallback : std::stoi(found->second);
    };
    const int nominal = value("Size", 0);
    const std::string type = dir.contains("Type") ? dir.at("Type") : "Threshold";
    if (type == "Fixed")
        return size == nominal;
    if (type == "Scalable")
        return value("MinSize", nominal) <= size && size <= value("MaxSize", nominal);
    const int threshold = value("Threshold", 2);
    return nominal - threshold <= size && size <= nominal + threshold;
}

// The hicolor theme's lookup, as desktops find an icon, for directories that match the size.
std::optional<fs::path> lookupIcon(const std::string& name, int size, const std::vector<std::string>& dataDirs)
{
    std::vector<std::string> bases;
    for (const auto& dir : dataDirs)
        bases.push_back((fs::path(dir) / "icons").string());
    // The index and the icons are looked up separately, so an index under one base can describe
    // icons that lie under another.
    const auto index = findInBases(bases, "hicolor/index.theme");
    if (!index)
        return std::nullopt;
    const KeyFile theme = readKeyFile(*index);
    // The order in Directories decides among several matches. There is no fallback to the nearest
    // size: if no listed directory accepts the size, the result is empty even when the icon exists
    // in others.
    for (const auto& subdir : split(theme.at("Icon Theme").at("Directories"), ',')) {
        if (!theme.contains(subdir) || !directoryMatchesSize(theme.at(subdir), size))
            continue;
        // Within one directory the extension outranks the base: a PNG in a later base is taken
        // before an SVG in an earlier one.
        for (const char* extension : {".png", ".svg", ".xpm"})
            if (auto file = findInBases(bases, fs::path("hicolor") / subdir / (name + extension)))
                return file;
    }
    return std::nullopt;
}

// Works on the relative path, not on a text prefix: /p/share/x seen from /p is share/x and counts
// as under it, /usr/x is ../usr/x and does not, and neither does /p2/x, although its text begins
// with /p.
bool isUnder(const fs::path& file, const fs::path& dir)
{
    const auto relative = fs::relative(file, dir);
    return !relative.empty() && *relative.begin() != "..";
}

TEST(DesktopFiles, ValidatorsAcceptTheEntryAndTheMetainfo)
{
    const auto entry =
        runProcess({.argv = {"desktop-file-validate", (source / "data/rp-nowplaying.desktop").string()}}, 30s);
    EXPECT_EQ(entry.status, 0);
    // The validator can exit with 0 and still print warnings or hints, so the output has to be
    // empty as well.
    EXPECT_EQ(entry.stdoutText + entry.stderrText, "") << "desktop-file-validate has remarks";

    // The metainfo as the build writes it, with the configured home page.
    const fs::path metainfo = DESK_METAINFO;
    // --no-net keeps the result independent of the network, and --pedantic adds the least severe
    // remarks, which the loop below then sees.
    const auto appstream =
        runProcess({.argv = {"appstreamcli", "validate", "--no-net", "--pedantic", metainfo.string()}}, 60s);
    EXPECT_EQ(appstream.status, 0) << appstream.stdoutText << appstream.stderrText;
    // The remarks allowed: the ID's domain is the project's own, not a TLD the validator knows;
    // and AppStream before 1.0 (Debian 12) knows no <developer>, which 1.0 has in place of
    // <developer_name>.
    std::vector<std::string> allowed = {"cid-maybe-not-rdns"};
    if (runOk({"appstreamcli", "--version"}).stdoutText.find("AppStream version: 0.") != std::string::npos)
        allowed.push_back("unknown-tag developer");
    for (const auto& line : splitLines(appstream.stdoutText)) {
        // Only lines that open with a severity letter are remarks; headings and summaries pass by.
        // One remark is excused if it contains an allowed tag anywhere in its line.
        if (std::regex_search(line, std::regex("^[EWIP]: "))) {
            EXPECT_TRUE(std::ranges::any_of(allowed, [&](const auto& tag) { return line.find(tag) != line.npos; }))
                << line;
        }
    }

    // Software centres show this release as the installed version, and link the home page.
    std::smatch release;
    // The match results point into this string, so it must outlive them. The search stops at the
    // first release element, so the current version has to stand first in the metainfo.
    const std::string text = readFile(metainfo);
    ASSERT_TRUE(std::regex_search(text, release, std::regex(R"re(<release version="([^"]+)")re")));
    EXPECT_EQ(release[1], DESK_VERSION);
    EXPECT_NE(text.find(std::string("<url type=\"homepage\">") + DESK_HOMEPAGE + "</url>"), std::string::npos) << text;
}

TEST(DesktopFiles, PngIconsAreTheSvgRenderedAtTheirSize)
{
    const TempDir work("icons");
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const QImage committed(
            QString::fromStdString((source / ("data/icons/rp-nowplaying-" + std::to_string(size) + ".png")).string()));
        // A missing or unreadable file gives a null image, and ASSERT stops before its pixels are
        // used.
        ASSERT_FALSE(committed.isNull());
        EXPECT_EQ(committed.width(), size);
        EXPECT_EQ(committed.height(), size);

        const fs::path fresh = work.path() / (std::to_string(size) + ".png");
        runOk({"rsvg-convert", "--width", std::to_string(size), "--height", std::to_string(size),
               (source / "data/icons/rp-nowplaying.svg").string(), "--output", fresh.string()});
        // Both images get the same pixel format, so the comparison sees differences in colour and
        // alpha and not in how each file was stored.
        const QImage a = committed.convertToFormat(QImage::Format_ARGB32);
        const QImage b = QImage(QString::fromStdString(fresh.string())).convertToFormat(QImage::Format_ARGB32);
        // Has to hold before the loops, which read b at coordinates taken from a.
        ASSERT_EQ(a.size(), b.size());
        // A pixel counts once if its largest channel difference exceeds 8. The limit is one
        // percent of the pixels in integer division: 2 of 256 at size 16, and 655 of 65536 at size
        // 256.
        int differing = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                const QRgb p = a.pixel(x, y);
                const QRgb q = b.pixel(x, y);
                if (std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                              std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))})
                    > 8)
                    ++differing;
            }
        // Another librsvg may smooth edges a little differently; a changed drawing differs widely.
        EXPECT_LE(differing, size * size / 100) << "run data/icons/render-png.sh and commit the PNGs";
    }
}

TEST(DesktopInstall, PutsEveryFileWhereTheDesktopLooksForIt)
{
    const TempDir prefix("prefix");
    const Installed installed(prefix.path());
    for (const auto& file : installedFiles()) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(fs::is_regular_file(prefix.path() / file));
    }
    // The execute bit for others must be set, since a program installed by one user is started by
    // another.
    EXPECT_NE(fs::status(installed.program()).permissions() & fs::perms::others_exec, fs::perms::none);
    // Both arguments are the same because this install is read where it was put, unlike an
    // unpacked package.
    expectManPageOfPrefix(prefix.path(), prefix.path());
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const std::string dir = std::to_string(size) + "x" + std::to_string(size);
        const QImage icon(
            QString::fromStdString((prefix.path() / "share/icons/hicolor" / dir / "apps/rp-nowplaying.png").string()));
        // The file's own dimensions must agree with its directory name, which catches an icon
        // installed under the wrong size.
        EXPECT_EQ(icon.size(), QSize(size, size)) << dir;
    }

    const auto entry = runProcess(
        {.argv = {"desktop-file-validate", (prefix.path() / "share/applications/rp-nowplaying.desktop").string()}},
        30s);
    EXPECT_EQ(entry.status, 0);
    EXPECT_EQ(entry.stdoutText + entry.stderrText, "");
    // The metainfo, its launchable entry and the icon, checked together as the tree holds them.
    const auto tree = runProcess({.argv = {"appstreamcli", "validate-tree", "--no-net", prefix.path().string()}}, 60s);
    EXPECT_EQ(tree.status, 0) << tree.stdoutText << tree.stderrText;
    // Errors and warnings fail the test even at exit status 0; milder remarks are let through
    // here, unlike in the stricter check of the metainfo alone.
    EXPECT_EQ(tree.stdoutText.find("E:"), std::string::npos) << tree.stdoutText;
    EXPECT_EQ(tree.stdoutText.find("W:"), std::string::npos) << tree.stdoutText;
}

// The order of the locals matters at the end too: they are destroyed in reverse, so the program
// goes before its station, bus and X server, and the temporary directories go last.
TEST(DesktopInstall, StartsFromItsEntryAndShowsTheWindow)
{
    const fs::path run = runDir();
    const TempDir home("home");
    const TempDir prefix("prefix");
    const Installed installed(prefix.path());

    // A desktop with only this prefix and the system's icon theme index in its data dirs.
    const std::vector<std::string> dataDirs = {(prefix.path() / "share").string(), "/usr/share"};
    const auto entryFile = findInBases(dataDirs, "applications/rp-nowplaying.desktop");
    ASSERT_TRUE(entryFile);
    // /usr/share is searched too, so this makes sure that the entry is the fresh install's and not
    // one already on the machine.
    ASSERT_TRUE(isUnder(*entryFile, prefix.path()));
    const auto entry = readKeyFile(*entryFile).at("Desktop Entry");

    const std::vector<std::string> path = {(prefix.path() / "bin").string(), "/usr/bin", "/bin"};
    const auto exec = split(entry.at("Exec"), ' ');
    ASSERT_FALSE(exec.empty());
    // Exec is resolved as a shell would through PATH. An absolute Exec works as well, because
    // joining an absolute path to a base yields that path unchanged.
    const auto program = findInBases(path, exec.front());
    ASSERT_TRUE(program) << entry.at("Exec");
    // Compares the files themselves, so a different spelling or a link to the same file still
    // passes.
    EXPECT_TRUE(fs::equivalent(*program, installed.program()));

    // 100 has no PNG of its own in the install, so it must be served by a directory whose range
    // covers it.
    for (int size : {16, 24, 32, 48, 64, 100, 128, 256}) {
        const auto icon = lookupIcon(entry.at("Icon"), size, dataDirs);
        ASSERT_TRUE(icon) << "no icon " << entry.at("Icon") << " at " << size;
        EXPECT_TRUE(isUnder(*icon, prefix.path())) << *icon;
    }

    const fs::path runtimeDir = makeRuntimeDir(home.path());
    const Xvfb x(run);
    const Environment display = {{"DISPLAY", x.display()}};
    // No accessibility bus is needed here, as this test presses the button through X.
    const SessionBus bus(run, {{"DISPLAY", x.display()}, {"XDG_RUNTIME_DIR", runtimeDir.string()}}, false);
    const StationBehindProxy station(run, {.answer = AnswerJson});
    Environment environment = station.environment();
    environment.insert(environment.end(),
                       {{"DISPLAY", x.display()},
                        {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                        {"XDG_RUNTIME_DIR", runtimeDir.string()},
                        {"XDG_DATA_DIRS", dataDirs[0] + ":" + dataDirs[1]},
                        {"HOME", home.path().string()}});
    BackgroundProcess app = startProgram(*program, environment, run / "program.stderr");

    const std::string window = findWindow(x.display());
    ASSERT_FALSE(window.empty()) << "no window titled " << WindowTitle << "; see " << run;
    const auto geometry = runOk({"xwininfo", "-id", window}, display).stdoutText;
    EXPECT_NE(geometry.find("Width: 300\n"), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Height: 400\n"), std::string::npos) << geometry;
    // X11 desktops tie the window to its entry through the window class.
    const auto wmClass = runOk({"xprop", "-id", window, "WM_CLASS"}, display).stdoutText;
    // The quotes make the class match as a whole, not as part of a longer one.
    EXPECT_NE(wmClass.find("\"" + entry.at("StartupWMClass") + "\""), std::string::npos) << wmClass;
    // The picture is taken before the key press, while the window still exists.
    runOk({"import", "-window", window, (run / "window.png").string()}, display);

    // Space on the focused quit button, as a keyboard user ends it.
    runOk({"xdotool", "windowfocus", "--sync", window}, display);
    // The focus must have arrived first, because the key goes to whichever window holds it.
    runOk({"xdotool", "key", "space"}, display);
    EXPECT_EQ(waitForExit(app, 15s), 0);
    EXPECT_EQ(app.unread, "Starting on GUI\nGUI app exited\n");

    // Position 0 means that the log opens with this CONNECT, so the request went through the
    // proxy. The station's log must equal a single line, so a second fetch would fail the test.
    // Both are read after the program has exited.
    EXPECT_EQ(readFile(station.proxy().requestLog()).find("CONNECT api.radioparadise.com:443"), 0u);
    EXPECT_EQ(readFile(station.station().requestLog()), "GET /api/now_playing HTTP/1.1\n");
}

}  // namespace
