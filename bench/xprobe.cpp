// SPDX-License-Identifier: MIT
// Starts a GUI program under an X server and times it from outside: first paint of its
// window, idle cost, peak memory, and how long it takes to exit after WM_DELETE_WINDOW.
// Until the first paint it also watches the program's child processes (the fetch helper):
// their peak memory, and the most that the program and they held at the same moment.
//
//   xprobe [--timeout S] [--settle S] [--idle S] [--shot FILE.ppm] [--log FILE]
//          [--server-pid PID] [--sample-us US] -- PROGRAM ARGS...
//
// Prints "key value" lines; per-thread idle figures as "thread TID NAME ...".

#include "bench/proc_watch.h"
#include "tests/window/close_request.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Times are in seconds, but SampleUs is in microseconds. An empty Shot means no picture and a
// ServerPid of 0 means no server figures. Command points into argv and ends with the null pointer
// that execvp needs.
struct Options {
    double Timeout = 30;
    double Settle = 0;
    double Idle = 0;
    std::string Shot;
    std::string Log = "/dev/null";
    int ServerPid = 0;
    int SampleUs = 200;
    std::vector<char*> Command;
};

// For wrong usage or a failed set-up, before there is a child to clean up. It exits with 2, while
// a run that fails later exits with 1.
[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "xprobe: %s\n", message.c_str());
    std::exit(2);
}

// Two loops share one index: the first takes options up to "--", the second hands the rest to
// Command untouched, so the program's own options are never mistaken for the probe's.
Options parseOptions(int argc, char** argv)
{
    Options options;
    int i = 1;
    // Moves the index onto the value, and the loop's own step then passes it. With "--idle" at 3
    // and "5" at 4, it returns "5", leaves i at 4, and the loop goes on at 5.
    auto value = [&](const char* name) -> std::string {
        if (i + 1 >= argc)
            die(std::string("missing value for ") + name);
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--timeout")
            options.Timeout = std::stod(value("--timeout"));
        else if (arg == "--settle")
            options.Settle = std::stod(value("--settle"));
        else if (arg == "--idle")
            options.Idle = std::stod(value("--idle"));
        else if (arg == "--shot")
            options.Shot = value("--shot");
        else if (arg == "--log")
            options.Log = value("--log");
        else if (arg == "--server-pid")
            options.ServerPid = std::stoi(value("--server-pid"));
        else if (arg == "--sample-us")
            options.SampleUs = std::stoi(value("--sample-us"));
        else
            die("unknown option " + arg);
    }
    for (; i < argc; ++i)
        options.Command.push_back(argv[i]);
    if (options.Command.empty())
        die("no program given");
    // Added after the check for emptiness, which could never be true with the null pointer already
    // in place.
    options.Command.push_back(nullptr);
    return options;
}

// Without a handler of its own the probe would be ended by Xlib's default one. With it, the failed
// request simply returns failure to its caller.
int onXError(Display*, XErrorEvent*)
{
    return 0;  // the window may vanish between two requests; the next poll notices
}

// First value of a 32-bit CARDINAL property, or nothing if the window lacks it or holds another
// type.
std::optional<long> cardinalProperty(Display* display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    std::optional<long> result;
    // A missing property still returns Success, with a count of 0, hence the further tests. Xlib
    // delivers 32-bit items as an array of long, even where long has 64 bits, so the cast must be
    // to long.
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &left, &data)
            == Success
        && data && count == 1 && format == 32)
        result = *reinterpret_cast<long*>(data);
    if (data)
        XFree(data);
    return result;
}

// Width or height can be negative for a window beyond the screen's edge, so test both before
// asking for an image.
struct Size {
    int Width = 0;
    int Height = 0;
};

// Nothing is returned when the window is gone, or when it or an ancestor is unmapped. Its position
// is relative to the parent, which here is the root, and so equals its place on the screen.
std::optional<Size> viewableSize(Display* display, Window window)
{
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
        return std::nullopt;
    // What lies off the screen cannot be read back.
    const int screenWidth = WidthOfScreen(attributes.screen);
    const int screenHeight = HeightOfScreen(attributes.screen);
    // On a screen 1280 wide, a window 300 wide at x = 1100 gives min(300, 1280 - 1100) = 180.
    return Size{std::min(attributes.width, screenWidth - std::max(attributes.x, 0)),
                std::min(attributes.height, screenHeight - std::max(attributes.y, 0))};
}

