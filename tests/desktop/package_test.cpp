// SPDX-License-Identifier: MIT
// The Debian package that dpkg-buildpackage makes from the source tree, as a packager builds it.

#include "tests/desktop/desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <regex>
#include <set>
#include <sstream>

namespace {

using namespace desk;

// ldconfig's name for this architecture's libraries, and the instructions that the compiler's
// control-flow protection puts where a function may be entered or returns.
#if defined(__x86_64__)
constexpr std::string_view libraryArchitecture = "x86-64";
constexpr std::string_view landingInstructions[] = {"endbr64"};
#elif defined(__aarch64__)
constexpr std::string_view libraryArchitecture = "AArch64";
constexpr std::string_view landingInstructions[] = {"bti", "paciasp"};
#elif defined(__i386__)
constexpr std::string_view libraryArchitecture = "(libc6)";
constexpr std::string_view landingInstructions[] = {"endbr32"};
#elif defined(__arm__)
// 32-bit Arm has no landing instructions.
constexpr std::string_view libraryArchitecture = "(libc6,hard-float)";
constexpr std::array<std::string_view, 0> landingInstructions{};
#else
// Not yet run here: any library of the name, as a root of one architecture holds.
constexpr std::string_view libraryArchitecture = "";
constexpr std::array<std::string_view, 0> landingInstructions{};
#endif

// The package names in a Depends field, without versions or alternatives' punctuation.
std::set<std::string> packageNames(const std::string& field)
{
    std::set<std::string> names;
    const std::regex name(R"((^|[,|]\s*)([a-z0-9][a-z0-9+.-]+))");
    for (auto it = std::sregex_iterator(field.begin(), field.end(), name); it != std::sregex_iterator(); ++it)
        names.insert((*it)[2]);
    return names;
}

// The Debian package that ships the library the dynamic linker finds for a soname.
std::string packageOfLibrary(const std::string& soname)
{
    std::string path;
    for (const auto& line : splitLines(runOk({"/sbin/ldconfig", "-p"}).stdoutText))
        if (line.find("\t" + soname + " (") == 0 && line.find(libraryArchitecture) != std::string::npos)
            path = line.substr(line.rfind(' ') + 1);
    if (path.empty())
        return "";
    // /lib and /usr/lib are one directory here, but dpkg knows each file by one of the two.
    const std::string tail = fs::path(path).parent_path().filename() / soname;
    for (const auto& line : splitLines(runProcess({.argv = {"dpkg-query", "-S", tail}}, 30s).stdoutText)) {
        const auto colon = line.find(": ");
        if (colon != std::string::npos && line.ends_with("/" + tail))
            return line.substr(0, line.find(':'));
    }
    return "";
}

// Bounds against a hang only: a build, dpkg-shlibdeps and lintian take minutes on a small
// board, or on an emulated one.
constexpr auto packagingBound = 1800s;

// A copy of the source tree as a release tarball has it: no git, and no build tree of
// anyone's, whether the presets' build/ or a package build's obj-*/.
void copySource(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = fs::relative(it->path(), from);
        const std::string name = it->path().filename().string();
        if (it->is_directory()
            && (name == ".git" || name == "build" || name.starts_with("obj-")
                || fs::exists(it->path() / "CMakeCache.txt"))) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory())
            fs::create_directories(to / relative);
        else if (it->is_regular_file() || it->is_symlink())
            fs::copy(it->path(), to / relative, fs::copy_options::copy_symlinks);
    }
}

