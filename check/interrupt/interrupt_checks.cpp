// Each device program of the suite, interrupted by SIGTERM on the emulated
// machine. A program changes kernel state (frequency limits, the low-memory
// killer's setting, ring stops, forcewake, runtime PM) and opens DRM files;
// however it ends, its exit handlers must put back what it changed, and a
// fatal signal must still end it by that signal once they have run. One row
// per program: its test sends SIGTERM at a few moments of the program's run
// (early, middle, late, drawn from a seed fixed per row so that a failure is
// repeatable), one run per moment, and judges each run by the machine's
// report and by what is left of the run afterwards.
#include "machine_run.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <poll.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// One program and how it runs for this check.
struct Row {
    const char *program; // a program of tests/
    // "" the default machine, a name of the emulated machine's own
    // descriptions, or "@NAME" for check/machines/NAME.json.
    const char *machine;
    std::vector<std::string> faults;
    std::vector<std::string> args;
    // How long the program runs on this machine, from its start to its end,
    // when nothing interrupts it: the shortest of several runs on an idle
    // host (a loaded one makes the programs that keep the CPU busy slower,
    // by up to half, but never faster). The moments are fractions of it, or
    // of the run the check measures first where that one is shorter: a
    // faster host than the one the figure was taken on must not move the
    // late moment past the program's end.
    double typical_s;
};

// Each moment lies within its part of the typical run time: the late one
// ends well before the program would, so that the signal finds it running.
constexpr double kParts[][2] = {{0.05, 0.30}, {0.35, 0.55}, {0.60, 0.75}};
constexpr uint32_t kSeed = 0x7e57c0de;

// How long zq70-emu may take to end once the signal was sent: a run that
// takes longer hangs (a handler that blocks, a leftover the runner waits
// for), whatever the host's load.
constexpr double kEndBound_s = 20;

// What a run of the program changes and where it can be caught:
std::vector<Row> rows()
{
    return {
        // Calibration, then waits with the signal helper interrupting them
        // every 2 ms: the helper must be stopped and the GPU quiesced.
        {"bo_wait_deadline", "", {}, {}, 13.8},
        // The machine with the low-memory killer, whose setting every
        // harness program changes at start-up and puts back at exit.
        {"bo_cache_level_check", "gen5", {}, {}, 4.8},
        // Six subtests over the whole aperture, the last three with the
        // signal helper running.
        {"aperture_blit_race", "", {}, {}, 4.0},
        {"cpu_blit_race", "", {}, {}, 3.5},
        // Reads of the current frequency stall while a limit is off its
        // boot value, so that most of the run has the GPU pinned: the exit
        // handler must put the limits back.
        {"freq_limits_check", "", {"freq-read-stall=200"}, {}, 1.6},
        // Mostly asleep between its residency readings.
        {"render_idle_residency", "", {}, {}, 8.0},
        // A slow GPU stretches the quiesces around two suspends.
        {"bo_suspend_check", "@slow-start", {}, {}, 0.6},
        // The three short programs spend their runs in the GPU quiesce of
        // the first open and of the exit handler, which a slow GPU stretches:
        // the signal interrupts a wait for the GPU, or the exit handler.
        {"client_auth_check", "@slow-start", {}, {}, 0.5},
        {"user_pages_copy", "@slow-start", {}, {}, 1.0},
        {"user_pages_map", "@slow-start", {}, {}, 0.5},
        // No harness: only the quiesce handler of the device open.
        {"cache_blit_bench", "", {}, {}, 5.0},
        // The stress load on its own machine, where copies cost nothing.
        {"blit_soak", "stress", {}, {}, 2.5},
        // Flips with the CRTC panning under them: the signal finds a flip
        // or a mode set pending, and the display left lit.
        {"page_flip_check", "page-flip", {}, {"--run-subtest", "flip-vs-panning"}, 5.1},
        // Set-up switches the console to graphics and lights a screen; the
        // moments fall in the residency judgements of set-up and of the
        // subtest, with the screen lit or dark.
        {"package_idle_check", "", {}, {"--run-subtest", "batch"}, 11.3},
        // Set-up writes the power settings of the devices beside the GPU and
        // sleeps: the signal finds it asleep with them changed, and its exit
        // handler must put them back.
        {"runtime_power_check", "display-hdmi-any-pipe", {}, {"--run-subtest", "rte"}, 10.1},
    };
}

