// The test auxiliaries that need no device: progress meters, switches,
// permutations, dropping root and the interactive pause.
#include "subprocess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using check::Options;
using check::Result;

namespace {

std::string fx() { return std::string(FIXTURE_BIN_DIR) + "/fx_aux"; }

Result run_fx(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env)
{
    std::vector<std::string> argv{fx()};
    argv.insert(argv.end(), args.begin(), args.end());
    Options o;
    o.env = std::move(env);
    o.env.emplace("VRK_LOG_LEVEL", std::nullopt);
    return check::run(argv, o);
}

// Waits (up to a few seconds) until the program on the terminal has
// turned its echo off: the master end reads the terminal's settings.
void wait_for_no_echo(int master)
{
    for (int i = 0; i < 500; i++) {
        struct termios t;
        if (tcgetattr(master, &t) != 0 || !(t.c_lflag & ECHO))
            return;
        usleep(10000);
    }
}

// Runs the fixture with a terminal as its standard streams, on the
// emulated machine when on_machine is set; `input` is typed once `prompt`
// appears and the program has turned the terminal's echo off (it prints
// the prompt first, so a key typed at once could be echoed).
std::string run_on_pty(std::vector<std::string> args, std::map<std::string, std::string> env,
                       const std::string &prompt = "", const std::string &input = "",
                       bool on_machine = false)
{
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        unsetenv("VRK_LOG_LEVEL");
        for (const auto &[k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        std::string path = fx(), emu = EMU_RUN, run = "run", end = "--";
        std::vector<char *> argv;
        if (on_machine)
            argv = {emu.data(), run.data(), end.data()};
        argv.push_back(path.data());
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string out;
    bool typed = prompt.empty();
    char buf[4096];
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            break;
        ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
        if (!typed && out.find(prompt) != std::string::npos) {
            wait_for_no_echo(master);
            (void)!write(master, input.data(), input.size());
            typed = true;
        }
    }
    close(master);
    int status;
    waitpid(pid, &status, 0);
    return out;
}

} // namespace

TEST(Progress, OnlyOnATerminalAboutTwoHundredSteps)
{
    // Fewer than 200 steps: the first and the last only.
    EXPECT_EQ(run_on_pty({"150"}, {{"FX_MODE", "progress"}}), "\rhdr   0%\rhdr 100%\r\n.");

    std::string out = run_on_pty({"1000"}, {{"FX_MODE", "progress"}});
    size_t updates = 0;
    for (size_t pos = 0; (pos = out.find("\rhdr ", pos)) != std::string::npos; pos++)
        updates++;
    EXPECT_EQ(updates, 201u); // i = 0, 5, ..., 995 and the final 100%
    EXPECT_TRUE(out.starts_with("\rhdr   0%\rhdr   0%\rhdr   1%")) << out.substr(0, 40);
    EXPECT_TRUE(out.ends_with("\rhdr 100%\r\n.")) << out.substr(out.size() - 20);

    // Not a terminal, or a threshold above info: nothing.
    Result r = run_fx({"150"}, {{"FX_MODE", "progress"}});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(run_on_pty({"150"}, {{"FX_MODE", "progress"}, {"FX_WARN_THRESHOLD", "1"}}), "");
}

TEST(Switches, BooleanEnvironmentVariable)
{
    const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
        {"0", "0\n"}, {"1", "1\n"}, {"12abc", "1\n"}, {"abc", "0\n"}, {" -3", "1\n"}, {"", "0\n"},
    };
    for (const auto &[value, expected] : rows)
        EXPECT_EQ(run_fx({}, {{"FX_MODE", "boolean"}, {"FX_BOOL", value}}).out, expected) << *value;
    // Unset: the default.
    EXPECT_EQ(run_fx({}, {{"FX_MODE", "boolean"}, {"FX_BOOL", std::nullopt}}).out, "0\n");
    EXPECT_EQ(run_fx({"default-true"}, {{"FX_MODE", "boolean"}, {"FX_BOOL", std::nullopt}}).out, "1\n");
}

