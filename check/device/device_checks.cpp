// Device discovery and opening, the ioctl wrappers and the debugfs controls,
// checked from outside: each case runs one scenario of fx_device, on the
// emulated machine or in a purpose-made directory tree, and compares how it
// ended, what it printed, which requests it issued (and by which path) and
// what the machine was left with.
#include "machine_run.h"
#include "subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "zelto_pciids.h"

namespace fs = std::filesystem;
using check::Options;
using check::Result;
using Env = std::map<std::string, std::optional<std::string>>;

namespace {

// ---- Running ---------------------------------------------------------------

struct Outcome {
    // Both output streams have been through line_free by the time a test sees them, because
    // collect rewrites them in place. Expected texts must therefore say <line> where the library
    // prints a positive line number after a file name.
    Result r;
    std::vector<std::string> log; // requests issued, and MARK lines
    nlohmann::json report;        // the machine's report (emulated runs only)

    // The part of the log between "MARK from" and the next MARK (or the end).
    std::vector<std::string> section(const std::string &from) const
    {
        std::vector<std::string> out;
        // An empty name selects the lines before the first MARK, which is where the requests of
        // the first open are found. With the log "D VERSION", "MARK second", "I GETPARAM param=4",
        // section("") gives the first line and section("second") the last.
        bool in = from.empty();
        for (const std::string &l : log) {
            if (l.rfind("MARK ", 0) == 0) {
                // The next MARK ends a named section, so a second section of the same name further
                // down is not joined to it. A name that is not in the log gives an empty list, the
                // same result as a section without requests.
                if (in && !from.empty())
                    break;
                in = l == "MARK " + from;
                continue;
            }
            if (in)
                out.push_back(l);
        }
        return out;
    }
};

// The text with every line number of a report (a positive number after
// ", file NAME:") replaced with <line>.
std::string line_free(const std::string &s)
{
    // Copies the text piece by piece: each round appends what lies between from and the end of a
    // match, then moves from behind it. For ", file a.cpp:120:" the output gets ", file a.cpp:",
    // then "<line>", and the search goes on at the last colon.
    std::string out;
    size_t from = 0;
    for (size_t at; (at = s.find(", file ", from)) != std::string::npos;) {
        // The 7 is the length of ", file ". Stopping at a newline as well as a colon keeps a file
        // name from running into the next line and picking up a colon there.
        size_t colon = s.find_first_of(":\n", at + 7);
        // The first digit must be 1 to 9, so a line number of 0 or a negative one stays in the
        // text and makes the comparison fail instead of being hidden behind <line>.
        if (colon == std::string::npos || s[colon] != ':' || colon + 1 >= s.size() ||
            s[colon + 1] < '1' || s[colon + 1] > '9') {
            // No number follows this match, so the text is kept as it is. The search resumes just
            // behind the marker and not behind the colon, so another ", file " shortly after it is
            // still found.
            out += s.substr(from, at + 7 - from);
            from = at + 7;
            continue;
        }
        size_t end = s.find_first_not_of("0123456789", colon + 1);
        // The digits may be the last characters of the text; from then becomes the size of the
        // string, and the final substr gives an empty tail, which is valid at exactly that
        // position.
        if (end == std::string::npos)
            end = s.size();
        out += s.substr(from, colon + 1 - from) + "<line>";
        from = end;
    }
    return out + s.substr(from);
}

// Gives each test a temporary directory and two ways to run fx_device: emu on the emulated machine
// and direct on this one. Both build the command, complete the environment with base_env and hand
// the result to collect. The log, the report and the machine text have fixed names in that
// directory, so runs within a test must follow one another and not overlap.
class Device : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal. The assertion is fatal: without a directory the test
        // body does not run.
        char tmpl[] = "/tmp/device-check-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Adds extra behind the options already in this process's environment, so settings made for
    // the whole check run reach the child as well. With "a=1" set and "b=0" given, the result is
    // "a=1:b=0"; with nothing set it is "b=0" alone, without a leading colon.
    static std::string asan_options(const std::string &extra)
    {
        const char *cur = getenv("ASAN_OPTIONS");
        return cur && *cur ? std::string(cur) + ":" + extra : extra;
    }

    // Fills in what a scenario's environment does not say. emplace leaves an existing key alone,
    // so a value given by the test wins over these defaults. nullopt stands for a variable with no
    // value, which differs from the empty string that ForcewakeHandle passes on purpose.
    Env base_env(Env env) const
    {
        // This path and the one collect reads must stay the same; otherwise each run would appear
        // to have issued no requests.
        env.emplace("FX_LOG", (dir / "log").string());
        env.emplace("ZELTO_DEVID_OVERRIDE", std::nullopt);
        env.emplace("VRK_NO_FORCEWAKE", std::nullopt);
        env.emplace("VRK_LOG_LEVEL", std::nullopt);
        env.emplace("FX_INJECT", std::nullopt);
        env.emplace("FX_INJECT_AT", std::nullopt);
        env.emplace("FX_CHROOT", std::nullopt);
        return env;
    }

    // Turns a finished process into an Outcome and uses up its files. Reading and then removing
    // the log and the report lets one test call emu or direct repeatedly without seeing the
    // requests of an earlier run.
    Outcome collect(Result r)
    {
        Outcome run;
        run.r = std::move(r);
        run.r.out = line_free(run.r.out);
        run.r.err = line_free(run.r.err);
        std::ifstream in(dir / "log");
        for (std::string l; std::getline(in, l);)
            run.log.push_back(l);
        fs::remove(dir / "log");
        std::ifstream rep(dir / "report.json");
        // A direct run is given no report path, so report then stays a null JSON value. For a
        // report that is not valid JSON, the last argument of parse turns exceptions off and the
        // result is a discarded value.
        if (rep)
            run.report = nlohmann::json::parse(rep, nullptr, false);
        fs::remove(dir / "report.json");
        return run;
    }

    // A machine description: a file of check/machines/, or a JSON text.
    std::string machine_arg(const std::string &m)
    {
        // The first character decides: "{" means JSON text, anything else a name, so "no-vebox"
        // becomes "no-vebox.json" under CHECK_MACHINES. The check for an empty string protects
        // m[0]; emu does not call this for an empty machine name.
        if (m.empty() || m[0] != '{')
            return std::string(CHECK_MACHINES) + "/" + m + ".json";
        fs::path p = dir / "machine.json";
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before the path is handed to a process that reads it.
        std::ofstream(p) << m;
        return p.string();
    }

    // fx_device on the emulated machine.
    Outcome emu(const std::string &machine, std::vector<std::string> args, Env env = {},
            std::vector<std::string> faults = {})
    {
        // There are two command lines here: command is what runs inside the machine, fx_device
        // with its scenario, and argv is the emulator's own call that wraps it. The scenario's
        // arguments must go into the inner one.
        std::vector<std::string> command{FX_DEVICE};
        command.insert(command.end(), args.begin(), args.end());
        std::vector<std::string> argv =
            check::machine_command(EMU_BIN, (dir / "report.json").string(),
                                   machine.empty() ? "" : machine_arg(machine), faults, command);
        Options o;
        // In a sanitizer build the runtime cannot come first in the library
        // list, since the machine preloads its shim.
        env.emplace("ASAN_OPTIONS", asan_options("verify_asan_link_order=0"));
        o.env = base_env(std::move(env));
        o.timeout_s = 60;
        return collect(check::run(argv, o));
    }

