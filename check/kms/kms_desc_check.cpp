// The display's description and EDIDs, linked against the model itself:
// the "display" section refuses displays that cannot exist, naming the key,
// and the EDIDs the monitors send are valid and give back their modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "machine/machine.h"
#include "display/desc.h"
#include "display/edid.h"

namespace {

using emu::ConnectorDesc;
using emu::EdidKind;

// A connector of the given EDID kind ("none", "base", "cea"), connected to
// encoder 50, with the modes (a JSON list's items).
std::string monitor(const char *edid, const std::string &modes)
{
    // The modes text is pasted unchanged between the list's brackets, so a mode given by name must
    // bring its own JSON quotes, while a mode given as an object must not. Several modes need
    // their own commas, and an empty string gives an empty list.
    return std::string(R"({"display": {"connectors": [{"id": 60, "status": "connected", "encoders": [50], "edid": ")") +
           edid + R"(", "modes": [)" + modes + "]}]}}";
}

// Each mode's clock lies 10 kHz above the last: n = 3 gives 25000, 25010 and 25020 kHz. The step
// keeps the modes different from one another, so the merging of duplicates cannot shrink the list,
// and it is the unit of an EDID's clock field, so they stay different there too.
std::string custom_modes(int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += (i ? ", " : "") + std::string(R"({"clock": )") + std::to_string(25000 + 10 * i) +
               R"(, "h": [640, 656, 752, 800], "v": [480, 490, 492, 525]})";
    return out;
}

// The counterpart of custom_modes: n copies of one name, each in quotes, which count as a single
// mode once merged.
std::string repeated(const char *mode, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += (i ? ", \"" : "\"") + std::string(mode) + "\"";
    return out;
}

// A mode w pixels wide, with 280 of blanking.
std::string wide(const char *edid, int w)
{
    // Sync and total move along with w, so the order the timings need holds for every width and
    // only the size nears a limit. For w = 4095 the line is 4095, 4183, 4227, 4375: the total is
    // above 4095, but the width and the 280 of blanking each fit in 12 bits.
    return monitor(edid, R"({"clock": 148500, "h": [)" + std::to_string(w) + ", " + std::to_string(w + 88) + ", " +
                             std::to_string(w + 132) + ", " + std::to_string(w + 280) +
                             R"(], "v": [1080, 1084, 1089, 1125]})");
}

// Only the clock varies; the frame stays 800 x 525 = 420000 pixels in total. The refresh rate is
// therefore clock * 1000 / 420000: 210 kHz gives exactly 0.5 Hz, which rounds up to 1, and 209 kHz
// gives 0.498 Hz, which rounds to 0.
std::string clocked(const char *edid, int clock)
{
    return monitor(edid, R"({"clock": )" + std::to_string(clock) +
                             R"(, "h": [640, 656, 752, 800], "v": [480, 490, 492, 525]})");
}

