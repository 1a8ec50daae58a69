// The display helpers and the pipe-CRC capture, checked from outside: each
// row runs one scenario (subtest) of fx_kms on an emulated machine, with
// the machine's faults where a row names them, and judges how it ended,
// the lines it printed and what the machine's report says it was left with.
#include "machine_run.h"
#include "subprocess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

using check::Options;

namespace {

struct Row {
    std::string name;
    const char *subtest;
    // "" the default machine, a name of the machine's own descriptions, or
    // "@NAME" for check/machines/NAME.json.
    std::string machine;
    std::vector<std::string> faults;
    int exit_status; // the runner's, 128 + N for a program killed by signal N
    // Texts that some line of the output (either stream) must contain.
    std::vector<std::string> lines;
    // Texts that no line may contain.
    std::vector<std::string> absent = {};
    std::function<void(const nlohmann::json &)> report = nullptr;
    std::map<std::string, std::optional<std::string>> env = {};
    bool debug = false; // the trace too (--debug)
};

void PrintTo(const Row &row, std::ostream *os)
{
    *os << row.subtest << " on " << (row.machine.empty() ? "the default machine" : row.machine);
    for (const auto &f : row.faults)
        *os << " with " << f;
}

std::string assertion(const std::string &expr)
{
    return "Failed assertion: " + expr;
}

std::function<void(const nlohmann::json &)> console_left(const char *mode, long sets)
{
    return [=](const nlohmann::json &rep) {
        EXPECT_EQ(rep.value("console_mode", ""), mode) << rep.dump(2);
        if (sets >= 0) {
            EXPECT_EQ(check::counter(rep, "console_mode_sets"), sets) << rep.dump(2);
        }
    };
}

const std::string kSuccess = ": SUCCESS";

std::vector<Row> rows()
{
    std::vector<Row> v;

    // ---- Name tables and mode helpers ----

    v.push_back({"names", "names", "", {}, 0,
                 {"connector -1 (invalid)", "connector 0 unknown", "connector 5 composite",
                  "connector 9 9-pin DIN", "connector 10 DP", "connector 11 HDMI-A",
                  "connector 12 HDMI-B", "connector 14 eDP", "connector 15 (invalid)",
                  "status 0 (invalid)", "status 1 connected", "status 2 disconnected",
                  "status 3 unknown", "status 4 (invalid)", "encoder -1 (invalid)",
                  "encoder 0 none", "encoder 4 TVDAC", "encoder 5 (invalid)", "pipe -1 invalid",
                  "pipe 0 A", "pipe 2 C", "pipe 3 invalid", "plane 0 plane1", "plane 2 plane3",
                  "plane 3 cursor"}});
    for (const char *s : {"plane-name-invalid", "plane-name-negative"})
        v.push_back({s, s, "", {}, 99,
                     {assertion("plane < ARRAY_SIZE(names) && names[plane]"),
                      "Test assertion failure function kmstest_plane_name"}});
    v.push_back({"default-mode", "default-mode", "", {}, 0,
                 {"preferred third 1 third", "none preferred 1 first", "no modes 0",
                  "no modes for connector 7"}});
    v.push_back({"dump-mode", "dump-mode", "", {}, 0,
                 {"  1024x768 60 1024 1034 1044 1054 768 769 770 771 0x5 0x48 1000",
                  "  1920x1080 60 1920 1930 1940 1950 1080 1081 1082 1083 0x1c000 0x40 1000 (3D:TB)",
                  "  1280x720 60 1280 1290 1300 1310 720 721 722 723 0x4000 0x40 1000 (3D:FP)",
                  "  odd 60 640 650 660 670 480 481 482 483 0x24000 0x40 1000"},
                 {"odd 60 640 650 660 670 480 481 482 483 0x24000 0x40 1000 ("}});

    // ---- EDID ----

    const std::string cea = "cea 02 03 15 00 45 a0 05 14 04 13 6a 03 0c 00 10 00 00 00 20 80 00 "
                            "rest-zero 1 checksum a8";
    v.push_back({"edid-3d", "edid-3d", "", {}, 0,
                 {"length 256 count 1 base-sum 0 same-prefix 1", "block 128 sum 0",
                  "length 384 count 2 base-sum 0 same-prefix 1", "block 256 sum 0",
                  "length 256 count 255 base-sum 0 same-prefix 1", cea}});
    v.push_back({"edid-3d-no-out", "edid-3d-no-out", "", {}, 99,
                 {assertion("new_edid_ptr != NULL && new_length != NULL")}});
    for (const char *s : {"edid-3d-short", "edid-3d-unaligned"})
        v.push_back({s, s, "", {}, 99,
                     {assertion("length >= EDID_BLOCK && length % EDID_BLOCK == 0")}});
    v.push_back({"edid-3d-count-full", "edid-3d-count-full", "", {}, 99,
                 {assertion("edid[126] < 255")}});

    // ---- CRC samples and lines ----

    v.push_back({"crc-helpers", "crc-helpers", "", {}, 0,
                 {"null zero 1", "null none 1", "null a 0", "null ones 0",
                  "Warning on condition crc->crc[i] == 0xffffffff in fucntion vrk_crc_is_null",
                  "Suspicious CRC: it looks like the CRC read back was from a register in a "
                  "powered down well",
                  "equal frames differ 1", "equal word differs 0", "equal count differs 0",
                  "equal no words 1",
                  "a frame 1 words 00000001 00000002 00000003 00000004 00000005"}});
    v.push_back({"crc-to-string-four-words", "crc-to-string-four-words", "", {}, 99,
                 {assertion("0"), "function vrk_crc_to_string"}});
    v.push_back({"crc-stream-reread", "crc-stream-reread", "", {}, 0,
                 {"sample frame 1 words 00000011 00000012 00000013 00000014 00000015",
                  "sample frame 2 words 00000021 00000022 00000023 00000024 00000025",
                  "sample frame 3 words 00000031 00000032 00000033 00000034 00000035",
                  "offset 216"}});
    v.push_back({"crc-stream-short", "crc-stream-short", "", {}, 99,
                 {assertion("bytes_read == pipe_crc->line_len"), "error: 53 != 54"}});
    // A run of lines that do not parse fails with the line instead of
    // reading on for ever: nine in a row are read past, the tenth fails.
    for (const char *s : {"crc-stream-unparsable", "crc-stream-ten-bad"})
        v.push_back({s, s, "", {}, 99,
                     {assertion("bad_lines < CRC_MAX_BAD_LINES"),
                      "unparsable CRC line: \"frame 5 is not a number, and this line does not "
                      "parse\""}});
    v.push_back({"crc-stream-partial", "crc-stream-partial", "", {}, 99,
                 {assertion("bad_lines < CRC_MAX_BAD_LINES"),
                  "unparsable CRC line: \"       6 00000061 zz000062 00000063 00000064 "
                  "00000065\""}});
    v.push_back({"crc-stream-bad-then-good", "crc-stream-bad-then-good", "", {}, 0,
                 {"sample frame 1 words 00000011 00000012 00000013 00000014 00000015"}});
    v.push_back({"crc-zero-count", "crc-zero-count", "", {}, 99, {assertion("n_crcs >= 1")}});
    // collect_crc: the start drops the first sample; a line that parses
    // only in part is read past, not taken with the caller's garbage.
    v.push_back({"crc-collect", "crc-collect", "", {}, 0,
                 {"collected frame 2 words 00000021 00000022 00000023 00000024 00000025"}});
    v.push_back({"crc-collect-unparsable", "crc-collect-unparsable", "", {}, 99,
                 {assertion("bad_lines < CRC_MAX_BAD_LINES"), "unparsable CRC line"}});
    v.push_back({"crc-collect-null", "crc-collect-null", "", {}, 99,
                 {assertion("!vrk_crc_is_null(out_crc)")}});

    // ---- The console ----

    // Back in text mode at a normal exit; a second switch keeps the text
    // mode saved by the first; a restore without a saved mode does nothing
    // and a second restore nothing more.
    v.push_back({"vt-graphics", "vt-graphics", "", {}, 0, {"switched", "VT: graphics mode set",
                                                           "VT: original mode restored"},
                 {}, console_left("text", 2), {}, true});
    v.push_back({"vt-graphics-twice", "vt-graphics-twice", "", {}, 0, {"switched twice"}, {},
                 console_left("text", 3)});
    v.push_back({"vt-restore", "vt-restore", "", {}, 0, {"restored"}, {}, console_left("text", 2)});
    // A fatal signal: after the switch, and while the switch holds the
    // exit handlers off (the handler runs once the mode is saved).
    v.push_back({"vt-sigterm", "vt-sigterm", "", {}, 128 + SIGTERM, {}, {},
                 console_left("text", 2)});
    v.push_back({"vt-sigterm-during-switch", "vt-graphics", "", {}, 128 + SIGTERM, {}, {"switched"},
                 console_left("text", 2), {{"FX_SIGTERM_AT_GRAPHICS", "1"}}});

    return v;
}

class Kms : public testing::TestWithParam<Row> {};

TEST_P(Kms, EndsAsExpected)
{
    const Row &row = GetParam();
    std::vector<std::string> command{FX_KMS, "--run-subtest", row.subtest};
    if (row.debug)
        command.push_back("--debug");

    Options o;
    o.timeout_s = 30;
    o.env = row.env;
    o.env.emplace("VRK_LOG_LEVEL", std::nullopt);
    o.env.emplace("FX_SIGTERM_AT_GRAPHICS", std::nullopt);
    // In a sanitizer build the runtime cannot come first in the library
    // list, since the machine preloads its shim.
    const char *asan = getenv("ASAN_OPTIONS");
    o.env.emplace("ASAN_OPTIONS", std::string(asan && *asan ? std::string(asan) + ":" : "") +
                                      "verify_asan_link_order=0");

    check::MachineRun run = check::run_on_machine(
        EMU_RUN, check::machine_arg(row.machine, CHECK_MACHINES), row.faults, command, o);
    const check::Result &r = run.result;
    const std::string all = r.out + r.err;

    ASSERT_FALSE(r.timed_out) << all;
    ASSERT_TRUE(run.report.is_object()) << "no report\n" << all;
    for (const auto &f : row.faults) {
        EXPECT_GT(check::injected(run.report, f), 0) << "fault " << f << " never injected\n"
                                                     << all;
    }

    EXPECT_EQ(r.signal, 0) << all;
    EXPECT_EQ(r.exit_status, row.exit_status) << all;
    if (row.exit_status == 0) {
        EXPECT_NE(r.out.find(std::string(row.subtest) + kSuccess), std::string::npos) << all;
    }

    std::vector<std::string> lines = check::split_lines(all);
    auto has = [&](const std::string &text) {
        for (const auto &l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    };
    for (const auto &text : row.lines)
        EXPECT_TRUE(has(text)) << "no line with \"" << text << "\"\n" << all;
    for (const auto &text : row.absent)
        EXPECT_FALSE(has(text)) << "a line with \"" << text << "\"\n" << all;
    if (row.exit_status == 0) {
        EXPECT_FALSE(has("Failed assertion")) << all;
    }

    if (row.report)
        row.report(run.report);
}

std::string row_test_name(const testing::TestParamInfo<Row> &info)
{
    return check::row_name(info.param.machine.empty() ? "default"
                                                      : check::machine_row_name(info.param.machine),
                           info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Table, Kms, testing::ValuesIn(rows()), row_test_name);

} // namespace