TEST(DesktopPackage, BuildsADebThatLintianAcceptsWithDependsFromTheBinary)
{
    const fs::path run = runDir();
    const TempDir out("dpkg-buildpackage");
    // dpkg-buildpackage writes its packages beside the tree it builds.
    const fs::path tree = out.path() / "rp-nowplaying";
    copySource(DESK_SOURCE_DIR, tree);
    const auto built = runProcess({.argv = {"env", "-C", tree.string(), "dpkg-buildpackage", "-b", "-uc", "-us"},
                                   .setEnv = {{"DEB_BUILD_OPTIONS", "nocheck parallel=4"}}},
                                  packagingBound);
    writeFile(run / "dpkg-buildpackage.log", built.stdoutText + built.stderrText);
    ASSERT_EQ(built.status, 0) << "see " << (run / "dpkg-buildpackage.log").string() << "\n"
                               << built.stderrText.substr(built.stderrText.size()
                                                          - std::min<std::size_t>(4000, built.stderrText.size()));
    // The program's package, not its debug symbols' (rp-nowplaying-dbgsym).
    std::vector<fs::path> debs;
    for (const auto& file : fs::directory_iterator(out.path()))
        if (file.path().extension() == ".deb" && file.path().filename().string().starts_with("rp-nowplaying_"))
            debs.push_back(file.path());
    ASSERT_EQ(debs.size(), 1u);
    const std::string deb = debs.front().string();
    fs::copy_file(deb, run / debs.front().filename());

    // Errors and warnings both fail; the pedantic and informational tags are shown, not judged.
    // One warning stays until the first upload: its changelog entry is to close the bug that
    // announces the package (an ITP), which is filed with the upload.
    const auto lintian = runProcess({.argv = {"lintian", "--pedantic", "--display-info", deb}}, packagingBound);
    writeFile(run / "lintian.txt", lintian.stdoutText);
    EXPECT_EQ(lintian.status, 0) << lintian.stdoutText << lintian.stderrText;
    for (const auto& output : {lintian.stdoutText, lintian.stderrText})
        for (const auto& line : splitLines(output))
            EXPECT_FALSE((line.starts_with("E: ") || line.starts_with("W: "))
                         && line.find(" initial-upload-closes-no-bugs ") == std::string::npos)
                << line;

    // Every file of an install, under the package's /usr.
    const std::string contents = runOk({"dpkg-deb", "--contents", deb}).stdoutText;
    for (const auto& file : installedFiles())
        EXPECT_NE(contents.find(" ./usr/" + file + "\n"), std::string::npos) << file;

    // dpkg-shlibdeps read both executables and the window's library: each library any of them
    // links comes from a package that the package depends on.
    const TempDir unpacked("unpacked");
    runOk({"dpkg-deb", "--extract", deb, unpacked.path().string()});
    // The package, its manual page and its AppStream file (checked in files_test) carry one
    // version, the package's with a Debian revision after it.
    EXPECT_TRUE(runOk({"dpkg-deb", "--field", deb, "Version"}).stdoutText.starts_with(std::string(DESK_VERSION) + "-"));
    expectManPageOfPrefix(unpacked.path() / "usr", "/usr");
    const std::string depends = runOk({"dpkg-deb", "--field", deb, "Depends"}).stdoutText;
    const auto dependedOn = packageNames(depends);
    std::set<std::string> libraries;
    for (const char* binary : {"usr/bin/rp-nowplaying", "usr/libexec/rp-nowplaying/rp-nowplaying-fetch",
                               "usr/libexec/rp-nowplaying/rp-nowplaying-window.so"}) {
        for (const auto& line : splitLines(runOk({"objdump", "-p", (unpacked.path() / binary).string()}).stdoutText)) {
            std::smatch needed;
            if (!std::regex_search(line, needed, std::regex(R"(^\s+NEEDED\s+(\S+))")))
                continue;
            libraries.insert(needed[1]);
            const std::string package = packageOfLibrary(needed[1]);
            ASSERT_FALSE(package.empty()) << "no package has " << needed[1];
            EXPECT_TRUE(dependedOn.contains(package))
                << binary << " links " << needed[1] << " from " << package << ", which Depends lacks: " << depends;
        }
    }
    EXPECT_TRUE(libraries.contains("libQt6Widgets.so.6")) << "the window's library links Qt";
    EXPECT_TRUE(libraries.contains("libcurl.so.4")) << "the fetch helper links libcurl";
    EXPECT_TRUE(libraries.contains("libseccomp.so.2")) << "the fetch helper's sandbox links libseccomp";

    // The program as users start it loads neither Qt nor libcurl, not even through another
    // library: it starts the fetch before the toolkit loads.
    const std::string programLinks = runOk({"ldd", (unpacked.path() / "usr/bin/rp-nowplaying").string()}).stdoutText;
    for (const char* library : {"libQt", "libcurl"})
        EXPECT_EQ(programLinks.find(library), std::string::npos) << library << "\n" << programLinks;

    // Both built hardened, as Debian builds its packages. Two of hardening-check's checks cannot
    // hold on Debian 12: its control flow check reads x86's IBT and SHSTK note, which the linker
    // sets only when every object carries it, and glibc's start files do not (and which arm64
    // never has); and its Fortify check wants a fortified call in the binary, where here every
    // fortifiable call's size is either known when compiling, so checked then, or not known at
    // all. The code itself is compiled with the architecture's control-flow protection: its
    // functions begin with endbr64 on x86_64, with bti or paciasp on arm64.
    // Debian 13's hardening-check also asks for branch protection, which is arm64's and which
    // it cannot find on amd64; Debian 12's knows no such check, nor its option.
    std::vector<std::string> hardeningCheck = {"hardening-check", "--nocfprotection", "--nofortify"};
#if !defined(__aarch64__)
    const FinishedProcess help = runProcess({.argv = {"hardening-check", "--help"}}, 60s);
    if ((help.stdoutText + help.stderrText).find("--nobranchprotection") != std::string::npos)
        hardeningCheck.push_back("--nobranchprotection");
#endif
    for (const char* binary : {"usr/bin/rp-nowplaying", "usr/libexec/rp-nowplaying/rp-nowplaying-fetch",
                               "usr/libexec/rp-nowplaying/rp-nowplaying-window.so"}) {
        const fs::path file = unpacked.path() / binary;
        std::vector<std::string> argv = hardeningCheck;
        argv.push_back(file.string());
        const auto check = runProcess({.argv = argv}, 60s);
        EXPECT_EQ(check.status, 0) << check.stdoutText << check.stderrText;
        const std::string code = runOk({"objdump", "-d", "--no-show-raw-insn", file.string()}).stdoutText;
        std::size_t landings = 0;
        for (const std::string_view instruction : landingInstructions) {
            const std::string column = std::string("\t").append(instruction);
            for (auto at = code.find(column); at != std::string::npos; at = code.find(column, at + 1))
                ++landings;
        }
        if (!std::empty(landingInstructions)) {
            EXPECT_GT(landings, 20u) << binary << " is not compiled with " << DESK_BRANCH_PROTECTION;
        }
    }

    // The fetch trusts the system's roots in /etc/ssl/certs, which only ca-certificates brings;
    // a failed start opens libdbus and libxcb by name, which dpkg-shlibdeps cannot see.
    EXPECT_TRUE(dependedOn.contains("ca-certificates")) << depends;
    for (const char* opened : {"libdbus-1-3", "libxcb1"})
        EXPECT_TRUE(dependedOn.contains(opened)) << opened << " missing from " << depends;

    // Plugins that Qt loads at run time, which no library dependency brings: native Wayland, and
    // GNOME's theme and dark preference through GTK.
    const std::string recommends = runOk({"dpkg-deb", "--field", deb, "Recommends"}).stdoutText;
    for (const char* plugin : {"qt6-wayland", "qt6-gtk-platformtheme"})
        EXPECT_TRUE(packageNames(recommends).contains(plugin)) << recommends;

    // Package managers show the same home page as software centres.
    EXPECT_EQ(runOk({"dpkg-deb", "--field", deb, "Homepage"}).stdoutText, std::string(DESK_HOMEPAGE) + "\n");
}

}  // namespace