// Each description is laid over the default machine, so a list it leaves out keeps its default and
// is checked together with the new ones. In possible_crtcs, bit n stands for the nth entry of the
// crtcs list, not for an id: with the default CRTCs 41, 45 and 49, planes with masks 1 and 4 serve
// 41 and 49 and leave 45 without a primary plane.
TEST(DisplayDescription, RefusesDisplaysThatCannotExistByName)
{
    // One description and its expected outcome. The text in err need only occur somewhere in the
    // message given, so it may leave out what surrounds it, but the key, ids and numbers it quotes
    // must match exactly.
    struct Case {
        std::string json;
        const char *err; // null: accepted
    } cases[] = {
        {R"({"display": {"crtcs": 41}})", "display.crtcs: expected a list of positive ids"},
        {R"({"display": {"crtcs": [41, 0]}})", "display.crtcs: expected a list of positive ids"},
        {R"({"display": {"crtcs": [41, 45, 41]}})", "object ids must be distinct and 1 to 99 (41)"},
        {R"({"display": {"crtcs": [41, 45, 100]}})",
         "object ids must be distinct and 1 to 99 (100)"},
        {R"({"display": {"crtcs": [41, 45, 60]}})", "object ids must be distinct and 1 to 99 (60)"},
        {R"({"display": {"encoders": [{"id": 50, "type": "HDMI"}]}})",
         "display.encoders[0].type: unknown name \"HDMI\""},
        {R"({"display": {"crtcs": [41], "encoders": [{"id": 50, "possible_crtcs": 2}]}})",
         "encoder 50 reaches a CRTC the display lacks"},
        {R"({"display": {"connectors": [{"id": 60, "type": "HDMI"}]}})",
         "display.connectors[0].type: unknown name \"HDMI\""},
        {R"({"display": {"connectors": [{"id": 60, "type": "DP", "encoders": [59]}]}})",
         "connector 60 names no encoder 59"},
        {R"({"display": {"connectors": [{"id": 60, "type": "DP"}, {"id": 61, "type": "DP"}]}})",
         "two connectors of one type with type id 1"},
        {R"({"display": {"connectors": [{"id": 60, "status": "on"}]}})",
         "display.connectors[0].status: must be \"connected\" or \"disconnected\""},
        {R"({"display": {"connectors": [{"id": 60, "edid": "base"}]}})",
         "display.connectors[0].modes: a monitor with an EDID needs modes"},
        {R"({"display": {"connectors": [{"id": 60, "edid": "base", "modes": ["1920x1080@61"]}]}})",
         "display.connectors[0].modes[0]: unknown mode \"1920x1080@61\""},
        {R"({"display": {"connectors": [{"id": 60, "edid": "base", "modes": [{"clock": 1}]}]}})",
         "display.connectors[0].modes[0].h: a mode needs a name"},
        {R"({"display": {"connectors": [{"id": 60, "modes": [{"clock": 1000, "h": [8, 4, 9, 10], "v": [1, 2, 3, 4]}]}]}})",
         "display.connectors[0].modes[0].h: timings must be nonzero and in order"},
        {R"({"display": {"connectors": [{"id": 60, "modes": [{"mode": "640x480@60", "prefered": true}]}]}})",
         "unknown key display.connectors[0].modes[0].prefered"},
        {R"({"display": {"connectors": [{"id": 60, "edid": "base", "modes": ["640x480@60"],
             "stereo_modes": ["1920x1080@24"]}]}})",
         "display.connectors[0].stereo_modes: stereo modes need a CEA extension"},
        {R"({"display": {"connectors": [{"id": 60, "props": ["colour"]}]}})",
         "display.connectors[0].props: unknown property \"colour\""},
        {R"({"display": {"planes": [{"id": 10, "possible_crtcs": 3, "formats": ["XR24"]}]}})",
         "plane 10 must belong to exactly one CRTC of the display"},
        {R"({"display": {"planes": [{"id": 10, "possible_crtcs": 1, "formats": ["XR2"]}]}})",
         "display.planes[0].formats: a format is four characters"},
        {R"({"display": {"planes": [{"id": 10, "possible_crtcs": 1, "formats": ["XR24"],
             "rotations": ["rotate-180"]}]}})",
         "display.planes[0].rotations: a plane that rotates supports rotate-0 too"},
        {R"({"display": {"planes": [{"id": 10, "possible_crtcs": 1}]}})",
         "display.planes[0].formats: every plane needs formats"},
        {R"({"display": {"crc": "yes", "idle_refresh": 0}})",
         "display.idle_refresh: must be 1 to 1000 Hz"},
        // Displays that would be another machine than they say. No CRTC for
        // a connected screen (with none connected, a display without CRTCs).
        {R"({"display": {"crtcs": [], "planes": [], "encoders": [{"id": 50}],
             "connectors": [{"id": 60, "status": "connected", "encoders": [50]}]}})",
         "display.crtcs: connector 60 is connected, but there is no CRTC"},
        {R"({"display": {"crtcs": [], "planes": [], "encoders": [{"id": 50}],
             "connectors": [{"id": 60, "status": "disconnected", "encoders": [50]}]}})",
         nullptr},
        // A CRTC no plane serves; two primaries for one.
        {R"({"display": {"planes": [{"id": 10, "type": "primary", "possible_crtcs": 1, "formats": ["XR24"]},
                                    {"id": 20, "type": "primary", "possible_crtcs": 4, "formats": ["XR24"]}]}})",
         "display.planes: CRTC 45 has 0 primary planes (one serves each CRTC)"},
        {R"({"display": {"planes": [{"id": 10, "type": "primary", "possible_crtcs": 1, "formats": ["XR24"]},
                                    {"id": 11, "type": "primary", "possible_crtcs": 1, "formats": ["XR24"]},
                                    {"id": 20, "type": "primary", "possible_crtcs": 2, "formats": ["XR24"]},
                                    {"id": 30, "type": "primary", "possible_crtcs": 4, "formats": ["XR24"]}]}})",
         "display.planes: CRTC 41 has 2 primary planes (one serves each CRTC)"},
        // An encoder that reaches no CRTC; a connected screen with modes and
        // no encoder (disconnected, it is a connector nothing drives yet).
        {R"({"display": {"encoders": [{"id": 50, "possible_crtcs": 0}], "connectors": [{"id": 60, "encoders": [50]}]}})",
         "display.encoders: encoder 50 reaches no CRTC"},
        {R"({"display": {"connectors": [{"id": 60, "status": "connected", "edid": "base", "modes": ["640x480@60"],
             "encoders": []}]}})",
         "display.connectors: connector 60 is connected with modes but has no encoder"},
        {R"({"display": {"connectors": [{"id": 60, "status": "disconnected", "edid": "base", "modes": ["640x480@60"],
             "encoders": []}]}})",
         nullptr},
        // The clock an EDID's 16-bit field holds in 10 kHz: 655350 kHz.
        {clocked("base", 655350), nullptr},
        {clocked("base", 655360),
         "display.connectors[0].modes[0]: its clock of 655360 kHz is more than an EDID carries (655350 kHz)"},
        {clocked("cea", 700000),
         "display.connectors[0].modes[0]: its clock of 700000 kHz is more than an EDID carries (655350 kHz)"},
        {clocked("none", 700000), nullptr},
        // Sizes: 12 bits in an EDID, the framebuffer's 8192 for every mode.
        {wide("base", 4095), nullptr},
        {wide("base", 4096),
         "display.connectors[0].modes[0]: its size or blanking is more than an EDID carries (4095 pixels or lines)"},
        {wide("none", 8192), nullptr},
        {wide("none", 8193), "display.connectors[0].modes[0].h: 8193x1080 is larger than the largest framebuffer (8192)"},
        {wide("cea", 10000),
         "display.connectors[0].modes[0].h: 10000x1080 is larger than the largest framebuffer (8192)"},
        // Room in the EDID: two detailed timings in the base block (beside
        // the monitor's name and its range limits), six more in a CEA
        // extension.
        {monitor("base", custom_modes(2)), nullptr},
        {monitor("base", custom_modes(3)), "display.connectors[0].modes: 3 modes listed, the EDID carries 2 of them"},
        {monitor("base", custom_modes(40)), "display.connectors[0].modes: 40 modes listed, the EDID carries 2 of them"},
        {monitor("cea", custom_modes(8)), nullptr},
        {monitor("cea", custom_modes(9)), "display.connectors[0].modes: 9 modes listed, the EDID carries 8 of them"},
        {monitor("cea", custom_modes(40)), "display.connectors[0].modes: 40 modes listed, the EDID carries 8 of them"},
        // A mode listed many times is one mode (merged), which fits.
        {monitor("cea", repeated("1920x1080@60", 200)), nullptr},
        // The refresh rate rounds to at least 1 Hz: 210 kHz over 800 x 525.
        {clocked("none", 210), nullptr},
        {clocked("none", 209), "display.connectors[0].modes[0].clock: the mode refreshes at 0 Hz (at least 1 Hz)"},
    };
    for (const Case &c : cases) {
        // A new machine for each case, because applying a description changes the machine and the
        // lists of one case would otherwise carry over into the next.
        emu::Machine m = emu::default_machine();
        std::string err;
        // The accepted cases must leave the loop here: the search further down takes c.err as a C
        // string, which may not be null.
        if (!c.err) {
            EXPECT_TRUE(emu::apply_description(m, c.json, err)) << c.json << "\n  gave: " << err;
            continue;
        }
        EXPECT_FALSE(emu::apply_description(m, c.json, err)) << c.json;
        // A refusal alone is not enough. Many of these descriptions could be refused for more than
        // one reason, and the text shows that the intended rule was the one that spoke.
        EXPECT_NE(err.find(c.err), std::string::npos) << c.json << "\n  gave: " << err;
    }
}