// How a row shows in test listings: "PROGRAM on MACHINE with FAULT...".
void PrintTo(const Row &r, std::ostream *os)
{
    *os << r.program << " on " << (*r.machine ? r.machine : "the default machine");
    for (const auto &f : r.faults)
        *os << " with " << f;
    for (const auto &a : r.args)
        *os << " '" << a << "'";
}

std::string row_test_name(const Row &r)
{
    return check::row_name(r.program, check::machine_row_name(r.machine));
}

// FNV-1a: a seed per row that depends on nothing but its name.
uint32_t name_hash(const std::string &s)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// The row's moments in seconds after the program's start. The engine is
// defined bit for bit by the standard; the fractions are made from its
// output directly, since the distributions are not.
std::vector<double> moments(const Row &r, double run_s, uint32_t &seed)
{
    seed = kSeed ^ name_hash(row_test_name(r));
    std::mt19937 gen(seed);
    std::vector<double> v;
    for (const auto &part : kParts) {
        double u = (gen() >> 8) / double(1u << 24);
        v.push_back(run_s * (part[0] + u * (part[1] - part[0])));
    }
    return v;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The emulated machine's state before any program ran: the report of a run
// that changes nothing, and the low-memory killer's setting where the
// machine has one ("" where not).
struct Boot {
    json report;
    std::string lmk_adj;
};

std::string trim(std::string s)
{
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    return s;
}

Boot boot_state(const std::string &machine)
{
    check::Options o;
    o.timeout_s = 60;
    check::MachineRun run =
        check::run_on_machine(EMU_RUN, machine, {},
                              {"/bin/sh", "-c", "cat /sys/module/lowmemorykiller/parameters/adj 2>/dev/null; true"},
                              o);
    return {run.report, trim(run.result.out)};
}

// The runner is signalled through a pidfd: should it end and be reaped
// before the moment, its pid may name another process by then.
int pidfd_open(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int sig)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

std::vector<pid_t> children_of(pid_t p)
{
    std::istringstream children(
        read_file("/proc/" + std::to_string(p) + "/task/" + std::to_string(p) + "/children"));
    std::vector<pid_t> out;
    for (pid_t c; children >> c;)
        out.push_back(c);
    return out;
}

// The moments count from the program's start: ready when the runner
// catches SIGTERM (it forwards it to the command) and the program runs
// under it (the runner's reaper is the command's parent).
bool runner_ready(pid_t runner, const std::string &program)
{
    std::string status = read_file("/proc/" + std::to_string(runner) + "/status");
    size_t at = status.find("SigCgt:");
    if (at == std::string::npos)
        return false;
    unsigned long long caught = strtoull(status.c_str() + at + 7, nullptr, 16);
    if (!(caught & (1ull << (SIGTERM - 1))))
        return false;
    for (pid_t reaper : children_of(runner))
        for (pid_t c : children_of(reaper)) {
            char exe[PATH_MAX];
            ssize_t n = readlink(("/proc/" + std::to_string(c) + "/exe").c_str(), exe, sizeof exe - 1);
            if (n > 0 && std::string(exe, static_cast<size_t>(n)) == program)
                return true;
        }
    return false;
}

// What the thread that delivers the signal saw.
struct Delivery {
    bool started = false;     // the program was seen running
    bool ended_first = false; // the runner ended before the signal was due
    bool sent = false;
    Clock::time_point started_at, sent_at;
};

// Waits (on the pidfd, which becomes readable when the runner ends) until
// the program runs, then until MOMENT_S after that, and sends SIGTERM to the
// runner, which passes it on to the program.
void deliver(int pidfd, pid_t runner, const std::string &program, double moment_s, Delivery &d)
{
    auto ended = [pidfd](int ms) {
        struct pollfd p = {pidfd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    };
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (!runner_ready(runner, program)) {
        if (ended(1)) {
            d.ended_first = true;
            return;
        }
        if (Clock::now() > give_up)
            return;
    }
    d.started = true;
    d.started_at = Clock::now();
    const auto due = d.started_at + std::chrono::microseconds(static_cast<long>(moment_s * 1e6));
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        if (left <= 0)
            break;
        if (ended(static_cast<int>(left))) {
            d.ended_first = true;
            return;
        }
    }
    if (pidfd_send_signal(pidfd, SIGTERM) == 0) {
        d.sent = true;
        d.sent_at = Clock::now();
    }
}

// The processes that carry this run's mark in their environment: every
// process of the run inherits it, whatever it executed since.
std::vector<std::string> processes_marked(const std::string &mark)
{
    std::vector<std::string> found;
    DIR *d = opendir("/proc");
    if (!d)
        return found;
    while (struct dirent *e = readdir(d)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == getpid())
            continue;
        std::string env = read_file(std::string("/proc/") + e->d_name + "/environ");
        if (env.find(mark + '\0') == std::string::npos)
            continue;
        std::string cmd = read_file(std::string("/proc/") + e->d_name + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        found.push_back("pid " + std::to_string(pid) + " (" + trim(cmd) + ")");
    }
    closedir(d);
    return found;
}

std::string tail(const std::string &text, size_t lines)
{
    std::vector<std::string> v = check::split_lines(text);
    std::string s;
    for (size_t i = v.size() > lines ? v.size() - lines : 0; i < v.size(); i++)
        s += "    | " + v[i] + "\n";
    return s;
}

// The report's state that must be as it was at boot, each difference one line.
void judge_report(const json &rep, const Boot &boot, std::vector<std::string> &bad)
{
    if (rep.value("exit_status", -1) != 128 + SIGTERM)
        bad.push_back("report: exit_status " + rep["exit_status"].dump() + ", not 143");
    const json &f = rep["freq"];
    if (!f.value("restored", false))
        bad.push_back("report: freq not restored: " + f.dump());
    if (rep["ring_stop"] != "0x00000000")
        bad.push_back("report: ring_stop " + rep["ring_stop"].dump());
    if (rep["prefault_disabled"] != false)
        bad.push_back("report: prefault_disabled " + rep["prefault_disabled"].dump());
    if (rep["forcewake_user"] != 0)
        bad.push_back("report: forcewake_user " + rep["forcewake_user"].dump());
    const json &boot_power = boot.report["power"];
    for (auto it = boot_power.begin(); it != boot_power.end(); ++it)
        if (rep["power"][it.key()] != it.value())
            bad.push_back("report: power." + it.key() + " " + rep["power"][it.key()].dump() +
                          ", at boot " + it.value().dump());
    if (rep["dpms"] != boot.report["dpms"])
        bad.push_back("report: dpms " + rep["dpms"].dump() + ", at boot " + boot.report["dpms"].dump());
    if (!rep["drm_files"].empty())
        bad.push_back("report: drm_files left " + rep["drm_files"].dump());
    if (rep["live_objects"] != 0)
        bad.push_back("report: live_objects " + rep["live_objects"].dump());
    const json &s = rep["settings_changed"];
    if (s.contains("lowmemorykiller_adj") && s["lowmemorykiller_adj"] != boot.lmk_adj)
        bad.push_back("report: lowmemorykiller_adj left at " + s["lowmemorykiller_adj"].dump() +
                      ", at boot \"" + boot.lmk_adj + "\"");
}

// A run of ROW's program on its machine, with SIGTERM MOMENT_S after the
// program's start (never, when MOMENT_S is negative), within TIMEOUT_S.
struct SignalledRun {
    check::MachineRun run;
    Delivery d;
    bool followed = false; // the runner could be followed through a pidfd
    Clock::time_point ended_at;
    std::string mark;      // in the environment of every process of the run
};

SignalledRun signalled_run(const Row &row, double moment_s, double timeout_s)
{
    static std::atomic<int> runs{0};
    const std::string program = std::string(TESTS_BIN_DIR) + "/" + row.program;
    char real[PATH_MAX];
    const std::string exe = realpath(program.c_str(), real) ? real : program;
    SignalledRun sr;
    sr.mark = "VRK_INTERRUPT_RUN=" + std::to_string(getpid()) + "." + std::to_string(runs++);

    Delivery &d = sr.d;
    std::thread deliverer;
    int pidfd = -1;
    check::Options o;
    o.env.emplace("VRK_LOG_LEVEL", std::nullopt);
    o.env.emplace("VRK_INTERRUPT_RUN", sr.mark.substr(sr.mark.find('=') + 1));
    o.timeout_s = timeout_s;
    // Without a signal the deliverer waits past the run's own bound.
    const double due_s = moment_s < 0 ? timeout_s + 60 : moment_s;
    o.started = [&](pid_t runner) {
        pidfd = pidfd_open(runner);
        if (pidfd >= 0)
            deliverer = std::thread(deliver, pidfd, runner, exe, due_s, std::ref(d));
    };
    std::vector<std::string> command{program};
    command.insert(command.end(), row.args.begin(), row.args.end());
    sr.run = check::run_on_machine(EMU_RUN, check::machine_arg(row.machine, CHECK_MACHINES), row.faults, command, o);
    sr.ended_at = Clock::now();
    if (deliverer.joinable())
        deliverer.join();
    sr.followed = pidfd >= 0;
    if (pidfd >= 0)
        close(pidfd);
    return sr;
}

// How long ROW's program ran, from its start to the runner's end, in a run
// that nothing interrupts; 0 when the run could not be followed.
double measured_run_s(const Row &row)
{
    SignalledRun sr = signalled_run(row, -1, 60 + 4 * row.typical_s);
    if (!sr.followed || !sr.d.started || !sr.d.ended_first)
        return 0;
    return std::chrono::duration<double>(sr.ended_at - sr.d.started_at).count();
}

// One run of ROW's program with SIGTERM MOMENT_S after its start: what went
// wrong, one line each (none: the run passes).
std::vector<std::string> interrupted_run(const Row &row, const Boot &boot, double moment_s,
                                         std::string &output)
{
    // The run's own bound: long enough for the set-up, the moment and the
    // end the check allows after the signal.
    SignalledRun sr = signalled_run(row, moment_s, 60 + moment_s + kEndBound_s);
    const check::MachineRun &run = sr.run;
    const Delivery &d = sr.d;
    const auto ended_at = sr.ended_at;
    const std::string &mark = sr.mark;
    const check::Result &r = run.result;
    output = r.out + r.err;

    std::vector<std::string> bad;
    if (!sr.followed)
        bad.push_back(std::string("cannot follow the runner: pidfd_open: ") + strerror(errno));
    else if (d.ended_first && !d.started)
        bad.push_back("the run ended (status " + std::to_string(r.exit_status) +
                      ") before the program was seen running");
    else if (d.ended_first)
        bad.push_back("the run ended (status " + std::to_string(r.exit_status) +
                      ") before the signal was due: the row's typical time is too long");
    else if (!d.started)
        bad.push_back("the program was never seen running on the machine");
    else if (!d.sent)
        bad.push_back("SIGTERM could not be sent to the runner");
    if (!d.sent)
        return bad;

    const double end_s = std::chrono::duration<double>(ended_at - d.sent_at).count();
    if (r.timed_out || end_s > kEndBound_s) {
        char b[120];
        snprintf(b, sizeof b, "zq70-emu had not ended %.1f s after the signal", end_s);
        bad.push_back(b);
    }
    if (r.signal != 0)
        bad.push_back("zq70-emu itself was killed by signal " + std::to_string(r.signal));
    else if (r.exit_status != 128 + SIGTERM)
        bad.push_back("exit status " + std::to_string(r.exit_status) + ", not 143 (SIGTERM)");
    if (!run.report.is_object())
        bad.push_back("no report of the run");
    else
        judge_report(run.report, boot, bad);
    for (const std::string &p : processes_marked(mark))
        bad.push_back("left running after the run: " + p);
    return bad;
}

class Sigterm : public testing::TestWithParam<Row> {};

TEST_P(Sigterm, RestoresEverythingAndEndsBySignal)
{
    const Row &row = GetParam();
    uint32_t seed;
    const double measured_s = measured_run_s(row);
    const double run_s = measured_s > 0 ? std::min(row.typical_s, measured_s) : row.typical_s;
    const std::vector<double> at = moments(row, run_s, seed);
    const Boot boot = boot_state(check::machine_arg(row.machine, CHECK_MACHINES));
    ASSERT_TRUE(boot.report.is_object()) << "no report of a run of sh on the machine";

    std::ostringstream shown;
    char b[160];
    snprintf(b, sizeof b, "SIGTERM to %s on %s at", row.program,
             check::machine_row_name(row.machine).c_str());
    shown << b;
    for (double m : at) {
        snprintf(b, sizeof b, " %.3f s", m);
        shown << b;
    }
    snprintf(b, sizeof b, " after its start (seed 0x%08x, typical run %.2f s, measured %.2f s)\n", seed,
             row.typical_s, measured_s);
    shown << b;

    bool failed = false;
    for (double m : at) {
        std::string output;
        std::vector<std::string> bad = interrupted_run(row, boot, m, output);
        snprintf(b, sizeof b, "  at %.3f s: ", m);
        if (bad.empty()) {
            shown << b << "ok\n";
            continue;
        }
        failed = true;
        shown << b << bad.size() << " fault(s)\n";
        for (const std::string &l : bad)
            shown << "    " << l << "\n";
        shown << "    output, last lines:\n" << tail(output, 8);
    }
    EXPECT_FALSE(failed) << shown.str();
    if (!failed)
        std::cout << shown.str();
}

INSTANTIATE_TEST_SUITE_P(Interrupt, Sigterm, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row> &info) { return row_test_name(info.param); });

