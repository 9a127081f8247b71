// SPDX-License-Identifier: MIT
// What xprobe reads of a process in /proc: its threads' CPU time and switches over an idle
// interval, and a watch of its children's memory until the first paint.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

using Clock = std::chrono::steady_clock;

// One thread's counters, running totals since the thread began, so only the difference of two
// samples says anything about an interval. The zero defaults count: reportIdle takes a default
// TaskSample as the start of a thread that the first sample lacks.
struct TaskSample {
    std::string Name;
    long long CpuNs = 0;
    long long Switches = 0;  // voluntary + involuntary
    long long Voluntary = 0;
};

using ProcSample = std::map<int, TaskSample>;

inline double millisSince(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Reads until the end instead of asking for the size, which /proc gives as 0. A file that cannot
// be opened, say of a thread that has just ended, yields an empty string and no error.
inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Number after "key:", or -1 when the key is absent. atoll skips the blanks and stops at the unit,
// so "VmRSS:\t  5120 kB" gives 5120.
inline long long statusField(const std::string& status, const std::string& key)
{
    const auto at = status.find(key + ":");
    if (at == std::string::npos)
        return -1;
    return std::atoll(status.c_str() + at + key.size() + 1);
}

// Keyed by thread id, so that two samples can be matched thread by thread. If the task directory
// cannot be opened, the loop has nothing to visit and the sample stays empty.
inline ProcSample sampleProcess(int pid)
{
    ProcSample sample;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        TaskSample task;
        std::string comm = readFile(entry.path() / "comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        // The report separates its fields by spaces, so a thread called "pool worker" has to
        // become "pool_worker" to stay one field.
        std::replace(comm.begin(), comm.end(), ' ', '_');
        task.Name = comm;
        // The first number in schedstat is the time spent on a CPU, in nanoseconds. If the file
        // came back empty, CpuNs stays 0.
        std::istringstream(readFile(entry.path() / "schedstat")) >> task.CpuNs;
        const std::string status = readFile(entry.path() / "status");
        // This key is also the tail of "nonvoluntary_ctxt_switches". The search finds the right
        // line because the kernel writes the voluntary one first.
        task.Voluntary = statusField(status, "voluntary_ctxt_switches");
        task.Switches = task.Voluntary + statusField(status, "nonvoluntary_ctxt_switches");
        sample.emplace(std::stoi(entry.path().filename()), task);
    }
    return sample;
}

// Threads born during the interval count from zero; those that died are reported.
inline void reportIdle(const char* prefix, const ProcSample& before, const ProcSample& after, double seconds,
                       bool perThread)
{
    long long cpu = 0, switches = 0;
    int born = 0, died = 0;
    // Totals cover the threads alive at the end. What a thread used before dying within the
    // interval is not in them; it shows only in the died count.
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
    // 100 stands for one core kept busy throughout: 5,000,000 ns over 10 s is 0.005 / 10 * 100 =
    // 0.05 percent. The interval must not be zero.
    std::printf("%sidle_cpu_percent %.5f\n", prefix, cpu / 1e9 / seconds * 100);
    std::printf("%sidle_switches %lld\n", prefix, switches);
    std::printf("%sidle_wakeups_per_s %.3f\n", prefix, switches / seconds);
    std::printf("%sidle_threads %zu\n", prefix, after.size());
    std::printf("%sidle_threads_born %d\n", prefix, born);
    std::printf("%sidle_threads_died %d\n", prefix, died);
}

// Without iostreams: the child watch reads three files every fraction of a millisecond.
inline std::string readSmall(const std::string& path)
{
    std::string text;
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return text;
    // Longer files arrive in several reads. The loop ends at end of file or on an error, and then
    // returns what it has so far.
    char buffer[4096];
    for (ssize_t count; (count = read(descriptor, buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(count));
    close(descriptor);
    return text;
}

inline std::string statusName(const std::string& status)
{
    const auto at = status.find("Name:\t");
    if (at == std::string::npos)
        return {};
    const auto end = status.find('\n', at);
    // 6 is the length of "Name:\t". In "Name:\tabc\n" the newline is at 9, so 9 - 0 - 6 = 3
    // characters are taken.
    return status.substr(at + 6, end - at - 6);
}

// What the child watch saw of the program's children that had exec'd a program of their own.
struct ChildFigures {
    // With several children, Pid and Name are those of the one sampled last, while PeakKib is the
    // largest among them.
    int Pid = 0;
    std::string Name;
    long long PeakKib = 0;  // the child's VmHWM, as last read before it ended
    long long BothKib = 0;  // the most of the program's VmRSS plus the children's in one sample
    long long ProgramAtBothKib = 0;
    long long ProgramAtEndKib = 0;  // the program's VmRSS in the last sample with a child alive
    // First sample with a counted child, and first one after it without. Gone is set once and
    // keeps its value if another child turns up later; it stays empty if the watch stops first.
    std::optional<Clock::time_point> Seen, Gone;
    long Samples = 0;
    // Longest time between the starts of two samples, which tells how coarse Seen, Gone and the
    // sums are.
    double LongestGapUs = 0;
};

// A child still bearing the program's name has not exec'd yet and shares the program's pages;
// one without VmRSS has exited (a zombie keeps its status file, not its memory).
inline void watchChildren(int pid, int intervalUs, const std::atomic<bool>& stop, ChildFigures& figures)
{
    const std::string self = "/proc/" + std::to_string(pid);
    std::optional<Clock::time_point> previous;
    // Relaxed order is enough, since the flag guards no data: the figures may be read only after
    // this thread is joined, and the join makes them visible.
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
            // VmHWM is the kernel's own high-water mark, so a peak between two samples is still
            // caught by the next read.
            figures.PeakKib = std::max(figures.PeakKib, statusField(status, "VmHWM"));
            childrenRss += rss;
        }
        if (alive && programRss >= 0) {
            if (!figures.Seen)
                figures.Seen = now;
            figures.ProgramAtEndKib = programRss;
            // Both figures are taken from the same sample. After 50000 + 20000 KiB, a later 60000
            // + 5000 changes neither, though the program alone has grown.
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

// Call it after the watching thread has been joined, as the fields are plain. Without a counted
// child only the two watch lines are printed.
inline void reportChildren(const ChildFigures& figures, Clock::time_point started)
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