// A mode listed twice is listed once, with the types of both, as a probe
// merges the duplicates a monitor reports.
TEST(DisplayDescription, DuplicateModesAreMerged)
{
    emu::Machine m = emu::default_machine();
    std::string err;
    // Only the second listing of 640x480@60 carries the preferred mark, so the mark can reach the
    // merged mode only if the types are combined rather than the later entry being dropped whole.
    ASSERT_TRUE(emu::apply_description(
        m, monitor("cea", R"("640x480@60", "1024x768@60", {"mode": "640x480@60", "preferred": true}, "1024x768@60")"),
        err))
        << err;
    const ConnectorDesc &c = m.display.connectors[0];
    // Fatal on a mismatch, since the lines below index both modes. The order expected is that of
    // first appearance.
    ASSERT_EQ(c.modes.size(), 2u);
    EXPECT_STREQ(c.modes[0].name, "640x480");
    EXPECT_TRUE(c.modes[0].type & DRM_MODE_TYPE_PREFERRED);
    EXPECT_STREQ(c.modes[1].name, "1024x768");
    // The mark must stay with its own mode: 1024x768@60 was listed twice as well, but neither time
    // as preferred.
    EXPECT_FALSE(c.modes[1].type & DRM_MODE_TYPE_PREFERRED);
}