// The first line of the now-playing label sits in the top-left corner; before Qt paints,
// the window shows the white root beneath it, so dark pixels there mean text is drawn.
int darkPixels(Display* display, Window window, Size size)
{
    // The corner is enough to find text, and its fixed limit keeps each poll cheap, as the pixels
    // are fetched from the server every time.
    const int width = std::min(size.Width, 240);
    const int height = std::min(size.Height, 48);
    if (width <= 0 || height <= 0)
        return 0;
    // A null image means the window became unreadable after its size was taken. It counts as no
    // dark pixels, so the caller polls again.
    XImage* image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image)
        return 0;
    int dark = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            // Takes the pixel as 0xRRGGBB, eight bits a channel, which holds for the usual 24-bit
            // TrueColor visual.
            const int red = (pixel >> 16) & 0xff, green = (pixel >> 8) & 0xff, blue = pixel & 0xff;
            // Dark means a channel average below 110, a sum below 330: grey 100 adds up to 300 and
            // counts, grey 120 adds up to 360 and does not.
            dark += red + green + blue < 3 * 110;
        }
    XDestroyImage(image);
    return dark;
}

// Measures the window afresh, since it may have changed after the first paint. If it cannot be
// read, no file is made and the run goes on.
void saveShot(Display* display, Window window, const std::string& path)
{
    const auto size = viewableSize(display, window);
    if (!size)
        return;
    XImage* image = XGetImage(display, window, 0, 0, size->Width, size->Height, AllPlanes, ZPixmap);
    if (!image)
        return;
    std::ofstream out(path, std::ios::binary);
    // Binary PPM: a text header with width, height and the highest channel value, then three bytes
    // a pixel, row by row from the top.
    out << "P6\n" << size->Width << " " << size->Height << "\n255\n";
    for (int y = 0; y < size->Height; ++y)
        for (int x = 0; x < size->Width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            const char rgb[] = {char((pixel >> 16) & 0xff), char((pixel >> 8) & 0xff), char(pixel & 0xff)};
            out.write(rgb, 3);
        }
    XDestroyImage(image);
}

pid_t startChild(const Options& options)
{
    const pid_t pid = fork();
    if (pid < 0)
        die("fork failed");
    if (pid == 0) {
        // If the log cannot be opened, the program keeps the probe's own output streams.
        const int log = open(options.Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
            close(log);
        }
        // Returns only on failure. The message then goes to the log, and _exit leaves the stdio
        // buffers copied from the parent unflushed, so nothing is printed twice.
        execvp(options.Command[0], options.Command.data());
        std::perror("exec");
        _exit(127);
    }
    return pid;
}

// Does not block. A true result has also reaped the child: status and usage are final, and the pid
// must not be waited for or signalled again.
bool childExited(pid_t pid, int& status, rusage& usage)
{
    return wait4(pid, &status, WNOHANG, &usage) == pid;
}

