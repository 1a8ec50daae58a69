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
#include <utility>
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
    // Texts and how many lines contain them.
    std::vector<std::pair<std::string, size_t>> counts = {};
    // When set, the lines of the display trace ("display: ..."), each
    // starting with its entry, in this order and no others.
    std::vector<std::string> trace = {};
    // When set, this fixture program runs whole instead of the scenario
    // of fx_kms (`subtest` then only names the row).
    const char *program = nullptr;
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

// Every pipe's capture stopped at the end.
void crc_stopped(const nlohmann::json &rep)
{
    EXPECT_EQ(rep["crc"], nlohmann::json({{"A", "none"}, {"B", "none"}, {"C", "none"}})) << rep.dump(2);
}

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

    // ---- The display model ----

    // The default display: typed planes, the cursor after the pipe's
    // overlays, an output per connector, named whether connected or not.
    v.push_back({"display-init", "display-init", "", {}, 0,
                 {"pipes 3 universal 1 outputs 5", "pipe A planes 3: 0=primary 1=overlay 2=cursor",
                  "pipe B planes 4: 0=primary 1=overlay 2=overlay 3=cursor",
                  "pipe C planes 2: 0=primary 1=cursor",
                  "output eDP-1 valid 1 pipe A crtc 0 mode 1920x1080",
                  "output HDMI-A-1 valid 1 pipe B crtc 1 mode 1920x1080", "output DP-1 valid 0",
                  "output VGA-1 valid 0", "output HDMI-A-2 valid 0", "outputs (nil)"},
                 {}, nullptr, {}, true, {},
                 {"display: init {", "display:     eDP-1: Selecting pipe A",
                  "display:     HDMI-A-1: Selecting pipe B", "display: }"}});
    // One connected connector: three trace lines. Its only encoder drives
    // the second CRTC alone, which it gets.
    v.push_back({"display-init", "display-init", "display-single", {}, 0,
                 {"output eDP-1 valid 1 pipe B crtc 1 mode 640x480", "output VGA-1 valid 0"}, {},
                 nullptr, {}, true, {},
                 {"display: init {", "display:     eDP-1: Selecting pipe B", "display: }"}});
    // The preferred mode is the third.
    v.push_back({"display-init", "display-init", "@kms-shared-encoders", {}, 0,
                 {"output HDMI-A-1 valid 1 pipe A crtc 0 mode 640x480",
                  "output HDMI-A-2 valid 1 pipe B crtc 1 mode 1024x768"}});
    // More CRTCs than pipe slots: the first three, with a warning.
    v.push_back({"display-init", "display-init", "display-four-crtcs", {}, 0,
                 {"Warning on condition display->n_pipes > ZQ70_MAX_PIPES in fucntion "
                  "vrk_display_init",
                  "4 CRTCs, only the first 3 are used", "pipes 3 universal 1 outputs 5"}});
    // A kernel without universal planes: primaries and cursors modelled.
    v.push_back({"display-init", "display-init", "display-legacy", {}, 0,
                 {"pipes 3 universal 0 outputs 5",
                  "pipe A planes 3: 0=primary(modelled) 1=overlay 2=cursor(modelled)",
                  "pipe B planes 4: 0=primary(modelled) 1=overlay 2=overlay 3=cursor(modelled)",
                  "pipe C planes 2: 0=primary(modelled) 1=cursor(modelled)"}});
    // The plane slots' bounds: a third overlay, a pipe without a cursor plane.
    // The third overlay is refused where it is met, the fourth plane of
    // pipe A's list, before it takes a slot: the same assertion after the
    // pipe's planes would come once every plane was read and the slots
    // overrun.
    v.push_back({"display-init", "display-init", "display-three-sprites", {}, 99,
                 {assertion("pipe->n_planes <= VRK_MAX_PLANES"), "function vrk_display_init"}, {},
                 nullptr, {}, false, {{"planes read 4", 1}}});
    v.push_back({"display-init", "display-init", "display-no-cursor-plane", {}, 99,
                 {assertion("pipe->planes[VRK_PLANE_PRIMARY].drm_plane && "
                            "pipe->planes[VRK_PLANE_CURSOR].drm_plane")}});

    // Legacy commits: a mode set with the framebuffer and a wait for the
    // next vblank of its pipe, nothing at all when nothing changed (the
    // binding still runs), the CRTC off for none and no wait.
    v.push_back({"commit-legacy", "commit-legacy", "", {}, 0,
                 {"set waits 1 type 0x1 sequence 1", "enabled 1", "unchanged waits 0", "off waits 0",
                  "crtc 41 fb 0 at 0,0 mode_valid 0", "enabled 0"}, {}, nullptr, {},
                 true, {},
                 {"display: init {", "display:     eDP-1: Selecting pipe A",
                  "display:     HDMI-A-1: Selecting pipe B", "display: }",
                  "display: A.0: plane_set_fb(", "display: commit {",
                  "display:     eDP-1: Selecting pipe A", "display:     HDMI-A-1: Selecting pipe B",
                  "display:     eDP-1: SetCrtc pipe A, fb ", "display: }", "display: commit {",
                  "display:     eDP-1: Selecting pipe A", "display:     HDMI-A-1: Selecting pipe B",
                  "display: }", "display: A.0: plane_set_fb(0)", "display: commit {",
                  "display:     eDP-1: Selecting pipe A", "display:     HDMI-A-1: Selecting pipe B",
                  "display:     eDP-1: SetCrtc pipe A, disabling", "display: }"}});
    // An overlay shown and taken down on a lit pipe: each commit waits for
    // the pipe's next vblank.
    v.push_back({"commit-universal", "commit-universal", "", {}, 0,
                 {"overlay waits 1 type 0x1 sequence 1", "overlay off waits 1 type 0x1 sequence 1",
                  "display: A.1: plane_set_position(100,50)", "display: A.1: plane_set_size(32,32)",
                  "display: eDP-1: set_pipe(any)", "eDP-1: SetPlane A.1, fb ",
                  ", position (100, 50)",
                  "eDP-1: SetPlane pipe A, plane 1, disabling", "plane 11 fb 0 crtc 0"},
                 {}, nullptr, {}, true});
    v.push_back({"commit-universal-modelled-primary", "commit-universal-modelled-primary",
                 "display-legacy", {}, 99, {assertion("plane->drm_plane")}});
    v.push_back({"cursor-legacy", "cursor-legacy", "", {}, 0,
                 {"eDP-1: SetCursor pipe A, fb 1 64x64", "eDP-1: MoveCursor pipe A, (10, 20)",
                  "eDP-1: SetCursor pipe A, disabling"},
                 {}, nullptr, {}, true});
    v.push_back({"primary-moved", "primary-moved", "", {}, 99,
                 {assertion("(primary->crtc_x == 0 && primary->crtc_y == 0)")}, {"SetCrtc"},
                 nullptr, {}, true});
    v.push_back({"duplicate-pipe", "duplicate-pipe", "", {}, 99,
                 {assertion("a->pending_crtc_idx_mask != b->pending_crtc_idx_mask"),
                  "eDP-1 and HDMI-A-1 are both trying to use pipe A"}});
    // An output with a chosen pipe gets it before an earlier one on any pipe.
    v.push_back({"chosen-pipe-first", "chosen-pipe-first", "@kms-shared-encoders", {}, 0,
                 {"first valid 1 pipe B, second valid 1 pipe A"}});
    // A plane that moved while it shows nothing: nothing is sent, nothing
    // crashes.
    v.push_back({"plane-moved-without-fb", "plane-moved-without-fb", "", {}, 0,
                 {"plane 11 fb 0 crtc 0", "committed"}, {"SetPlane"}, nullptr, {}, true});
    // A rotation the plane refuses: returned when trying, leaving it
    // pending and the trace level as before; a failure otherwise.
    v.push_back({"rotation-refused-try", "rotation-refused-try", "", {}, 0,
                 {"display: A.1: plane_set_rotation(90°)", "try -22 pending 1 shift 0"}, {},
                 nullptr, {}, true});
    v.push_back({"rotation-refused", "rotation-refused", "", {}, 99,
                 {assertion("ret == 0"), "function vrk_drm_plane_commit"}, {"committed"}});
    v.push_back({"mode-helpers", "mode-helpers", "", {}, 0,
                 {"crtc 0 pipe 0", "crtc 1 pipe 1", "crtc 2 pipe 2", "exists 1 missing 0",
                  "dpms DPMS id 1 value 3", "mask 0 0", "crtc 41 fb 0 at 0,0 mode_valid 0"}});
    v.push_back({"dpms-missing", "dpms-missing", "", {}, 99,
                 {assertion("found_it"), "DPMS property not found on 77"}});
    v.push_back({"invalid-output-plane", "invalid-output-plane", "", {}, 99,
                 {"output DP-1", assertion("output->valid"),
                  "function vrk_output_get_driving_pipe"}});
    v.push_back({"bad-plane-index", "bad-plane-index", "", {}, 99,
                 {assertion("plane >= 0 && plane < (pipe->n_planes)"), "plane=5"}});

    // ---- CRCs on the machine ----

    // The same picture twice, and a change of framebuffer, panning,
    // rotation or cursor; each change caught when the machine's fault
    // hides it.
    // On the one-output display (640x480): every frame of a lit pipe is
    // composed, and a small picture keeps that cheap in a sanitizer build.
    const std::string small = "display-single";
    v.push_back({"crc-same-picture", "crc-same-picture", small, {}, 0, {"second frame "}});
    for (const char *s : {"crc-fb-change", "crc-pan", "crc-rotation", "crc-cursor",
                          "crc-first-frame-after-change"})
        v.push_back({s, s, small, {}, 0, {"after frame "}});
    const std::string differ = assertion("!vrk_crc_equal(&before, &after)");
    v.push_back({"crc-fb-change", "crc-fb-change", small, {"setcrtc-ignores-fb"}, 99, {differ}});
    v.push_back({"crc-fb-change", "crc-fb-change", small, {"crc-constant"}, 99, {differ}});
    v.push_back({"crc-pan", "crc-pan", small, {"crc-constant"}, 99, {differ}});
    v.push_back({"crc-rotation", "crc-rotation", small, {"rotation-ignored"}, 99, {differ}});
    v.push_back({"crc-cursor", "crc-cursor", small, {"crc-constant"}, 99, {differ}});
    v.push_back({"crc-first-frame-after-change", "crc-first-frame-after-change", small,
                 {"crc-stale"}, 99, {assertion("changed")}});
    v.push_back({"crc-fb-change", "crc-fb-change", small, {"crc-all-ones"}, 99,
                 {"Suspicious CRC", differ}});
    v.push_back({"crc-fb-change", "crc-fb-change", small, {"crc-unparsable"}, 99,
                 {assertion("bad_lines < CRC_MAX_BAD_LINES"), "unparsable CRC line: \""}});
    // A read that fails stops its capture before it leaves: a capture on
    // the same pipe in the next subtest is not refused as busy.
    {
        Row r{"crc-new-after-failure", "crc-new-after-failure", small, {"crc-unparsable"}, 99,
              {"unparsable CRC line: \"", "Subtest crc-read-fails: FAIL",
               "Subtest crc-new-after-failure: SUCCESS", "capture made on pipe "},
              {"the kernel refuses the source"}, crc_stopped};
        r.program = FX_CRC_AFTER_FAILURE;
        v.push_back(r);
    }
    // Capture that the kernel cannot do: skips.
    v.push_back({"crc-require", "crc-require", "", {}, 0, {"supported"}});
    v.push_back({"crc-require", "crc-require", "display-no-crc", {}, 77,
                 {"Test requirement: (written == strlen(cmd) && ret == 0) || errno != ENODEV",
                  "CRCs not supported on this platform"}});
    v.push_back({"crc-require", "crc-require", "display-no-crc-control", {}, 77,
                 {"Test requirement: ctl", "No display_crc_ctl found, kernel too old"}});
    v.push_back({"crc-sources", "crc-sources", "", {}, 0,
                 {"source 1 accepted", "source 4 refused", "source 9 accepted"}});
    // A start the kernel took only in part is no start.
    v.push_back({"crc-sources-short-write", "crc-sources", "", {}, 0,
                 {"source 1 refused", "source 9 refused"}, {"accepted"}, nullptr,
                 {{"FX_SHORT_WRITE", "zq70_display_crc_ctl"}}});
    // A capture left running is stopped at exit, on the first pipe and on
    // one after it.
    for (const auto &[machine, pipe] : {std::pair<std::string, const char *>{"", "A"}, {small, "B"}})
        v.push_back({"crc-left-running", "crc-left-running", machine, {}, 0,
                     {std::string("started on pipe ") + pipe}, {}, crc_stopped});

    // ---- Connectors ----

    auto forced = [](nlohmann::json want) {
        return [want](const nlohmann::json &rep) {
            EXPECT_EQ(rep["forced_connectors"], want) << rep.dump(2);
        };
    };
    // On a Tolmark device (the default machine) and on generation 8, DP and
    // HDMI are refused without touching their files; VGA and eDP are forced.
    for (const char *m : {"", "gen8"})
        v.push_back({"force-connectors", "force-connectors", m, {}, 0,
                     {"force VGA-1 on 1", "connector VGA-1 connected modes 3", "force DP-1 on 0",
                      "force HDMI-A-1 off 0", "connector HDMI-A-1 connected", "force eDP-1 off 1",
                      "connector eDP-1 disconnected", "force eDP-1 on 1", "force eDP-1 odd 1"},
                     {"/dri/0/DP-1/force", "/dri/0/HDMI-A-1/force"},
                     forced(nlohmann::json::object()), {}, true,
                     // Remembered once, and listed after each of its three forcings.
                     {{"\t/sys/kernel/debug/dri/0/eDP-1/force", 3},
                      {"\t/sys/kernel/debug/dri/0/VGA-1/force", 5},
                      {"/sys/kernel/debug/dri/0/eDP-1/force is now forced unspecified", 1}}});
    v.push_back({"force-connectors", "force-connectors", "display-gen7", {}, 0,
                 {"force DP-1 on 1", "force HDMI-A-1 off 1", "connector HDMI-A-1 disconnected",
                  "force HDMI-A-2 on 1", "connector HDMI-A-2 connected modes 3"},
                 {}, forced(nlohmann::json::object())});
    // Not reset by the test: left forced (the exit reset is vrk_enable_connectors'),
    // but for eDP-1, whose last state was one outside the table.
    v.push_back({"force-connectors-left", "force-connectors", "", {}, 0, {"force eDP-1 odd 1"}, {},
                 forced({{"VGA-1", "on"}}), {{"FX_NO_RESET", "1"}}});
    v.push_back({"force-connectors-short-write", "force-connectors", "", {}, 99,
                 {assertion("ret == len"), "function kmstest_force_connector"}, {}, nullptr,
                 {{"FX_SHORT_WRITE", "/force"}}});
    v.push_back({"force-ignored", "force-connectors", "", {"force-ignored"}, 0,
                 {"force VGA-1 on 1", "connector VGA-1 disconnected"}});
    // 33 connectors forced: the 33rd is not remembered, so the reset leaves it.
    v.push_back({"force-all", "force-all", "@kms-many-connectors", {}, 0,
                 {"forced 33",
                  "Connector limit reached, /sys/kernel/debug/dri/0/VGA-33/force will not be reset"},
                 {"limit reached, /sys/kernel/debug/dri/0/VGA-32/"}, forced({{"VGA-33", "on"}})});
    // vrk_enable_connectors: VGA forced on, and reset at exit.
    v.push_back({"enable-connectors", "enable-connectors", "", {}, 0,
                 {"connector VGA-1 connected modes 3"}, {}, forced(nlohmann::json::object())});
    // An EDID with the 3D block: its stereo modes listed, then gone with the reset.
    v.push_back({"edid-override", "edid-override", "", {}, 0,
                 {"connector eDP-1 connected modes 1 stereo 0 edid 128",
                  "connector eDP-1 connected modes 14 stereo 8 edid 256"},
                 {}, [](const nlohmann::json &rep) {
                     EXPECT_EQ(rep["edid_overrides"], nlohmann::json::array()) << rep.dump(2);
                 }});
    v.push_back({"edid-override-short-write", "edid-override", "", {}, 99,
                 {assertion("ret == len"), "function kmstest_force_edid"}, {}, nullptr,
                 {{"FX_SHORT_WRITE", "edid_override"}}});
    v.push_back({"edid-override-ignored", "edid-override", "", {"edid-override-ignored"}, 0,
                 {"connector eDP-1 connected modes 1 stereo 0 edid 128"},
                 {"stereo 8"}});

    return v;
}