// A list given in the description takes the place of the default list as a whole; its objects are
// not added to the default ones or matched with them by id.
TEST(DisplayDescription, ObjectsReplaceTheDefaultLists)
{
    emu::Machine m = emu::default_machine();
    // The defaults are checked first, so that the single objects found afterwards are known to
    // come from a replacement. Other tests here rely on these ids too, for instance for the masks
    // of the planes.
    EXPECT_EQ(m.display.crtcs, (std::vector<uint32_t>{41, 45, 49}));
    ASSERT_EQ(m.display.connectors.size(), 5u);
    EXPECT_EQ(m.display.planes.size(), 9u);
    std::string err;
    // All four lists are given because they refer to one another: connector 9 names encoder 8, and
    // the masks of 1 on the encoder and the plane both select the first CRTC, 7. A default list
    // left in place would still refer to the three default CRTCs.
    ASSERT_TRUE(emu::apply_description(m, R"({"display": {"crtcs": [7],
        "encoders": [{"id": 8, "type": "DAC", "possible_crtcs": 1}],
        "connectors": [{"id": 9, "type": "VGA", "type_id": 3, "status": "connected", "encoders": [8],
                        "modes": [{"clock": 25200, "h": [640, 656, 752, 800], "v": [480, 490, 492, 525],
                                   "flags": ["nhsync", "nvsync"], "preferred": true}]}],
        "planes": [{"id": 1, "type": "primary", "possible_crtcs": 1, "formats": ["XR24"]}]}})",
                                       err))
        << err;
    ASSERT_EQ(m.display.connectors.size(), 1u);
    const ConnectorDesc &c = m.display.connectors[0];
    // The type id given is kept. Without one it would be 1, which is why two DP connectors that
    // give none are refused as a clash in the table above.
    EXPECT_EQ(c.type_id, 3u);
    ASSERT_EQ(c.modes.size(), 1u);
    // The description gives this mode no name, so the name is made from its visible size.
    EXPECT_STREQ(c.modes[0].name, "640x480");
    // Derived from the timings as well: 25200000 / (800 * 525) = 60.
    EXPECT_EQ(c.modes[0].vrefresh, 60u);
    EXPECT_TRUE(c.modes[0].type & DRM_MODE_TYPE_PREFERRED);
    // Compared as a whole, so a flag the description did not ask for fails too. The cast is there
    // because the DRM flag macros are signed integers and the field is unsigned.
    EXPECT_EQ(c.modes[0].flags, static_cast<uint32_t>(DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_NVSYNC));
    // The modes a connector forced on without EDID reports stay the default.
    EXPECT_EQ(c.fixed_modes.size(), 3u);
}