TEST(Permutations, RepeatableWithTheSeedAndBounded)
{
    Result a = run_fx({"40", "7"}, {{"FX_MODE", "permute"}});
    Result b = run_fx({"40", "7"}, {{"FX_MODE", "permute"}});
    Result c = run_fx({"40", "8"}, {{"FX_MODE", "permute"}});
    EXPECT_EQ(a.out, b.out);
    EXPECT_NE(a.out, c.out);

    for (int seed = 0; seed < 20; seed++) {
        Result r = run_fx({"3", std::to_string(seed)}, {{"FX_MODE", "permute"}});
        EXPECT_TRUE(r.out.ends_with("exchanges=0\n") || r.out.ends_with("exchanges=1\n")) << r.out;
    }
    EXPECT_EQ(run_fx({"2", "1"}, {{"FX_MODE", "permute"}}).out, "0 1 exchanges=0\n");
}

TEST(DropRoot, IdentityAndGroups)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root";
    Result r = run_fx({}, {{"FX_MODE", "drop_root"}});
    EXPECT_TRUE(r.out.starts_with("uid=2 gid=2 groups=0\n")) << r.out;
    // A second call, no longer as root, fails at its first step.
    EXPECT_NE(r.out.find("Failed assertion: getuid() == 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("dropped twice"), std::string::npos);
    EXPECT_EQ(r.exit_status, 99);
}

TEST(KeypressPause, StopsOnlyWhenAskedOnATerminal)
{
    std::string out = run_on_pty({}, {{"FX_MODE", "keypress"}, {"VRK_DEBUG_INTERACTIVE", "all"}},
                                 "Press any key to continue ...", "x");
    EXPECT_NE(out.find("Press any key to continue ...\r\ncontinued"), std::string::npos) << out;
    // The key is read without echo.
    EXPECT_EQ(out.find("xcontinued"), std::string::npos) << out;

    out = run_on_pty({}, {{"FX_MODE", "keypress"}, {"VRK_DEBUG_INTERACTIVE", "flip,modeset"}},
                     "Press any key", "y");
    EXPECT_NE(out.find("continued"), std::string::npos);

    EXPECT_EQ(run_on_pty({}, {{"FX_MODE", "keypress"}, {"VRK_DEBUG_INTERACTIVE", "flip"}}), "continued\r\n");
    EXPECT_EQ(run_on_pty({}, {{"FX_MODE", "keypress"}}), "continued\r\n");

    // Standard input not a terminal: never stops.
    Result r = run_fx({}, {{"FX_MODE", "keypress"}, {"VRK_DEBUG_INTERACTIVE", "all"}});
    EXPECT_EQ(r.out, "continued\n");

    // The terminal reaches a program on the emulated machine too.
    out = run_on_pty({}, {{"FX_MODE", "keypress"}, {"VRK_DEBUG_INTERACTIVE", "all"}},
                     "Press any key to continue ...", "z", true);
    EXPECT_NE(out.find("Press any key to continue ...\r\ncontinued"), std::string::npos) << out;
}

// ---- Auxiliaries that need the machine -------------------------------------

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(RuntimePm, StatusTexts)
{
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"active\n", "status 0\n"},     {"suspended\n", "status 1\n"}, {"suspending\n", "status 2\n"},
        {"resuming\n", "status 3\n"},   {"", ""},                       {"suspend", ""},
        {"active\nmore", ""},           {"on\n", ""},
    };
    std::string path = "/tmp/vrk-pm-status-" + std::to_string(getpid());
    for (const auto &[text, expected] : rows) {
        std::ofstream(path) << text;
        Result r = run_fx({path}, {{"FX_MODE", "pm_status"}});
        if (expected.empty()) {
            // Only a whole status line counts; anything else is unknown.
            EXPECT_EQ(r.exit_status, 99) << text;
            EXPECT_NE(r.out.find("Failed assertion: false\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Unknown status " + text + "\n"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out, expected) << text;
        }
    }
    unlink(path.c_str());
}