class Kms : public testing::TestWithParam<Row> {};

TEST_P(Kms, EndsAsExpected)
{
    const Row &row = GetParam();
    std::vector<std::string> command{FX_KMS, "--run-subtest", row.subtest};
    if (row.program)
        command = {row.program};
    if (row.debug)
        command.push_back("--debug");

    Options o;
    o.timeout_s = 30;
    o.env = row.env;
    o.env.emplace("VRK_LOG_LEVEL", std::nullopt);
    for (const char *var : {"FX_SIGTERM_AT_GRAPHICS", "FX_SHORT_WRITE", "FX_NO_RESET"})
        o.env.emplace(var, std::nullopt);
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
    if (!row.trace.empty()) {
        std::vector<std::string> got;
        for (const auto &l : lines)
            if (l.rfind("display: ", 0) == 0)
                got.push_back(l);
        EXPECT_EQ(got.size(), row.trace.size()) << all;
        for (size_t i = 0; i < got.size() && i < row.trace.size(); i++)
            EXPECT_EQ(got[i].rfind(row.trace[i], 0), 0u)
                << "trace line " << i << " \"" << got[i] << "\" is not \"" << row.trace[i]
                << "...\"";
    }
    for (const auto &[text, count] : row.counts) {
        size_t n = 0;
        for (const auto &l : lines)
            n += l.find(text) != std::string::npos;
        EXPECT_EQ(n, count) << "\"" << text << "\"\n" << all;
    }
    for (const auto &text : row.absent)
        EXPECT_FALSE(has(text)) << "a line with \"" << text << "\"\n" << all;
    if (row.exit_status == 0) {
        EXPECT_FALSE(has("Failed assertion")) << all;
    }

    if (row.report)
        row.report(run.report);
}

// "MACHINE_NAME", with the faults after the name.
std::string row_test_name(const testing::TestParamInfo<Row> &info)
{
    const Row &row = info.param;
    std::string name = row.name;
    for (const auto &f : row.faults)
        name += "_" + f;
    return check::row_name(row.machine.empty() ? "default" : check::machine_row_name(row.machine),
                           name);
}

INSTANTIATE_TEST_SUITE_P(Table, Kms, testing::ValuesIn(rows()), row_test_name);

} // namespace