// Tells whether v holds a mode with the same timings as m. Name, type and vrefresh are left out of
// the comparison, so a mode found here may still differ in its preferred mark, which the tests
// check separately. An empty list gives false.
bool has_mode(const std::vector<drm_mode_modeinfo> &v, const drm_mode_modeinfo &m)
{
    return std::any_of(v.begin(), v.end(), [&](const drm_mode_modeinfo &o) {
        return o.clock == m.clock && o.hdisplay == m.hdisplay && o.htotal == m.htotal &&
               o.hsync_start == m.hsync_start && o.hsync_end == m.hsync_end &&
               o.vdisplay == m.vdisplay && o.vsync_start == m.vsync_start &&
               o.vsync_end == m.vsync_end && o.vtotal == m.vtotal && o.flags == m.flags;
    });
}

TEST(Edid, BuiltEdidsAreValidAndGiveTheirModesBack)
{
    // The default monitors, and a panel whose only mode is interlaced
    // (a detailed timing per field).
    std::vector<ConnectorDesc> monitors = emu::default_machine().display.connectors;
    // A copy of the first monitor, with its EDID kind, stereo modes and id. Since the id is
    // shared, a failure traced to it can belong to either of the two.
    ConnectorDesc il = monitors[0];
    il.modes.clear();
    drm_mode_modeinfo m{};
    ASSERT_TRUE(emu::display_mode_by_name("1920x1080i@60", m));
    // The mark is added to the type bits the named mode already has. It is needed because the loop
    // below requires a preferred mode in each monitor it builds an EDID for.
    m.type |= DRM_MODE_TYPE_PREFERRED;
    il.modes.push_back(m);
    monitors.push_back(il);
    for (const ConnectorDesc &c : monitors) {
        if (c.edid == EdidKind::None)
            continue;
        SCOPED_TRACE(c.id);
        std::vector<uint8_t> e = emu::edid_build(c, "test");
        EXPECT_TRUE(emu::edid_valid(e));
        // An EDID is made of 128-byte blocks: the base block alone, or the base block and one CEA
        // extension.
        EXPECT_EQ(e.size(), c.edid == EdidKind::Cea ? 256u : 128u);
        std::vector<drm_mode_modeinfo> modes, stereo;
        emu::edid_parse(e, modes, stereo);
        // The check goes one way: each described mode must come back, but the parser may report
        // further ones.
        for (const drm_mode_modeinfo &x : c.modes)
            EXPECT_TRUE(has_mode(modes, x)) << x.name << "@" << x.vrefresh;
        for (const drm_mode_modeinfo &x : c.stereo_modes)
            EXPECT_TRUE(has_mode(stereo, x)) << x.name << "@" << x.vrefresh;
        // The preferred mode is the first detailed timing.
        ASSERT_FALSE(modes.empty());
        EXPECT_TRUE(modes[0].type & DRM_MODE_TYPE_PREFERRED);
        auto pref = std::find_if(c.modes.begin(), c.modes.end(), [](const drm_mode_modeinfo &x) {
            return x.type & DRM_MODE_TYPE_PREFERRED;
        });
        // Must stop the test when nothing is found, as pref is dereferenced right below.
        ASSERT_NE(pref, c.modes.end());
        // The vertical values are where an interlaced mode can go wrong, since its detailed timing
        // counts the lines of one field. 1920x1080i has 1125 lines in a frame, so a field holds
        // 562 whole lines; doubling gives 1124, and the odd line has to be put back for vtotal to
        // match.
        EXPECT_EQ(modes[0].vtotal, pref->vtotal);
        EXPECT_EQ(modes[0].vsync_end, pref->vsync_end);
        // Exactly one: a mode can be carried both as a detailed timing and as a video code, and
        // the mark must not appear on a second entry.
        EXPECT_EQ(std::count_if(
                      modes.begin(), modes.end(),
                      [](const drm_mode_modeinfo &x) { return x.type & DRM_MODE_TYPE_PREFERRED; }),
                  1);
    }
}