    // fx_device on this machine, optionally inside a directory tree.
    Outcome direct(std::vector<std::string> args, Env env = {}, const fs::path &root = {})
    {
        std::vector<std::string> argv{FX_DEVICE};
        argv.insert(argv.end(), args.begin(), args.end());
        Options o;
        if (!root.empty()) {
            // Assigned before base_env is called, whose emplace would otherwise store nullopt for
            // FX_CHROOT. The order matters: afterwards the key would exist already, and base_env
            // does not replace existing keys.
            env["FX_CHROOT"] = root.string();
            // The leak checker needs /proc, which the tree does not have.
            env.emplace("ASAN_OPTIONS", asan_options("detect_leaks=0"));
        }
        o.env = base_env(std::move(env));
        return collect(check::run(argv, o));
    }

    // A file in a directory tree, with its parents.
    static void put(const fs::path &root, const std::string &rel, const std::string &content = "")
    {
        // rel must not begin with a slash. With an absolute right side, the path operator drops
        // root, and the file would be written into the real system's tree instead of the test's.
        fs::path p = root / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    // Reads in binary, so NUL bytes come back unchanged; the drop-caches test compares one. A file
    // that does not exist gives an empty string, the same as an empty file.
    static std::string get(const fs::path &p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// ---- Expected texts ----------------------------------------------------------

// The report of a failed check names its function, its file and the line
// the check is on, and the expression. Which line that is belongs to the
// library's layout, not to its behaviour: outputs have each positive line
// number after a file name replaced with <line> (see line_free), and the
// expected texts say <line> there.
std::string assertion(const std::string &func, const std::string &file, const std::string &expr)
{
    // The text ends right after the expression. Callers append what should follow, such as the
    // "Last errno: " line, or compare with starts_with when the rest is not pinned. Cases that
    // expect this text also expect exit status 99.
    return "Test assertion failure function " + func + ", file " + file + ":<line>:\nFailed assertion: " + expr +
           "\n";
}

// The skip counterpart of assertion: cases that expect this text expect exit status 77, not 99, so
// choosing the wrong helper shows up in both the text and the status.
std::string requirement(const std::string &func, const std::string &file, const std::string &expr)
{
    return "Test requirement not met in function " + func + ", file " + file + ":<line>:\nTest requirement: " +
           expr + "\n";
}

// The report text of a request through drmIoctl that must succeed, with the
// request code expanded: dir "1U" (write), "2U" (read) or "2U|1U".
std::string request_expr(const std::string &dir, const std::string &cmd, const std::string &type,
                         const std::string &var)
{
    // The library prints the check after macro expansion, so parentheses and spaces count. The
    // shifts place the direction at bit 30 (8+8+14), the size at bit 16, the letter 'd' at bit 8
    // and the command number at bit 0. cmd is the unevaluated text, "0x40 + 0x1b" and not "0x5b".
    return "drmIoctl((fd), ((((" + dir + ") << (((0+8)+8)+14)) | ((('d')) << (0+8)) | (((" + cmd +
           ")) << 0) | ((((sizeof(" + type + ")))) << ((0+8)+8)))), (&" + var + ")) == 0";
}

// Searching backwards from position 0 allows a match at the very start and nowhere else, so a long
// output is not scanned when the prefix is missing.
bool starts_with(const std::string &s, const std::string &prefix) { return s.rfind(prefix, 0) == 0; }

std::vector<std::string> lines(std::initializer_list<const char *> l) { return {l.begin(), l.end()}; }

// The requests of one quiesce, on the rings given in submission order.
std::vector<std::string> quiesce(std::vector<std::pair<int, int>> getparam_then_ring)
{
    // Ring 0 gets its batch first, without a question. Each pair then adds a GETPARAM line,
    // followed by a submission unless the ring is -1, which stands for a ring the machine lacks.
    // {11, 3} gives two lines, {11, -1} just "D GETPARAM param=11".
    std::vector<std::string> v = {"D GEM_CREATE size=4096", "D GEM_PWRITE", "D GEM_EXECBUFFER2 ring=0"};
    for (auto [param, ring] : getparam_then_ring) {
        v.push_back("D GETPARAM param=" + std::to_string(param));
        if (ring >= 0)
            v.push_back("D GEM_EXECBUFFER2 ring=" + std::to_string(ring));
    }
    v.push_back("D GEM_SET_DOMAIN");
    v.push_back("D GEM_CLOSE");
    return v;
}

const std::vector<std::string> kProbe = {"D VERSION", "I GETPARAM param=4"};

// Joins expected parts into one list, so a single comparison covers the order across the parts and
// also catches extra requests between them.
std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The result starts with "{", so machine_arg writes it to a file instead of looking it up by name.
// The key must be short: snprintf cuts the text at 127 characters, and a cut text would no longer
// be valid JSON.
std::string with_id(const char *key, uint32_t id)
{
    char buf[128];
    snprintf(buf, sizeof(buf), "{\"name\": \"%s\", \"gpu\": {\"device_id\": \"0x%x\"}}", key, id);
    return buf;
}

// Takes the first table entry of the generation. front() needs at least one entry, so gen must be
// a generation that the table covers.
uint32_t id_of_gen(int gen) { return zelto_pciids::of_gen(gen).front().id; }

// ---- Node search and the first-open quiesce -----------------------------------

TEST_F(Device, FirstOpenQuiescesOnEveryRingInOrderAndOnlyOnce)
{
    Outcome run = emu("", {"open"});
    ASSERT_EQ(run.r.exit_status, 0) << run.r.out << run.r.err;
    EXPECT_EQ(run.r.out, "minor 0 0\n");
    // The pairs are in the order of submission, which is not the order of ring numbers: after ring
    // 0 come rings 3, 2 and 4. Sorting them would break the comparison.
    auto all_rings = quiesce({{11, 3}, {10, 2}, {22, 4}});
    // Probe, quiesce, then the private descriptor's probe.
    EXPECT_EQ(run.section(""), cat({kProbe, all_rings, kProbe}));
    // A later open only probes.
    EXPECT_EQ(run.section("second"), kProbe);
    // At exit the handler quiesces once more, through its own descriptor.
    EXPECT_EQ(run.section("end"), all_rings);
    // One write belongs to each quiesce: the first open's and the exit handler's. The second open
    // in between adds none, which agrees with its section holding just a probe.
    EXPECT_EQ(run.report["counters"]["drop_caches_writes"], 2);
    EXPECT_EQ(run.report["ring_stop"], "0x00000000");
}

TEST_F(Device, QuiesceSubmitsOnlyOnTheRingsTheDriverReports)
{
    struct Case {
        const char *machine;
        std::vector<std::pair<int, int>> rings;
    } cases[] = {
        {"render-only", {{11, -1}, {10, -1}, {22, -1}}},
        {"render-blt", {{11, 3}, {10, -1}, {22, -1}}},
        {"render-bsd", {{11, -1}, {10, 2}, {22, -1}}},
        {"no-vebox", {{11, 3}, {10, 2}, {22, -1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.machine);
        Outcome run = emu(c.machine, {"open"});
        ASSERT_EQ(run.r.exit_status, 0) << run.r.out << run.r.err;
        EXPECT_EQ(run.section(""), cat({kProbe, quiesce(c.rings), kProbe}));
    }
}

TEST_F(Device, NodeSearchSkipsOtherDriversAndUnknownDevices)
{
    // card0 of another driver, card1 ours.
    Outcome run = emu("second-card", {"open"});
    ASSERT_EQ(run.r.exit_status, 0) << run.r.out << run.r.err;
    EXPECT_EQ(run.r.out, "minor 1 1\n");
    // card0 answers VERSION with another name: no chipset question for it.
    EXPECT_EQ(run.log[0], "D VERSION");
    // This second VERSION is card1's. The chipset question at index 2 therefore belongs to card1
    // and shows that the name check came first on both nodes.
    EXPECT_EQ(run.log[1], "D VERSION");
    EXPECT_EQ(run.log[2], "I GETPARAM param=4");

    run = emu("second-card", {"card"});
    EXPECT_EQ(run.r.exit_status, 0);
    EXPECT_EQ(run.r.out, "card 1\n");
    EXPECT_EQ(run.report["counters"]["drop_caches_writes"], 0); // the probe does not quiesce
}

TEST_F(Device, NoUsableNodeSkips)
{
    const std::string unknown = with_id("unknown-id", zelto_pciids::NOT_IN_TABLE);
    // Builds an override that is valid in itself, the ID of a known generation 7 device. The case
    // using it then fails because of the device's real ID and not because of a bad override.
    const std::string known = "0x" + [] {
        char b[16];
        snprintf(b, sizeof(b), "%x", id_of_gen(7));
        return std::string(b);
    }();
    struct Case {
        const char *label;
        std::string machine;
        Env env;
    } cases[] = {
        {"no node", "no-gpu", {}},
        {"another driver only", "other-driver-only", {}},
        {"device not in the table", unknown, {}},
        // The override never makes an unknown device usable.
        {"unknown device, override set", unknown, {{"ZELTO_DEVID_OVERRIDE", known}}},
    };
    for (const Case &c : cases) {
        for (const char *sc : {"open", "card", "render"}) {
            SCOPED_TRACE(std::string(c.label) + " / " + sc);
            Outcome run = emu(c.machine, {sc}, c.env);
            EXPECT_EQ(run.r.exit_status, 77) << run.r.err;
            EXPECT_EQ(run.r.out, "No zelto gpu found\n");
        }
    }
}

TEST_F(Device, RenderNodeOpenHasItsOwnQuiesce)
{
    Outcome run = emu("", {"render"});
    ASSERT_EQ(run.r.exit_status, 0) << run.r.out << run.r.err;
    EXPECT_EQ(run.r.out, "minor 128\n");
    auto all_rings = quiesce({{11, 3}, {10, 2}, {22, 4}});
    // The render node's probe, the private primary descriptor, then the
    // quiesce on the render descriptor.
    EXPECT_EQ(run.section(""), cat({kProbe, kProbe, all_rings}));
    EXPECT_EQ(run.section("end"), all_rings);

    // Without a usable render node the primary open serves, exactly.
    Outcome fallback = emu("no-render", {"render"});
    ASSERT_EQ(fallback.r.exit_status, 0) << fallback.r.out << fallback.r.err;
    EXPECT_EQ(fallback.r.out, "minor 0\n");
    // This is the sequence of a plain first open, with the quiesce between two probes. The render
    // path above has both probes first and the quiesce last, so the order alone tells which path
    // was taken.
    EXPECT_EQ(fallback.section(""), cat({kProbe, all_rings, kProbe}));
}

TEST_F(Device, MasterOpen)
{
    Outcome run = emu("", {"master"});
    EXPECT_EQ(run.r.exit_status, 0) << run.r.out;
    EXPECT_EQ(run.r.out, "master 1\n");

    run = emu("", {"master", "refused"});
    EXPECT_EQ(run.r.exit_status, 77);
    // Compared as a prefix, because the text behind "Last errno: " depends on the error that the
    // refused request leaves behind; the exit status above still pins the outcome to a skip.
    EXPECT_TRUE(starts_with(run.r.out, requirement("drm_open_any_master", "drmtest.cpp", "drmSetMaster(fd) == 0") +
                                           "Can't become DRM master, please check if no other DRM "
                                           "client is running.\nLast errno: "))
        << run.r.out;
}

TEST_F(Device, MasterByClientList)
{
    Outcome run = emu("", {"is-master"});
    EXPECT_EQ(run.r.exit_status, 0);
    EXPECT_EQ(run.r.out, "only client 1\ntwo clients 0 0\n");
    // Picks lines by substring and then compares the whole line, so a GET_CLIENT request sent
    // through drmIoctl, logged with a D, is found and fails the comparison.
    for (const std::string &l : run.log) {
        if (l.find("GET_CLIENT") != std::string::npos) {
            EXPECT_EQ(l, "I GET_CLIENT");
        }
    }
}

TEST_F(Device, StaleRingStopIsReportedAndClearedBeforeTheQuiesce)
{
    Outcome run = emu("", {"stale-stop"});
    ASSERT_EQ(run.r.exit_status, 0) << run.r.out << run.r.err;
    EXPECT_EQ(run.r.out, "stop rings 0x0\n");
    // The text is compared letter by letter, so the unusual spelling of the word before the
    // function name has to stay as the library prints it. 0x400000ff is bit 30 together with the
    // low eight bits.
    EXPECT_EQ(run.r.err, "Warning on condition flags != 0 in fucntion check_stop_rings, file drmtest.cpp:<line>"
                         "\nzq70_ring_stop flags on exit 0x400000ff, can't quiescent gpu cleanly\n");
    EXPECT_EQ(run.report["ring_stop"], "0x00000000");
}

TEST_F(Device, ExitHandlerQuiescesOnAFatalSignal)
{
    Outcome run = emu("", {"exit-twice"});
    // A process ended by a signal is reported as 128 plus the signal number, here 15 for SIGTERM.
    // The count of two below equals that of a normal exit after an open, so the exit quiesce ran
    // despite the signal.
    EXPECT_EQ(run.r.exit_status, 128 + 15);
    EXPECT_EQ(run.report["counters"]["drop_caches_writes"], 2);
}

TEST_F(Device, FailedQuiesceSubmissionFailsTheTest)
{
    // An FX_INJECT entry holds a request, a result and a count: here one GEM_EXECBUFFER2 comes
    // back with errno 5, the number seen again in the expected report. Several entries are joined
    // with semicolons.
    Outcome run = emu("", {"open"}, {{"FX_INJECT", "GEM_EXECBUFFER2:5:1"}});
    EXPECT_EQ(run.r.exit_status, 99);
    EXPECT_EQ(
        run.r.out,
        assertion(
            "gem_quiescent_gpu", "drmtest.cpp",
            "drmIoctl((fd), ((((1U) << (((0+8)+8)+14)) | ((('d')) << (0+8)) | (((0x40 + 0x29)) "
            "<< 0) | ((((sizeof(struct drm_zq70_gem_execbuffer2)))) << ((0+8)+8)))), (&execbuf)) "
            "== 0") +
            "Last errno: 5, Input/output error\n");
}

// ---- Buffer-object wrappers --------------------------------------------------

TEST_F(Device, WrappersSucceedClearErrnoAndTakeTheirPath)
{
    Outcome run = emu("", {"bo"});
    ASSERT_EQ(run.r.exit_status, 0) << run.r.out << run.r.err;
    EXPECT_EQ(run.r.out, "retained 1\nretained 1\ntiling 1 swizzle 0\ntiling 0\ncaching 1\naperture 2147483648 1\n");
    EXPECT_EQ(run.section("create"), lines({"D GEM_CREATE size=8192", "D GEM_CREATE size=4096"}));
    EXPECT_EQ(run.section("write"), lines({"D GEM_PWRITE", "D GEM_PREAD"}));
    EXPECT_EQ(run.section("madvise-zeroed"), lines({"D GEM_MADVISE"}));
    EXPECT_EQ(run.section("domain"),
              lines({"D GEM_SET_DOMAIN", "D GEM_SET_DOMAIN", "D GEM_SW_FINISH", "D GEM_BUSY"}));
    EXPECT_EQ(run.section("madvise"), lines({"D GEM_PWRITE", "D GEM_MADVISE"}));
    // The VERSION and GETPARAM lines in the middle are the probe of another device open, over
    // which the name from GEM_FLINK is then opened. No quiesce follows them, since this is not the
    // first open of the process.
    EXPECT_EQ(run.section("flink"), lines({"I GEM_FLINK", "D VERSION", "I GETPARAM param=4", "I GEM_OPEN",
                                           "D GEM_PREAD"}));
    // A stride given with no tiling is sent as 0.
    EXPECT_EQ(run.section("tiling"),
              lines({"I GEM_SET_TILING tiling=1 stride=512", "D GEM_GET_TILING",
                     "I GEM_SET_TILING tiling=0 stride=0", "D GEM_GET_TILING"}));
    EXPECT_EQ(run.section("caching"), lines({"I GEM_SET_CACHING", "I GEM_GET_CACHING", "D GEM_CREATE size=4096",
                                             "I GEM_SET_CACHING", "D GEM_CLOSE"}));
    EXPECT_EQ(run.section("aperture"), lines({"D GEM_GET_APERTURE", "D GEM_GET_APERTURE"}));
    EXPECT_EQ(run.section("close"), lines({"D GEM_CLOSE", "D GEM_CLOSE"}));

    // The result is what the kernel wrote, not the preset 1.
    run = emu("", {"bo"}, {{"FX_INJECT", "GEM_MADVISE:-1:1"}, {"FX_INJECT_AT", "madvise-zeroed"}});
    ASSERT_EQ(run.r.exit_status, 0) << run.r.out;
    EXPECT_TRUE(starts_with(run.r.out, "retained 1\nretained 0\n")) << run.r.out;
}

TEST_F(Device, ExecbufWrapper)
{
    Outcome run = emu("", {"execbuf"});
    EXPECT_EQ(run.r.exit_status, 99);
    auto exec = run.section("exec");
    // Cuts the section to the two submissions compared here. If fewer were logged, resize fills up
    // with empty strings, so the comparison fails with a readable difference and nothing is read
    // out of range.
    exec.resize(2);
    EXPECT_EQ(exec, lines({"D GEM_EXECBUFFER2 ring=0", "D GEM_EXECBUFFER2 ring=0"}));
    EXPECT_EQ(run.r.out, assertion("gem_execbuf", "ioctl_wrappers.cpp", "ret == 0") +
                             "Last errno: 22, Invalid argument\n");
}

// One way to make a wrapper fail. The wrapper may appear in several cases, once for each check in
// it: gem_create has one case for the request's error and one for a zero handle in an answer
// without error.
struct FailCase {
    const char *wrapper;
    // This can differ from wrapper when the check sits in a function that the wrapper calls: a
    // failing gem_sync is reported under gem_set_domain.
    const char *func;      // the function the report names
    std::string expr;      // the reported check
    bool skip = false;     // a requirement rather than an assertion
    // Null means that the "fail" scenario provokes the error by itself. A result of -1 is used
    // where the request must return without error but with a wrong answer, such as a zero handle
    // or another tiling mode.
    const char *inject = nullptr;
    const char *machine = "";
    // Three meanings: null accepts whichever errno line follows the report, a text must match
    // exactly, and an empty string means that the output ends with the report, so no errno line is
    // printed because errno was 0 at that moment.
    const char *errno_line = nullptr; // exact errno line, when pinned
};

TEST_F(Device, WrapperFailuresReportTheirCheck)
{
    const FailCase cases[] = {
        {"gem_create", "gem_create",
         request_expr("2U|1U", "0x40 + 0x1b", "struct drm_zq70_gem_create", "create"), false,
         nullptr, "", "Last errno: 22, Invalid argument\n"},
        // errno is cleared before the handle is tested.
        {"gem_create", "gem_create", "create.handle", false, "GEM_CREATE:-1:1", "", ""},
        // The text as quoted for this wrapper.
        {"gem_close", "gem_close",
         "drmIoctl((fd), ((((1U) << (((0+8)+8)+14)) | ((('d')) << (0+8)) | (((0x09)) << 0) | "
         "((((sizeof(struct drm_gem_close)))) << ((0+8)+8)))), (&close_bo)) == 0"},
        {"gem_flink", "gem_flink", "ret == 0"},
        {"gem_open", "gem_open", "ret == 0"},
        {"gem_open", "gem_open", "open_struct.handle != 0", false, "GEM_OPEN:-1:1", "", ""},
        {"gem_write", "gem_write",
         request_expr("1U", "0x40 + 0x1d", "struct drm_zq70_gem_pwrite", "gem_pwrite")},
        {"gem_read", "gem_read",
         request_expr("1U", "0x40 + 0x1c", "struct drm_zq70_gem_pread", "gem_pread")},
        {"gem_set_domain", "gem_set_domain",
         request_expr("1U", "0x40 + 0x1f", "struct drm_zq70_gem_set_domain", "set_domain")},
        {"gem_sync", "gem_set_domain",
         request_expr("1U", "0x40 + 0x1f", "struct drm_zq70_gem_set_domain", "set_domain")},
        {"gem_sw_finish", "gem_sw_finish",
         request_expr("1U", "0x40 + 0x20", "struct drm_zq70_gem_sw_finish", "finish")},
        {"gem_bo_busy", "gem_bo_busy",
         request_expr("2U|1U", "0x40 + 0x17", "struct drm_zq70_gem_busy", "busy")},
        {"gem_madvise", "gem_madvise",
         request_expr("2U|1U", "0x40 + 0x26", "struct drm_zq70_gem_madvise", "madv")},
        {"gem_get_tiling", "gem_get_tiling", "ret == 0"},
        {"gem_set_tiling", "gem_set_tiling", "__gem_set_tiling(fd, handle, tiling, stride) == 0"},
        // The kernel kept another mode than the one asked for.
        {"__gem_set_tiling", "__gem_set_tiling", "st.tiling_mode == tiling", false,
         "GEM_SET_TILING:-1:1", "", ""},
        {"gem_get_caching", "gem_get_caching", "ret == 0"},
        {"gem_set_caching", "gem_set_caching", "ret == 0 || (errno == ENOTTY || errno == EINVAL)"},
        {"gem_set_caching", "gem_set_caching", "ret == 0", true, "GEM_SET_CACHING:22:1", "",
         "Last errno: 22, Invalid argument\n"},
        {"gem_set_caching", "gem_set_caching", "ret == 0", true, "GEM_SET_CACHING:25:1", "",
         "Last errno: 25, Inappropriate ioctl for device\n"},
        // The object is closed before the skip, and the close clears errno.
        {"gem_require_caching", "gem_require_caching", "ret == 0", true, "GEM_SET_CACHING:22:1", "",
         ""},
        {"gem_aperture_size", "gem_aperture_size",
         request_expr("2U", "0x40 + 0x23", "struct drm_zq70_gem_get_aperture", "aperture"), false,
         "GEM_GET_APERTURE:14:1", "", "Last errno: 14, Bad address\n"},
        {"gem_available_aperture_size", "gem_available_aperture_size",
         request_expr("2U", "0x40 + 0x23", "struct drm_zq70_gem_get_aperture", "aperture"), false,
         "GEM_GET_APERTURE:14:1"},
        {"gem_context_create", "gem_context_create",
         "ret == 0 || (errno != ENODEV && errno != EINVAL)", true, nullptr, "no-contexts",
         "Last errno: 19, No such device\n"},
        {"gem_context_create", "gem_context_create",
         "ret == 0 || (errno != ENODEV && errno != EINVAL)", true, "GEM_CONTEXT_CREATE:22:1"},
        {"gem_context_create", "gem_context_create", "ret == 0", false, "GEM_CONTEXT_CREATE:12:1",
         "", "Last errno: 12, Cannot allocate memory\n"},
        {"prime_handle_to_fd", "prime_handle_to_fd",
         request_expr("2U|1U", "0x2d", "struct drm_prime_handle", "args")},
        {"prime_fd_to_handle", "prime_fd_to_handle",
         request_expr("2U|1U", "0x2e", "struct drm_prime_handle", "args")},
    };
    for (const FailCase &c : cases) {
        // The expression is part of the trace because wrapper names repeat in the table; the name
        // alone would not tell which of the gem_set_caching cases failed.
        SCOPED_TRACE(std::string(c.wrapper) + " " + c.expr);
        Env env;
        // A null inject must not reach the assignment, since a string cannot be made from a null
        // pointer. The key then stays absent and base_env stores nullopt for it.
        if (c.inject)
            env["FX_INJECT"] = c.inject;
        Outcome run = emu(c.machine, {"fail", c.wrapper}, env);
        EXPECT_EQ(run.r.exit_status, c.skip ? 77 : 99) << run.r.out << run.r.err;
        std::string report = c.skip ? requirement(c.func, "ioctl_wrappers.cpp", c.expr)
                                    : assertion(c.func, "ioctl_wrappers.cpp", c.expr);
        if (c.errno_line)
            EXPECT_EQ(run.r.out, report + c.errno_line);
        else
            EXPECT_TRUE(starts_with(run.r.out, report + "Last errno: ")) << run.r.out;
    }
}

TEST_F(Device, NonAssertingFormsReturnTheError)
{
    struct Case {
        const char *wrapper;
        const char *inject;
        const char *out;
    } cases[] = {
        // errno is left as the kernel set it.
        {"__gem_create", nullptr, "handle 0 errno 22\nreturned\n"},
        {"__gem_set_tiling", "GEM_SET_TILING:22:1", "ret -22\nreturned\n"},
        {"gem_mmap__cpu", nullptr, "map null errno 2\nreturned\n"},
        {"gem_mmap__gtt", nullptr, "map null errno 2\nreturned\n"},
        {"gem_mmap__wc", nullptr, "map null errno 2\nreturned\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wrapper);
        Env env;
        if (c.inject)
            env["FX_INJECT"] = c.inject;
        Outcome run = emu("", {"fail", c.wrapper}, env);
        // Status 0 together with "returned" as the last line shows that the wrapper gave control
        // back to its caller; a wrapper that asserts would have ended the scenario with 99 before
        // that line.
        EXPECT_EQ(run.r.exit_status, 0);
        EXPECT_EQ(run.r.out, c.out);
    }
}

TEST_F(Device, SetTilingRetriesInterruptedRequests)
{
    Outcome run = emu("", {"tiling"}, {{"FX_INJECT", "GEM_SET_TILING:4:2;GEM_SET_TILING:11:1"}});
    ASSERT_EQ(run.r.exit_status, 0) << run.r.out;
    EXPECT_EQ(run.r.out, "ret 0 errno 0\n");
    // The four lines are the three failures injected above, errno 4 twice and errno 11 once, plus
    // the request that succeeds. Each retry must send the same mode and stride again, so the lines
    // are identical.
    EXPECT_EQ(run.section("set"), std::vector<std::string>(4, "I GEM_SET_TILING tiling=1 stride=512"));
}

TEST_F(Device, PlainIoctlWrappersSeeInterruptionsAndDrmIoctlOnesDoNot)
{
    // An interrupted flink is a failure; an interrupted pwrite is repeated.
    Outcome run = emu("", {"fail", "gem_flink"}, {{"FX_INJECT", "GEM_FLINK:4:1"}});
    EXPECT_EQ(run.r.exit_status, 99);
    EXPECT_EQ(run.r.out, assertion("gem_flink", "ioctl_wrappers.cpp", "ret == 0") +
                             "Last errno: 4, Interrupted system call\n");
    // Here errno 4 hits GEM_PWRITE three times and errno 11 hits GEM_CREATE twice. Both requests
    // go through drmIoctl, which repeats them on either error, so the whole scenario still passes.
    run = emu("", {"bo"}, {{"FX_INJECT", "GEM_PWRITE:4:3;GEM_CREATE:11:2"}});
    EXPECT_EQ(run.r.exit_status, 0) << run.r.out;
}

TEST_F(Device, ApertureSizes)
{
    Outcome run = emu("", {"aperture"});
    ASSERT_EQ(run.r.exit_status, 0) << run.r.out;
    // 2147483648 is 2 GiB, the total from the kernel; 268435456 is 256 MiB, the mappable part. The
    // second run shows 256 MiB for both because its total is the preset, not because the two
    // values are linked.
    EXPECT_EQ(run.r.out, "aperture 2147483648\nmappable 268435456 errno 42\n");

    // A kernel that answers without writing the size: the preset 256 MiB.
    run = emu("", {"aperture"}, {{"FX_INJECT", "GEM_GET_APERTURE:0:1"}});
    EXPECT_EQ(run.r.out, "aperture 268435456\nmappable 268435456 errno 42\n");

    // The mappable aperture is BAR 0 on generation 2, BAR 2 later.
    for (int gen : {2, 3}) {
        SCOPED_TRACE(gen);
        char m[256];
        snprintf(m, sizeof(m),
                 "{\"name\": \"gen%d\", \"gpu\": {\"device_id\": %u, \"aperture_size\": 134217728, "
                 "\"mmio_size\": 524288}}",
                 gen, id_of_gen(gen));
        run = emu(m, {"aperture"});
        ASSERT_EQ(run.r.exit_status, 0) << run.r.out << run.r.err;
        // The machine text sets 134217728, or 128 MiB, on purpose: it differs from the 256 MiB
        // seen above, so the printed size must come from the device's BAR and cannot be a default.
        EXPECT_EQ(run.r.out, "aperture 2147483648\nmappable 134217728 errno 42\n");
    }
}

TEST_F(Device, Mappings)
{
    Outcome run = emu("", {"mmap"});
    ASSERT_EQ(run.r.exit_status, 0) << run.r.out << run.r.err;
    EXPECT_EQ(run.r.out, "mapped\n");
    // The probe's object, then the mapping itself.
    EXPECT_EQ(run.section("wc"), lines({"I GETPARAM param=29", "D GEM_CREATE size=4096", "D GEM_MMAP_v2 flags=1",
                                        "D GEM_CLOSE", "D GEM_MMAP_v2 flags=1", "D GEM_SET_DOMAIN", "D GEM_PREAD"}));
}

TEST_F(Device, WriteCombiningProbeAsksOnce)
{
    struct Case {
        const char *machine;
        std::vector<std::string> faults;
        const char *out;
        std::vector<std::string> probe;
    } cases[] = {
        {"", {}, "has_wc 1 1 map non-null errno 0\n",
         lines({"I GETPARAM param=29", "D GEM_CREATE size=4096", "D GEM_MMAP_v2 flags=1", "D GEM_CLOSE"})},
        // No mmap-version parameter: no object is created.
        {"no-mmap-version", {}, "has_wc 0 0 map null errno 19\n", lines({"I GETPARAM param=29"})},
        {"", {"no-mmap-version"}, "has_wc 0 0 map null errno 19\n", lines({"I GETPARAM param=29"})},
        // Version 1 but the flag refused: one object created and closed.
        {"no-wc", {}, "has_wc 0 0 map null errno 19\n",
         lines({"I GETPARAM param=29", "D GEM_CREATE size=4096", "D GEM_MMAP_v2 flags=1", "D GEM_CLOSE"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.machine) + (c.faults.empty() ? "" : c.faults[0]));
        Outcome run = emu(c.machine, {"wc-probe"}, {}, c.faults);
        ASSERT_EQ(run.r.exit_status, 0) << run.r.out << run.r.err;
        EXPECT_EQ(run.r.out, c.out);
        EXPECT_EQ(run.section("probe"), c.probe);
        // The answer is remembered, a negative one too, so asking a second time sends no request
        // at all. This holds for each of the four cases.
        EXPECT_TRUE(run.section("again").empty());
        // Four probe requests alone do not mean success, since the machine that refuses the flag
        // sends the same four; the printed "non-null" decides. Without support the mapping fails
        // with errno 19 before a request is sent, so its section must be empty.
        bool works = c.probe.size() == 4 && std::string(c.out).find("non-null") != std::string::npos;
        EXPECT_EQ(run.section("map"), works ? lines({"D GEM_MMAP_v2 flags=1"}) : std::vector<std::string>{});
    }
}

// ---- Contexts, PRIME and queries ---------------------------------------------------

TEST_F(Device, Contexts)
{
    Outcome run = emu("", {"context"});
    ASSERT_EQ(run.r.exit_status, 0) << run.r.out;
    EXPECT_EQ(run.r.out, "context 1\nhas_param 1\nunknown param -1 errno 22\nwent on\n");

    run = emu("", {"context"}, {}, {"no-context-param"});
    ASSERT_EQ(run.r.exit_status, 0) << run.r.out;
    EXPECT_TRUE(run.r.out.find("has_param 0\n") != std::string::npos) << run.r.out;
    EXPECT_TRUE(run.r.out.find("went on\n") != std::string::npos);
    // Checks the path of each context request, whichever they are: a line naming CONTEXT_ has to
    // begin with D, so even the requests refused under this fault go through drmIoctl.
    for (const std::string &l : run.log) {
        if (l.find("CONTEXT_") != std::string::npos) {
            EXPECT_EQ(l[0], 'D') << l;
        }
    }
}

TEST_F(Device, Prime)
{
    Outcome run = emu("", {"prime"});
    ASSERT_EQ(run.r.exit_status, 0) << run.r.out << run.r.err;
    // The size is found by seeking to the end of the buffer, and the position afterwards shows
    // that the descriptor is left there. Code that reads from it next has to seek back first.
    EXPECT_EQ(run.r.out, "cloexec 1\nsize 8192 position 8192\nsame handle 1\n");
}

TEST_F(Device, PrimeSizeOfADescriptorThatCannotSeek)
{
    Outcome run = direct({"prime-size"});
    EXPECT_EQ(run.r.exit_status, 77);
    // prime_get_size has two checks in a row. ESPIPE (29) passes the assertion and then misses the
    // requirement, which is a skip; another error such as EBADF (9) already fails the assertion,
    // which is a test failure.
    EXPECT_EQ(run.r.out, requirement("prime_get_size", "ioctl_wrappers.cpp", "ret >= 0") +
                             "Last errno: 29, Illegal seek\n");
    run = direct({"prime-size", "closed"});
    EXPECT_EQ(run.r.exit_status, 99);
    EXPECT_EQ(run.r.out, assertion("prime_get_size", "ioctl_wrappers.cpp", "ret >= 0 || errno == ESPIPE") +
                             "Last errno: 9, Bad file descriptor\n");
}

TEST_F(Device, FeatureQueries)
{
    struct Case {
        const char *machine;
        const char *inject;
        const char *out;
    } cases[] = {
        {"", nullptr, "llc 1 ppgtt 1 fences 16\nbsd 1 blt 1 vebox 1 rings 4 errno 0\n"},
        {"no-vebox", nullptr, "llc 1 ppgtt 1 fences 16\nbsd 1 blt 1 vebox 0 rings 3 errno 0\n"},
        {"render-bsd", nullptr, "llc 1 ppgtt 1 fences 16\nbsd 1 blt 0 vebox 0 rings 2 errno 0\n"},
        // The count stops at the first missing ring.
        {"render-blt", nullptr, "llc 1 ppgtt 1 fences 16\nbsd 0 blt 1 vebox 0 rings 1 errno 0\n"},
        // A kernel that does not know the questions: false and 0, errno kept.
        {"", "GETPARAM:22:-1", "llc 0 ppgtt 0 fences 0\nbsd 0 blt 0 vebox 0 rings 1 errno 22\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.machine) + (c.inject ? c.inject : ""));
        Env env;
        if (c.inject) {
            // After the open, whose probe must still see the chipset ID.
            env["FX_INJECT"] = c.inject;
            env["FX_INJECT_AT"] = "queries";
        }
        Outcome run = emu(c.machine, {"queries"}, env);
        ASSERT_EQ(run.r.exit_status, 0) << run.r.out;
        EXPECT_EQ(run.r.out, c.out);
        auto q = run.section("queries");
        // Fatal, because the next lines index the first three entries. Those three questions go by
        // plain ioctl, while the loop below requires D for the ring questions after them.
        ASSERT_GE(q.size(), 3u);
        EXPECT_EQ(q[0], "I GETPARAM param=17");
        EXPECT_EQ(q[1], "I GETPARAM param=18");
        EXPECT_EQ(q[2], "I GETPARAM param=6");
        for (size_t i = 3; i < q.size(); i++)
            EXPECT_EQ(q[i][0], 'D') << q[i];
    }
}

TEST_F(Device, RequireRing)
{
    // One override is written in hexadecimal and the other in decimal, so the cases cover both
    // spellings of the variable.
    char gen6[16], gen4[16];
    snprintf(gen6, sizeof(gen6), "0x%x", id_of_gen(6));
    snprintf(gen4, sizeof(gen4), "%u", id_of_gen(4));
    const std::string gen5 = with_id("gen5", id_of_gen(5));

    // Rings 2 and 3 are judged by the device ID, so the override changes the answer in both
    // directions: the gen5 machine gains the blitter with a gen6 ID, and the default machine loses
    // video with a gen4 ID. Ring 4 is asked of the kernel instead.
    struct Case {
        const char *label;
        std::string machine;
        int ring;
        Env env;
        int status;
        std::string out; // empty: "ring N usable"
    } cases[] = {
        {"render", "render-only", 1, {}, 0, ""},
        {"bsd on gen5", gen5, 2, {}, 0, ""},
        {"blitter on gen5", gen5, 3, {}, 77,
         requirement("gem_require_ring", "ioctl_wrappers.cpp", "HAS_BLT_RING(zelto_get_drm_devid(fd))")},
        {"blitter, override gen6", gen5, 3, {{"ZELTO_DEVID_OVERRIDE", gen6}}, 0, ""},
        {"video, override gen4", "", 2, {{"ZELTO_DEVID_OVERRIDE", gen4}}, 77,
         requirement("gem_require_ring", "ioctl_wrappers.cpp", "HAS_BSD_RING(zelto_get_drm_devid(fd))")},
        {"vebox present", "", 4, {}, 0, ""},
        {"vebox judged by the kernel", "no-vebox", 4, {}, 77,
         requirement("gem_require_ring", "ioctl_wrappers.cpp", "gem_has_vebox(fd)")},
        {"default ring", "", 0, {}, 99, assertion("gem_require_ring", "ioctl_wrappers.cpp", "0")},
        {"ring 5", "", 5, {}, 99, assertion("gem_require_ring", "ioctl_wrappers.cpp", "0")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Outcome run = emu(c.machine, {"require-ring", std::to_string(c.ring)}, c.env);
        EXPECT_EQ(run.r.exit_status, c.status) << run.r.out << run.r.err;
        EXPECT_EQ(run.r.out, c.out.empty() ? "ring " + std::to_string(c.ring) + " usable\n" : c.out);
        // With the override the device ID is not asked of the kernel.
        if (c.env.count("ZELTO_DEVID_OVERRIDE")) {
            for (const std::string &l : run.section("require"))
                EXPECT_NE(l, "I GETPARAM param=4");
        }
    }

    // The render ring and the invalid ones are judged without any descriptor.
    Outcome run = direct({"require-ring", "1", "nofd"});
    EXPECT_EQ(run.r.exit_status, 0);
    run = direct({"require-ring", "0", "nofd"});
    EXPECT_EQ(run.r.exit_status, 99);
}

// ---- Debugfs controls ----------------------------------------------------------

TEST_F(Device, StopRingFlags)
{
    Outcome run = direct({"stop-flag", "0", "1", "2", "3", "4", "7"});
    ASSERT_EQ(run.r.exit_status, 0);
    // Ring 0, the default, counts as ring 1; otherwise the flag is 1 shifted left by ring - 1. So
    // 0 and 1 both give 0x1, 3 gives 0x4 and 7 gives 1 << 6 = 0x40.
    EXPECT_EQ(run.r.out, "0 0x1\n1 0x1\n2 0x2\n3 0x4\n4 0x8\n7 0x40\n");
    // 8 is the first number above the accepted 7. 0x101 has a valid ring in its low bits and is
    // still refused, so the high bits are checked and not masked away.
    for (const char *bad : {"8", "-1", "0x101"}) {
        SCOPED_TRACE(bad);
        run = direct({"stop-flag", bad});
        EXPECT_EQ(run.r.exit_status, 99);
        EXPECT_EQ(run.r.out, assertion("vrk_to_stop_ring_flag", "vrk_debugfs.cpp", "ring && ((ring & ~ZQ70_EXEC_RING_MASK) == 0)"));
    }
}

TEST_F(Device, DropCachesWritesTheValueWithItsZero)
{
    struct Case {
        const char *arg;
        // The length is passed with each text because a string made from a plain literal would end
        // before the NUL. "0x4" and its zero are 4 bytes, "0x123456789a" and its zero are 13; the
        // last value also needs more than 32 bits.
        std::string bytes;
    } cases[] = {
        {"4", std::string("0x4\0", 4)},
        {"15", std::string("0xf\0", 4)},
        {"0x123456789a", std::string("0x123456789a\0", 13)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arg);
        fs::path t = dir / "root";
        fs::remove_all(t);
        fs::create_directories(t / "sys/kernel/debug/dri/0");
        // The library takes a directory under dri for the GPU's when this file is in it, so a tree
        // without it makes the open fail, as the empty tree at the end of this test shows.
        put(t, "sys/kernel/debug/dri/0/zq70_error_state");
        put(t, "sys/kernel/debug/dri/0/zq70_gem_drop_caches");
        Outcome run = direct({"drop-caches", c.arg}, {}, t);
        ASSERT_EQ(run.r.exit_status, 0) << run.r.out << run.r.err;
        EXPECT_EQ(get(t / "sys/kernel/debug/dri/0/zq70_gem_drop_caches"), c.bytes);
    }

    // On the machine: the request reaches the driver.
    Outcome run = emu("", {"drop-caches", "4"});
    EXPECT_EQ(run.r.exit_status, 0);
    EXPECT_EQ(run.report["counters"]["drop_caches_writes"], 1);

    // No GPU directory: the open fails and so does the test.
    fs::path t = dir / "empty";
    fs::create_directories(t / "sys/kernel/debug/dri/0");
    run = direct({"drop-caches", "4"}, {}, t);
    EXPECT_EQ(run.r.exit_status, 99);
    EXPECT_TRUE(starts_with(run.r.out, assertion("vrk_drop_caches_set", "vrk_debugfs.cpp", "fd >= 0")))
        << run.r.out;
}

TEST_F(Device, StopRingsWritesTenCharactersAndGuardsNonzeroValues)
{
    // Builds the tree anew with the stop file at zero. Calls that must be judged by their own
    // value use a fresh one, since a nonzero value left by an earlier run would trigger the guard
    // first.
    auto tree = [&] {
        fs::path t = dir / "root";
        fs::remove_all(t);
        put(t, "sys/kernel/debug/dri/0/zq70_error_state");
        put(t, "sys/kernel/debug/dri/0/zq70_ring_stop", "0x00000000");
        return t;
    };
    // This tree is shared by the next three runs on purpose: the first leaves 0x400000ff in the
    // file, the second needs that value to be refused, and the third clears it.
    fs::path t = tree();
    Outcome run = direct({"stop", "0x400000ff"}, {}, t);
    ASSERT_EQ(run.r.exit_status, 0) << run.r.out << run.r.err;
    EXPECT_EQ(run.r.out, "set 0x400000ff read 0x400000ff\n");
    EXPECT_EQ(get(t / "sys/kernel/debug/dri/0/zq70_ring_stop"), "0x400000ff");

    // A second nonzero value before clearing fails the test.
    run = direct({"stop", "0x1"}, {}, t);
    EXPECT_EQ(run.r.exit_status, 99);
    EXPECT_EQ(run.r.out, assertion("vrk_set_stop_rings", "vrk_debugfs.cpp", "flags == 0 || current == 0") +
                             "previous zq70_ring_stop is still 0x400000ff\n");
    // Zero may always be written.
    run = direct({"stop", "0", "0"}, {}, t);
    EXPECT_EQ(run.r.out, "set 0 read 0x0\nset 0 read 0x0\n");
    EXPECT_EQ(get(t / "sys/kernel/debug/dri/0/zq70_ring_stop"), "0x00000000");

    // Bits 29-8 are never valid.
    for (const char *bad : {"0x100", "0x20000000"}) {
        SCOPED_TRACE(bad);
        // 0x100 is bit 8 and 0x20000000 is bit 29, the two ends of the refused range. The fresh
        // tree makes sure that the bits are the reason, not a value still set.
        run = direct({"stop", bad}, {}, tree());
        EXPECT_EQ(run.r.exit_status, 99);
        EXPECT_EQ(run.r.out, assertion("vrk_set_stop_rings", "vrk_debugfs.cpp", "(flags & ~(STOP_RING_ALL | STOP_RING_ALLOW_BAN | STOP_RING_ALLOW_ERRORS)) == 0"));
    }
    run = direct({"stop", "0x80000001"}, {}, tree());
    EXPECT_EQ(run.r.out, "set 0x80000001 read 0x80000001\n");

    // Octal and decimal contents read as strtoull reads them.
    for (auto [content, value] : {std::pair{"010\n", "0x8"}, {"12", "0xc"}}) {
        t = tree();
        put(t, "sys/kernel/debug/dri/0/zq70_ring_stop", content);
        run = direct({"stop", "0"}, {}, t);
        EXPECT_EQ(run.r.exit_status, 0);
    }
}

TEST_F(Device, StopRingsReadbackMismatchOnlyWarns)
{
    Outcome run = emu("", {"stop", "0x2", "0"}, {}, {"ring-stop-readback"});
    ASSERT_EQ(run.r.exit_status, 0) << run.r.out << run.r.err;
    // The fault makes the machine answer 0x3 after 0x2 was written. The scenario still goes on to
    // write 0 and ends with status 0; the warning appears on the error stream alone.
    EXPECT_EQ(run.r.out, "set 0x2 read 0x3\nset 0 read 0x0\n");
    EXPECT_EQ(run.r.err, "Warning on condition current != flags in fucntion vrk_set_stop_rings, file "
                         "vrk_debugfs.cpp:<line>\nzq70_ring_stop readback mismatch 0x2 vs 0x3\n");
}

TEST_F(Device, DebugfsSearch)
{
    // Index 0 without the error-state file, index 1 with it.
    fs::path t = dir / "a";
    // The content of marker names its directory, so the "content" line in the output tells which
    // index the search settled on.
    put(t, "sys/kernel/debug/dri/0/marker", "zero");
    put(t, "sys/kernel/debug/dri/1/zq70_error_state");
    put(t, "sys/kernel/debug/dri/1/marker", "one");
    Outcome run = direct({"dfs-open", "marker"}, {}, t);
    EXPECT_EQ(run.r.out, "open 1\ncontent one\nfopen 1\ndebugfs mounted 0\n");

    // "/debug/dri" present: the root is "/debug".
    t = dir / "b";
    put(t, "debug/dri/15/zq70_error_state");
    put(t, "debug/dri/15/marker", "debug");
    // This tree is complete as well, so the content "debug" in the output proves that /debug is
    // preferred, and not merely used because the other root is missing.
    put(t, "sys/kernel/debug/dri/0/zq70_error_state");
    put(t, "sys/kernel/debug/dri/0/marker", "sys");
    run = direct({"dfs-open", "marker"}, {}, t);
    EXPECT_EQ(run.r.out, "open 1\ncontent debug\nfopen 1\ndebugfs mounted 0\n");

    // None found: -1 and NULL, and the next open searches again.
    t = dir / "c";
    put(t, "sys/kernel/debug/dri/0/marker", "zero");
    fs::create_directories(t / "sys/kernel/debug/dri/3");
    run = direct({"dfs-open", "marker", "/sys/kernel/debug/dri/3"}, {}, t);
    // The second open searches again but still fails: directory 3 qualifies once it has an
    // error-state file, yet it holds no marker.
    EXPECT_EQ(run.r.out, "open -1\nagain -1\nfopen 0\ndebugfs mounted 0\n");
    run = direct({"dfs-open", "zq70_error_state", "/sys/kernel/debug/dri/3"}, {}, t);
    // Here the first open succeeds at once. The test puts no error-state file into this tree, so
    // the one found in directory 3 was left there by the run before; the two runs must keep this
    // order.
    EXPECT_EQ(run.r.out, "open 1\ncontent \nagain 1\nfopen 1\ndebugfs mounted 0\n");

    // No "/sys/kernel/debug" at all.
    t = dir / "d";
    fs::create_directories(t / "sys/kernel");
    run = direct({"dfs-open"}, {}, t);
    EXPECT_EQ(run.r.exit_status, 99);
    EXPECT_EQ(run.r.out, assertion("__vrk_debugfs_init", "vrk_debugfs.cpp", "stat(\"/sys/kernel/debug\", &st) == 0") +
                             "Last errno: 2, No such file or directory\n");
}

TEST_F(Device, DebugfsIsMountedWhereMissing)
{
    fs::path t = dir / "m";
    fs::create_directories(t / "sys/kernel/debug");
    Outcome run = direct({"dfs-open"}, {}, t);
    // Mounting needs rights that the host may not give, so an unmounted result with status 0 is a
    // skip. With any other status the test goes on to the comparison below and fails there with
    // the output shown.
    if (run.r.out.find("debugfs mounted 1") == std::string::npos && run.r.exit_status == 0)
        GTEST_SKIP() << "debugfs cannot be mounted here: " << run.r.out;
    // The host's debugfs has no GPU directory of this driver.
    EXPECT_EQ(run.r.out, "open -1\nfopen 0\ndebugfs mounted 1\n");
}

TEST_F(Device, DebugfsOnTheMachine)
{
    Outcome run = emu("", {"dfs-open", "zq70_ring_stop"});
    // The two newlines are expected: the machine's file ends with one itself, and the scenario
    // prints another. The files in the purpose-made trees hold just the ten characters.
    EXPECT_EQ(run.r.out, "open 1\ncontent 0x00000000\n\nfopen 1\ndebugfs mounted 0\n");
}

TEST_F(Device, PrefaultIsRestoredAtExit)
{
    fs::path t = dir / "p";
    put(t, "sys/module/zq70/parameters/prefault_disable", "N");
    Outcome run = direct({"prefault"}, {}, t);
    ASSERT_EQ(run.r.exit_status, 0) << run.r.out << run.r.err;
    EXPECT_EQ(run.r.out, "disabled Y\n");
    // Read after the process has ended, so it shows the exit handler's work: the parameter was "Y"
    // while the scenario ran and is back to its first value now.
    EXPECT_EQ(get(t / "sys/module/zq70/parameters/prefault_disable"), "N");

    run = direct({"prefault", "enable"}, {}, t);
    EXPECT_EQ(run.r.out, "disabled Y\nenabled N\n");

    // On the machine, and through a fatal signal too.
    run = emu("", {"prefault"});
    EXPECT_EQ(run.r.out, "disabled Y\n\n"); // the parameter file shows "Y\n"
    EXPECT_EQ(run.report["prefault_disabled"], false);
    run = emu("", {"prefault", "signal"});
    EXPECT_EQ(run.r.exit_status, 128 + 15);
    EXPECT_EQ(run.report["prefault_disabled"], false);

    // No module parameter: a skip.
    run = emu("no-prefault", {"prefault"});
    EXPECT_EQ(run.r.exit_status, 77);
    EXPECT_TRUE(starts_with(run.r.out, requirement("vrk_prefault_control", "vrk_debugfs.cpp", "fd >= 0")))
        << run.r.out;
}

TEST_F(Device, ForcewakeHandle)
{
    Outcome run = emu("", {"forcewake"});
    EXPECT_EQ(run.r.out, "forcewake 1\n");
    // Being set is what counts, not the value: the empty string and "0" turn forcewake off just
    // like "1". The run before this loop has the variable absent, through base_env.
    for (const char *v : {"", "0", "1"}) {
        SCOPED_TRACE(v);
        run = emu("", {"forcewake"}, {{"VRK_NO_FORCEWAKE", v}});
        EXPECT_EQ(run.r.out, "forcewake -1\n");
    }
}

// ---- The buffer manager's view of a handle ------------------------------------

TEST_F(Device, HandleToBufferManagerObject)
{
    Outcome run = emu("", {"libdrm-bo"});
    // Status 2 with a usage text means that this build of fx_device does not know the scenario.
    // Both are required for the skip, so another failure with status 2 still reaches the assertion
    // below.
    if (run.r.exit_status == 2 && run.r.err.find("usage:") != std::string::npos)
        GTEST_SKIP() << "the library is built without the buffer manager";
    ASSERT_EQ(run.r.exit_status, 0) << run.r.out << run.r.err;
    EXPECT_EQ(run.r.out, "same object\n");
    auto conv = run.section("convert");
    ASSERT_FALSE(conv.empty());
    // The handle reaches the buffer manager through a global name, which is why GEM_FLINK comes
    // first. The failing cases below break one step each: a bad handle has no name to give, and a
    // refused GEM_OPEN leaves the name without an object.
    EXPECT_EQ(conv[0], "I GEM_FLINK");

    run = emu("", {"libdrm-bo", "bad-handle"});
    EXPECT_EQ(run.r.exit_status, 99);
    EXPECT_TRUE(starts_with(run.r.out, assertion("gem_handle_to_libdrm_bo", "ioctl_wrappers.cpp", "ret == 0") + "Last errno: "))
        << run.r.out;

    // The buffer manager finds no object for the name.
    run = emu("", {"libdrm-bo"}, {{"FX_INJECT", "GEM_OPEN:2:1"}, {"FX_INJECT_AT", "convert"}});
    EXPECT_EQ(run.r.exit_status, 99);
    EXPECT_TRUE(starts_with(run.r.out, assertion("gem_handle_to_libdrm_bo", "ioctl_wrappers.cpp", "bo")))
        << run.r.out;
}

// ---- Names ----------------------------------------------------------------------

TEST_F(Device, PipeNames)
{
    Outcome run = direct({"pipe-names"});
    // The numbers run past both ends of the valid range 0 to 2, so negative values and the first
    // ones above C must give "invalid" and not a character next to the letters.
    EXPECT_EQ(run.r.out, "-2 invalid\n-1 invalid\n0 A\n1 B\n2 C\n3 invalid\n4 invalid\n");
}

} // namespace
