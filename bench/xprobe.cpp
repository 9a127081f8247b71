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

using Clock = std::chrono::steady_clock;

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

struct TaskSample {
    std::string Name;
    long long CpuNs = 0;
    long long Switches = 0;  // voluntary + involuntary
    long long Voluntary = 0;
};

using ProcSample = std::map<int, TaskSample>;

double millisSince(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "xprobe: %s\n", message.c_str());
    std::exit(2);
}

Options parseOptions(int argc, char** argv)
{
    Options options;
    int i = 1;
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
    options.Command.push_back(nullptr);
    return options;
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

long long statusField(const std::string& status, const std::string& key)
{
    const auto at = status.find(key + ":");
    if (at == std::string::npos)
        return -1;
    return std::atoll(status.c_str() + at + key.size() + 1);
}

ProcSample sampleProcess(int pid)
{
    ProcSample sample;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        TaskSample task;
        std::string comm = readFile(entry.path() / "comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        std::replace(comm.begin(), comm.end(), ' ', '_');
        task.Name = comm;
        std::istringstream(readFile(entry.path() / "schedstat")) >> task.CpuNs;
        const std::string status = readFile(entry.path() / "status");
        task.Voluntary = statusField(status, "voluntary_ctxt_switches");
        task.Switches = task.Voluntary + statusField(status, "nonvoluntary_ctxt_switches");
        sample.emplace(std::stoi(entry.path().filename()), task);
    }
    return sample;
}

// Threads born during the interval count from zero; those that died are reported.
void reportIdle(const char* prefix, const ProcSample& before, const ProcSample& after, double seconds, bool perThread)
{
    long long cpu = 0, switches = 0;
    int born = 0, died = 0;
    for (const auto& [tid, task] : after) {
        const auto old = before.find(tid);
        const TaskSample start = old == before.end() ? TaskSample{} : old->second;
        born += old == before.end();
        cpu += task.CpuNs - start.CpuNs;
        switches += task.Switches - start.Switches;
        if (perThread)
            std::printf("thread %d %s cpu_ms %.3f switches %lld voluntary %lld\n", tid, task.Name.c_str(),
                        (task.CpuNs - start.CpuNs) / 1e6, task.Switches - start.Switches,
                        task.Voluntary - start.Voluntary);
    }
    for (const auto& entry : before)
        died += !after.contains(entry.first);
    std::printf("%sidle_seconds %.3f\n", prefix, seconds);
    std::printf("%sidle_cpu_ms %.3f\n", prefix, cpu / 1e6);
    std::printf("%sidle_cpu_percent %.5f\n", prefix, cpu / 1e9 / seconds * 100);
    std::printf("%sidle_switches %lld\n", prefix, switches);
    std::printf("%sidle_wakeups_per_s %.3f\n", prefix, switches / seconds);
    std::printf("%sidle_threads %zu\n", prefix, after.size());
    std::printf("%sidle_threads_born %d\n", prefix, born);
    std::printf("%sidle_threads_died %d\n", prefix, died);
}

// Without iostreams: the child watch reads three files every fraction of a millisecond.
std::string readSmall(const std::string& path)
{
    std::string text;
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return text;
    char buffer[4096];
    for (ssize_t count; (count = read(descriptor, buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(count));
    close(descriptor);
    return text;
}

std::string statusName(const std::string& status)
{
    const auto at = status.find("Name:\t");
    if (at == std::string::npos)
        return {};
    const auto end = status.find('\n', at);
    return status.substr(at + 6, end - at - 6);
}

// What the child watch saw of the program's children that had exec'd a program of their own.
struct ChildFigures {
    int Pid = 0;
    std::string Name;
    long long PeakKib = 0;  // the child's VmHWM, as last read before it ended
    long long BothKib = 0;  // the most of the program's VmRSS plus the children's in one sample
    long long ProgramAtBothKib = 0;
    long long ProgramAtEndKib = 0;  // the program's VmRSS in the last sample with a child alive
    std::optional<Clock::time_point> Seen, Gone;
    long Samples = 0;
    double LongestGapUs = 0;
};

// A child still bearing the program's name has not exec'd yet and shares the program's pages;
// one without VmRSS has exited (a zombie keeps its status file, not its memory).
void watchChildren(int pid, int intervalUs, const std::atomic<bool>& stop, ChildFigures& figures)
{
    const std::string self = "/proc/" + std::to_string(pid);
    std::optional<Clock::time_point> previous;
    while (!stop.load(std::memory_order_relaxed)) {
        const auto now = Clock::now();
        if (previous)
            figures.LongestGapUs =
                std::max(figures.LongestGapUs, std::chrono::duration<double, std::micro>(now - *previous).count());
        previous = now;
        ++figures.Samples;
        const std::string children = readSmall(self + "/task/" + std::to_string(pid) + "/children");
        const std::string programStatus = readSmall(self + "/status");
        const std::string programName = statusName(programStatus);
        const long long programRss = statusField(programStatus, "VmRSS");
        long long childrenRss = 0;
        bool alive = false;
        std::istringstream list(children);
        for (int child; list >> child;) {
            const std::string status = readSmall("/proc/" + std::to_string(child) + "/status");
            const std::string name = statusName(status);
            const long long rss = statusField(status, "VmRSS");
            if (name.empty() || name == programName || rss < 0)
                continue;
            alive = true;
            figures.Pid = child;
            figures.Name = name;
            figures.PeakKib = std::max(figures.PeakKib, statusField(status, "VmHWM"));
            childrenRss += rss;
        }
        if (alive && programRss >= 0) {
            if (!figures.Seen)
                figures.Seen = now;
            figures.ProgramAtEndKib = programRss;
            if (programRss + childrenRss > figures.BothKib) {
                figures.BothKib = programRss + childrenRss;
                figures.ProgramAtBothKib = programRss;
            }
        } else if (figures.Seen && !figures.Gone) {
            figures.Gone = now;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(intervalUs));
    }
}

void reportChildren(const ChildFigures& figures, Clock::time_point started)
{
    std::printf("watch_samples %ld\n", figures.Samples);
    std::printf("watch_longest_gap_us %.1f\n", figures.LongestGapUs);
    if (!figures.Seen)
        return;
    std::printf("helper_pid %d\n", figures.Pid);
    std::printf("helper_name %s\n", figures.Name.c_str());
    std::printf("helper_peak_kib %lld\n", figures.PeakKib);
    std::printf("both_peak_kib %lld\n", figures.BothKib);
    std::printf("program_at_both_peak_kib %lld\n", figures.ProgramAtBothKib);
    std::printf("program_at_helper_end_kib %lld\n", figures.ProgramAtEndKib);
    std::printf("helper_seen_ms %.3f\n", millisSince(started, *figures.Seen));
    if (figures.Gone)
        std::printf("helper_gone_ms %.3f\n", millisSince(started, *figures.Gone));
}

int onXError(Display*, XErrorEvent*)
{
    return 0;  // the window may vanish between two requests; the next poll notices
}

std::optional<long> cardinalProperty(Display* display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    std::optional<long> result;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &left, &data)
            == Success
        && data && count == 1 && format == 32)
        result = *reinterpret_cast<long*>(data);
    if (data)
        XFree(data);
    return result;
}

struct Size {
    int Width = 0;
    int Height = 0;
};

std::optional<Size> viewableSize(Display* display, Window window)
{
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
        return std::nullopt;
    // What lies off the screen cannot be read back.
    const int screenWidth = WidthOfScreen(attributes.screen);
    const int screenHeight = HeightOfScreen(attributes.screen);
    return Size{std::min(attributes.width, screenWidth - std::max(attributes.x, 0)),
                std::min(attributes.height, screenHeight - std::max(attributes.y, 0))};
}

// The first line of the now-playing label sits in the top-left corner; before Qt paints,
// the window shows the white root beneath it, so dark pixels there mean text is drawn.
int darkPixels(Display* display, Window window, Size size)
{
    const int width = std::min(size.Width, 240);
    const int height = std::min(size.Height, 48);
    if (width <= 0 || height <= 0)
        return 0;
    XImage* image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image)
        return 0;
    int dark = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            const int red = (pixel >> 16) & 0xff, green = (pixel >> 8) & 0xff, blue = pixel & 0xff;
            dark += red + green + blue < 3 * 110;
        }
    XDestroyImage(image);
    return dark;
}