TEST(RuntimePm, SetUpAndWaitOnTheMachine)
{
    std::string report = "/tmp/vrk-pm-report-" + std::to_string(getpid()) + ".json";
    Options o;
    o.env = {{"FX_MODE", "runtime_pm"}};
    std::vector<std::string> argv{EMU_RUN, "run", "--report", report, "--", fx()};
    Result r = check::run(argv, o);
    EXPECT_EQ(r.out, "setup 1\nagain 1\nsuspended 1\nactive 1\nsuspended again 1\n") << r.err;
    std::string rep = slurp(report);
    EXPECT_NE(rep.find("\"auto\""), std::string::npos) << rep;

    // No audio function at 03.0: the set-up leaves that address alone.
    std::string machine = "/tmp/vrk-noaudio-" + std::to_string(getpid()) + ".json";
    std::ofstream(machine) << "{\"name\": \"no-audio\", \"pci\": {\"audio\": false}}";
    argv = {EMU_RUN, "run", "--machine", machine, "--report", report, "--", fx()};
    r = check::run(argv, o);
    EXPECT_EQ(r.out, "setup 1\nagain 1\nsuspended 1\nactive 1\nsuspended again 1\n") << r.err;
    EXPECT_EQ(slurp(report).find("audio_power_control"), std::string::npos);

    // Some other function at 03.0 (a network controller): its power file
    // is not the audio function's and stays as it was.
    std::ofstream(machine) << "{\"name\": \"network-at-03\", \"pci\": {\"audio_class\": \"0x020000\"}}";
    r = check::run(argv, o);
    EXPECT_EQ(r.out, "setup 1\nagain 1\nsuspended 1\nactive 1\nsuspended again 1\n") << r.err;
    EXPECT_EQ(slurp(report).find("audio_power_control"), std::string::npos) << slurp(report);
    unlink(machine.c_str());

    // A kernel that refuses the autosuspend delay: the set-up says so.
    argv = {EMU_RUN, "run", "--fault", "autosuspend-refused", "--", fx()};
    r = check::run(argv, o);
    EXPECT_EQ(r.out, "setup 0\n");
    unlink(report.c_str());
}

TEST(Suspend, ThroughTheMachinesStandIn)
{
    std::string report = "/tmp/vrk-suspend-report-" + std::to_string(getpid()) + ".json";
    Options o;
    o.env = {{"FX_MODE", "suspend"}};
    Result r = check::run({EMU_RUN, "run", "--report", report, "--", fx()}, o);
    EXPECT_EQ(r.out, "resumed\n") << r.err;
    EXPECT_EQ(r.exit_status, 0);
    std::string rep = slurp(report);
    EXPECT_NE(rep.find("\"suspends\": 1"), std::string::npos) << rep;

    // A machine without the suspend command: the test skips, and no
    // suspend is asked for.
    r = check::run({EMU_RUN, "run", "--fault", "no-rtcwake", "--report", report, "--", fx()}, o);
    EXPECT_EQ(r.exit_status, 77) << r.out << r.err;
    EXPECT_NE(r.out.find("/usr/sbin/rtcwake is missing"), std::string::npos) << r.out;
    EXPECT_NE(slurp(report).find("\"suspends\": 0"), std::string::npos);

    // In simulation the suspend is skipped.
    o.env["ZELTO_SIMULATION"] = "1";
    r = check::run({EMU_RUN, "run", "--", fx()}, o);
    EXPECT_EQ(r.exit_status, 77);
    unlink(report.c_str());
}

TEST(ApertureTrashers, MapEveryTrashObject)
{
    Options o;
    o.env = {{"FX_MODE", "trash"}};
    Result r = check::run({EMU_RUN, "run", "--", fx()}, o);
    EXPECT_EQ(r.out, "trashed\n") << r.err;
    EXPECT_EQ(r.exit_status, 0);

    // A mapping refused part of the way through: an assertion, not a write
    // through a null address.
    r = check::run({EMU_RUN, "run", "--fault", "mmap-gtt-refused=3", "--", fx()}, o);
    EXPECT_EQ(r.exit_status, 99) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("drm_zelto_gem_bo_map_gtt(trash_bos[i]) == 0"), std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.out.find("trashed"), std::string::npos);
}

TEST(SignalHelper, RateAndStop)
{
    Result r = run_fx({}, {{"FX_MODE", "signal_rate"}});
    long long got = -1, after = -1;
    double secs = 0;
    ASSERT_EQ(sscanf(r.out.c_str(), "%lld %lf %lld", &got, &secs, &after), 3) << r.out;
    EXPECT_GT(got, 0);
    // One signal per 2 ms sleep at the most.
    EXPECT_LE(got, (long long)(secs * 500) + 1);
    EXPECT_EQ(after, 0);
}