// Expects the status of a child that has ended. CPU time is user plus system, over all its
// threads.
void reportExit(int status, const rusage& usage)
{
    if (WIFEXITED(status))
        std::printf("exit_status %d\n", WEXITSTATUS(status));
    else
        std::printf("exit_signal %d\n", WTERMSIG(status));
    std::printf("ru_maxrss_kib %ld\n", usage.ru_maxrss);
    std::printf("ru_cpu_ms %.3f\n",
                (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
                    + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
}

// The child must not have been reaped yet. It is killed and waited for first, so that the figures
// printed are final and no process stays behind.
[[noreturn]] void failRun(pid_t pid, const std::string& why)
{
    kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    std::printf("error %s\n", why.c_str());
    reportExit(status, usage);
    std::fflush(stdout);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        die("cannot open the display");
    XSetErrorHandler(onXError);
    const Window root = DefaultRootWindow(display);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    // Asks for map events of the root's children. This and the XSync must come before the fork, or
    // a quick program could map its window before the server knows of the request.
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    // Taken before the fork, so the times measured from it include fork, exec and loading.
    const auto started = Clock::now();
    const pid_t pid = startChild(options);
    const auto deadline = started + std::chrono::duration<double>(options.Timeout);
    int status = 0;
    rusage usage{};

    // Runs until the first paint, for the floor as for the program, so both bear its cost.
    std::atomic<bool> stopWatch = false;
    ChildFigures children;
    // Started after the fork, so the child is copied from a process without this thread. std::ref
    // is needed because std::thread copies its arguments.
    std::thread watch(watchChildren, pid, options.SampleUs, std::cref(stopWatch), std::ref(children));
    // Needed on every way out from here on: returning with the thread still joinable would end the
    // probe through std::terminate.
    const auto endWatch = [&] {
        stopWatch = true;
        if (watch.joinable())
            watch.join();
    };

    // A window of ours that Qt maps is a child of the root; no window manager reparents it.
    Window window = None;
    std::optional<Clock::time_point> mapped;
    while (window == None) {
        if (childExited(pid, status, usage)) {
            endWatch();
            std::printf("error exited before mapping a window\n");
            reportExit(status, usage);
            return 1;
        }
        if (Clock::now() > deadline) {
            endWatch();
            failRun(pid, "no window before the time-out");
        }
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify || event.xmap.event != root)
                continue;
            const auto owner = cardinalProperty(display, event.xmap.window, pidAtom);
            // A window without the pid property is accepted; only one that names another process
            // is passed over.
            if (!owner || *owner == pid) {
                window = event.xmap.window;
                mapped = Clock::now();
                break;
            }
        }
        if (window == None) {
            // An event ends the wait at once. The limit of 1 ms brings the loop back to its exit
            // and time-out checks when the server is silent.
            pollfd connection{ConnectionNumber(display), POLLIN, 0};
            poll(&connection, 1, 1);
        }
    }

    std::optional<Clock::time_point> painted;
    while (!painted) {
        if (childExited(pid, status, usage)) {
            endWatch();
            std::printf("error exited before painting\n");
            reportExit(status, usage);
            return 1;
        }
        if (Clock::now() > deadline) {
            endWatch();
            failRun(pid, "no paint before the time-out");
        }
        // Twenty pixels, so that a few stray dark ones do not pass for text. The size is asked for
        // each time, as the window may change or vanish between polls.
        if (const auto size = viewableSize(display, window); size && darkPixels(display, window, *size) >= 20)
            painted = Clock::now();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    // Joins the watcher before its figures are read in the next line.
    endWatch();
    reportChildren(children, started);
    // On CLOCK_MONOTONIC, for lining the program's own time stamps up with these figures.
    std::printf("started_monotonic_ms %.3f\n", millisSince(Clock::time_point{}, started));
    std::printf("map_ms %.3f\n", millisSince(started, *mapped));
    std::printf("first_paint_ms %.3f\n", millisSince(started, *painted));
    if (const auto size = viewableSize(display, window))
        std::printf("window_visible %dx%d\n", size->Width, size->Height);

    // Lets start-up work die down so that it is not counted as idle cost. It also delays the
    // picture when no idle time is asked for.
    std::this_thread::sleep_for(std::chrono::duration<double>(options.Settle));
    if (options.Idle > 0) {
        const ProcSample before = sampleProcess(pid);
        const ProcSample serverBefore = options.ServerPid ? sampleProcess(options.ServerPid) : ProcSample{};
        const auto from = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(options.Idle));
        const ProcSample after = sampleProcess(pid);
        const ProcSample serverAfter = options.ServerPid ? sampleProcess(options.ServerPid) : ProcSample{};
        // Measured, not copied from the option: the sleep can overrun, and taking the samples
        // needs time too.
        const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
        reportIdle("", before, after, seconds, true);
        if (options.ServerPid)
            reportIdle("server_", serverBefore, serverAfter, seconds, false);
    }
    if (!options.Shot.empty())
        saveShot(display, window, options.Shot);

    // Has to be read while the program still runs, because a process that has exited shows no Vm
    // lines and the figures would be -1.
    const std::string status0 = readFile("/proc/" + std::to_string(pid) + "/status");
    std::printf("vm_hwm_kib %lld\n", statusField(status0, "VmHWM"));
    std::printf("vm_rss_kib %lld\n", statusField(status0, "VmRSS"));
    std::printf("threads %lld\n", statusField(status0, "Threads"));

    // A pidfd turns readable the moment the child is gone, without polling.
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0)
        failRun(pid, "pidfd_open failed");
    // Taken before the request, so close_ms covers sending it as well as the program's shutdown.
    const auto closing = Clock::now();
    askToClose(display, window);
    pollfd exitWatch{pidFd, POLLIN, 0};
    // Zero means that 10,000 ms went by, a negative result that poll failed; in both cases failRun
    // kills the program.
    if (poll(&exitWatch, 1, 10000) <= 0)
        failRun(pid, "still running 10 s after WM_DELETE_WINDOW");
    const auto exited = Clock::now();
    // The exit time is already taken, so reaping does not add to it. This call supplies the status
    // and usage for the report.
    wait4(pid, &status, 0, &usage);
    std::printf("close_ms %.3f\n", millisSince(closing, exited));
    reportExit(status, usage);
    XCloseDisplay(display);
    return 0;
}