// A monitor with many modes: its EDID stays its two blocks (or one), each
// video code listed once in a video block whose header says so, the
// other modes carried as far as the blocks have room, every mode inside
// the range limits.
TEST(Edid, ManyModesStayInsideTheirBlocks)
{
    const char *named[] = {"640x480@60", "1280x720@60", "1920x1080i@60", "1920x1080@60", "1920x1080@24",
                           "1024x768@60", "720x576@50", "1920x1080@50"};
    // Every second mode custom, or (custom false) every one a named mode.
    struct Case {
        // The EDIDs are built straight from a ConnectorDesc, not through apply_description, which
        // refuses lists longer than the EDID carries. That is how these counts reach the builder
        // at all. 31 is also the largest length the five bits of a data block's header can state.
        EdidKind kind;
        size_t modes;
        bool custom;
    } cases[] = {{EdidKind::Cea, 31, true},  {EdidKind::Cea, 32, true},   {EdidKind::Cea, 116, false},
                 {EdidKind::Cea, 200, true}, {EdidKind::Cea, 200, false}, {EdidKind::Base, 200, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.modes) + (k.kind == EdidKind::Cea ? " cea" : " base") +
                     (k.custom ? " custom" : ""));
        ConnectorDesc c = emu::default_machine().display.connectors[1];
        c.edid = k.kind;
        c.modes.clear();
        // Stereo modes would take room in the extension and have no place in a base block, so only
        // the modes made below are left.
        c.stereo_modes.clear();
        for (size_t i = 0; i < k.modes; i++) {
            drm_mode_modeinfo m{};
            // With custom set, the even indexes walk through the names by i / 2, so i = 0, 2, ...
            // 14 covers all eight; even the shortest list, of 31 modes, holds each name twice.
            // Without it, i % 8 repeats the names in order.
            if (i % 2 == 0 || !k.custom) {
                ASSERT_TRUE(emu::display_mode_by_name(named[(k.custom ? i / 2 : i) % 8], m));
            } else {
                // A timing of no table: its own detailed timing.
                m.clock = static_cast<uint32_t>(30000 + i * 10);
                // The size is the same for all of these timings; the clock, which grows with i,
                // makes each a mode of its own that no merging can remove.
                m.hdisplay = 800;
                m.hsync_start = 840;
                m.hsync_end = 968;
                m.htotal = 1056;
                m.vdisplay = 600;
                m.vsync_start = 601;
                m.vsync_end = 605;
                m.vtotal = 628;
                m.flags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC;
            }
            // Index 6 is even, so the preferred mode is a named one in both layouts: named[3],
            // 1920x1080@60, with custom modes and named[6], 720x576@50, without. As it is not
            // first in the list, the builder has to bring it forward to the first detailed timing.
            if (i == 6)
                m.type |= DRM_MODE_TYPE_PREFERRED;
            c.modes.push_back(m);
        }
        std::vector<uint8_t> e = emu::edid_build(c, "test");
        ASSERT_EQ(e.size(), k.kind == EdidKind::Cea ? 256u : 128u);
        EXPECT_TRUE(emu::edid_valid(e));
        // The range limits cover every mode.
        const uint8_t *r = nullptr;
        // The base block has four 18-byte descriptors, at 54, 72, 90 and 108. One that starts with
        // two zero bytes has no pixel clock and so is not a timing; its byte 3 then says what it
        // holds, 0xfd being the range limits.
        for (size_t off = 54; off < 126; off += 18)
            if (e[off] == 0 && e[off + 1] == 0 && e[off + 3] == 0xfd)
                r = &e[off];
        EXPECT_NE(r, nullptr);
        // Without a range descriptor the loop runs over an empty list, so r is never dereferenced
        // when null and the remaining checks still run.
        for (const drm_mode_modeinfo &m : r ? c.modes : std::vector<drm_mode_modeinfo>{}) {
            // h is the line rate in kHz and v the frame rate in Hz. 720x576@50 gives 27000 / 864 =
            // 31.25 kHz, and 31250 / 625 = 50 Hz.
            double h = double(m.clock) / m.htotal, v = h * 1000 / m.vtotal;
            // The limits are whole numbers, so a lower one must be rounded down and an upper one
            // up. 1920x1080@60 runs at 148500 / 2200 = 67.5 kHz, so the upper line rate in r[8]
            // must be at least 68.
            EXPECT_LE(r[5], v);
            EXPECT_GE(r[6], v);
            EXPECT_LE(r[7], h);
            EXPECT_GE(r[8], h);
            // The highest clock is stored in units of 10 MHz, again rounded up: 148500 kHz needs
            // 15, which stands for 150000.
            EXPECT_GE(r[9] * 10000u, m.clock);
        }
        std::vector<drm_mode_modeinfo> modes, stereo;
        emu::edid_parse(e, modes, stereo);
        ASSERT_FALSE(modes.empty());
        EXPECT_EQ(modes[0].clock, c.modes[6].clock);
        EXPECT_EQ(modes[0].htotal, c.modes[6].htotal);
        EXPECT_TRUE(modes[0].type & DRM_MODE_TYPE_PREFERRED);
        // A base block has no extension to walk, and with room for two detailed timings it cannot
        // be asked to return all the named modes.
        if (k.kind != EdidKind::Cea)
            continue;
        // Every named mode comes back; the data blocks are well formed.
        for (const char *n : named) {
            drm_mode_modeinfo m{};
            ASSERT_TRUE(emu::display_mode_by_name(n, m));
            EXPECT_TRUE(has_mode(modes, m)) << n;
        }
        // Byte 2 of the extension is the offset at which its detailed timings start. The data
        // blocks lie between the four header bytes and that offset, so 4 means there are none, and
        // 127 is the checksum's place, which the offset may not pass.
        const uint8_t *x = &e[128];
        ASSERT_GE(x[2], 4);
        ASSERT_LE(x[2], 127);
        std::vector<uint8_t> codes;
        size_t i = 4;
        while (i < x[2]) {
            // The top three bits of a block's header are its tag and the low five its length
            // without the header. 0x47 is tag 2 with 7 bytes, so the next header is 8 bytes
            // further on. The tags accepted are video (2), vendor-specific (3) and extended (7).
            uint8_t tag = x[i] >> 5, len = x[i] & 31;
            EXPECT_TRUE(tag == 2 || tag == 3 || tag == 7) << int(tag);
            // Bit 7 of a video entry can mark a native mode, so it is masked off: 0x90 and 0x10
            // both stand for code 16 and must count as duplicates.
            if (tag == 2)
                for (size_t j = 0; j < len; j++)
                    codes.push_back(x[i + 1 + j] & 0x7f);
            // The header counts as one byte, so the walk moves on even over a block of length 0.
            i += 1 + len;
        }
        // The blocks must end exactly where the detailed timings begin; a length that ran too far
        // would leave i beyond the offset.
        EXPECT_EQ(i, x[2]);
        std::vector<uint8_t> once = codes;
        std::sort(once.begin(), once.end());
        // Equal codes are neighbours after the sort, so std::unique returns the end only if no
        // code occurs twice.
        EXPECT_EQ(std::unique(once.begin(), once.end()), once.end());
        EXPECT_EQ(codes.size(), 7u); // 1024x768 is an established timing
    }
}