void saveShot(Display* display, Window window, const std::string& path)
{
    const auto size = viewableSize(display, window);
    if (!size)
        return;
    XImage* image = XGetImage(display, window, 0, 0, size->Width, size->Height, AllPlanes, ZPixmap);
    if (!image)
        return;
    std::ofstream out(path, std::ios::binary);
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
        const int log = open(options.Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
            close(log);
        }
        execvp(options.Command[0], options.Command.data());
        std::perror("exec");
        _exit(127);
    }
    return pid;
}

bool childExited(pid_t pid, int& status, rusage& usage)
{
    return wait4(pid, &status, WNOHANG, &usage) == pid;
}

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
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    const auto started = Clock::now();
    const pid_t pid = startChild(options);
    const auto deadline = started + std::chrono::duration<double>(options.Timeout);
    int status = 0;
    rusage usage{};

    // Runs until the first paint, for the floor as for the program, so both bear its cost.
    std::atomic<bool> stopWatch = false;
    ChildFigures children;
    std::thread watch(watchChildren, pid, options.SampleUs, std::cref(stopWatch), std::ref(children));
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
            if (!owner || *owner == pid) {
                window = event.xmap.window;
                mapped = Clock::now();
                break;
            }
        }
        if (window == None) {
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
        if (const auto size = viewableSize(display, window); size && darkPixels(display, window, *size) >= 20)
            painted = Clock::now();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    endWatch();
    reportChildren(children, started);
    // On CLOCK_MONOTONIC, for lining the program's own time stamps up with these figures.
    std::printf("started_monotonic_ms %.3f\n", millisSince(Clock::time_point{}, started));
    std::printf("map_ms %.3f\n", millisSince(started, *mapped));
    std::printf("first_paint_ms %.3f\n", millisSince(started, *painted));
    if (const auto size = viewableSize(display, window))
        std::printf("window_visible %dx%d\n", size->Width, size->Height);

    std::this_thread::sleep_for(std::chrono::duration<double>(options.Settle));
    if (options.Idle > 0) {
        const ProcSample before = sampleProcess(pid);
        const ProcSample serverBefore = options.ServerPid ? sampleProcess(options.ServerPid) : ProcSample{};
        const auto from = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(options.Idle));
        const ProcSample after = sampleProcess(pid);
        const ProcSample serverAfter = options.ServerPid ? sampleProcess(options.ServerPid) : ProcSample{};
        const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
        reportIdle("", before, after, seconds, true);
        if (options.ServerPid)
            reportIdle("server_", serverBefore, serverAfter, seconds, false);
    }
    if (!options.Shot.empty())
        saveShot(display, window, options.Shot);

    const std::string status0 = readFile("/proc/" + std::to_string(pid) + "/status");
    std::printf("vm_hwm_kib %lld\n", statusField(status0, "VmHWM"));
    std::printf("vm_rss_kib %lld\n", statusField(status0, "VmRSS"));
    std::printf("threads %lld\n", statusField(status0, "Threads"));

    // A pidfd turns readable the moment the child is gone, without polling.
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0)
        failRun(pid, "pidfd_open failed");
    const auto closing = Clock::now();
    askToClose(display, window);
    pollfd exitWatch{pidFd, POLLIN, 0};
    if (poll(&exitWatch, 1, 10000) <= 0)
        failRun(pid, "still running 10 s after WM_DELETE_WINDOW");
    const auto exited = Clock::now();
    wait4(pid, &status, 0, &usage);
    std::printf("close_ms %.3f\n", millisSince(closing, exited));
    reportExit(status, usage);
    XCloseDisplay(display);
    return 0;
}