// Every program of the suite that runs on the emulated machine has its row,
// and every row is such a program: a new device program adds its row.
TEST(InterruptTable, RowPerDeviceProgram)
{
    std::ifstream list(SUITE_LIST);
    ASSERT_TRUE(list) << SUITE_LIST;
    std::set<std::string> on_machine;
    for (std::string line; std::getline(list, line);) {
        std::istringstream fields(line);
        std::string name, expected;
        if (!(fields >> name >> expected) || name[0] == '#')
            continue;
        std::istringstream flags(expected);
        for (std::string f; std::getline(flags, f, ',');)
            if (f == "emu" || f.starts_with("machine=") || f.starts_with("fault="))
                on_machine.insert(name);
    }
    std::set<std::string> in_table;
    for (const Row &r : rows())
        in_table.insert(r.program);
    for (const std::string &p : on_machine)
        EXPECT_TRUE(in_table.count(p)) << p << " runs on the emulated machine but has no row";
    for (const std::string &p : in_table)
        EXPECT_TRUE(on_machine.count(p)) << p << " has a row but does not run on the emulated machine";
}

// The scan for what is left of a run finds a process by its mark, whatever
// it runs and whoever its parent is, and finds nothing of another mark.
TEST(InterruptTable, LeftoverScanFindsMarkedProcesses)
{
    const std::string mark = "VRK_INTERRUPT_RUN=" + std::to_string(getpid()) + ".scan";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string env = mark;
        char *const argv[] = {const_cast<char *>("/bin/sleep"), const_cast<char *>("30"), nullptr};
        char *const envp[] = {env.data(), nullptr};
        execve(argv[0], argv, envp);
        _exit(127);
    }
    // Marked from the start; the command line is sleep's once it runs.
    std::vector<std::string> found;
    for (int i = 0; i < 2000; i++) {
        found = processes_marked(mark);
        if (!found.empty() && found[0].find("sleep 30") != std::string::npos)
            break;
        usleep(1000);
    }
    EXPECT_TRUE(processes_marked(mark + "0").empty());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], "pid " + std::to_string(pid) + " (/bin/sleep 30)");
    EXPECT_TRUE(processes_marked(mark).empty());
}

} // namespace