TEST(Edid, ValidityRules)
{
    ConnectorDesc c = emu::default_machine().display.connectors[1]; // base and CEA block
    std::vector<uint8_t> e = emu::edid_build(c, "test");
    // The broken EDIDs below are all cut or altered from e, except the empty one, so their refusal
    // means something only if e itself is valid.
    ASSERT_TRUE(emu::edid_valid(e));
    // One malformed EDID and the name shown when it is wrongly accepted. The single-block case
    // still announces an extension in its base block, which is what makes a whole block of 128
    // bytes invalid here.
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"one block of two", std::vector<uint8_t>(e.begin(), e.begin() + 128)},
        {"not whole blocks", std::vector<uint8_t>(e.begin(), e.end() - 1)},
        {"bad header",
         [&] {
             // The last header byte goes from 0 to 1 and the checksum byte goes down by 1, so the
             // block still sums to 0 modulo 256. Only the header rule is left to refuse it.
             auto v = e;
             v[7] = 1;
             v[127] = static_cast<uint8_t>(v[127] - 1);
             return v;
         }()},
        {"bad extension checksum",
         [&] {
             // Changes the extension's sum and nothing in the base block, so the refusal shows
             // that each announced block is summed, not just the first.
             auto v = e;
             v[255] ^= 1;
             return v;
         }()},
    };
    for (const Case &k : cases)
        EXPECT_FALSE(emu::edid_valid(k.bytes)) << k.what;
    // An extra block past the count is accepted (and not read).
    std::vector<uint8_t> longer = e;
    // The bytes are copied from e, not from longer itself, whose iterators the insertion could
    // invalidate. The base block is unchanged and still announces one extension, although there
    // are now two.
    longer.insert(longer.end(), e.begin() + 128, e.end());
    EXPECT_TRUE(emu::edid_valid(longer));
}

} // namespace
