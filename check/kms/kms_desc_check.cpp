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

TEST(DisplayDescription, RefusesDisplaysThatCannotExistByName)
{
    struct Case {
        const char *json, *err;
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
    };
    for (const Case &c : cases) {
        emu::Machine m = emu::default_machine();
        std::string err;
        EXPECT_FALSE(emu::apply_description(m, c.json, err)) << c.json;
        EXPECT_NE(err.find(c.err), std::string::npos) << c.json << "\n  gave: " << err;
    }
}

TEST(DisplayDescription, ObjectsReplaceTheDefaultLists)
{
    emu::Machine m = emu::default_machine();
    EXPECT_EQ(m.display.crtcs, (std::vector<uint32_t>{41, 45, 49}));
    ASSERT_EQ(m.display.connectors.size(), 5u);
    EXPECT_EQ(m.display.planes.size(), 9u);
    std::string err;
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
    EXPECT_EQ(c.type_id, 3u);
    ASSERT_EQ(c.modes.size(), 1u);
    EXPECT_STREQ(c.modes[0].name, "640x480");
    EXPECT_EQ(c.modes[0].vrefresh, 60u);
    EXPECT_TRUE(c.modes[0].type & DRM_MODE_TYPE_PREFERRED);
    EXPECT_EQ(c.modes[0].flags, static_cast<uint32_t>(DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_NVSYNC));
    // The modes a connector forced on without EDID reports stay the default.
    EXPECT_EQ(c.fixed_modes.size(), 3u);
}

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
    ConnectorDesc il = monitors[0];
    il.modes.clear();
    drm_mode_modeinfo m{};
    ASSERT_TRUE(emu::display_mode_by_name("1920x1080i@60", m));
    m.type |= DRM_MODE_TYPE_PREFERRED;
    il.modes.push_back(m);
    monitors.push_back(il);
    for (const ConnectorDesc &c : monitors) {
        if (c.edid == EdidKind::None)
            continue;
        SCOPED_TRACE(c.id);
        std::vector<uint8_t> e = emu::edid_build(c, "test");
        EXPECT_TRUE(emu::edid_valid(e));
        EXPECT_EQ(e.size(), c.edid == EdidKind::Cea ? 256u : 128u);
        std::vector<drm_mode_modeinfo> modes, stereo;
        emu::edid_parse(e, modes, stereo);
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
        ASSERT_NE(pref, c.modes.end());
        EXPECT_EQ(modes[0].vtotal, pref->vtotal);
        EXPECT_EQ(modes[0].vsync_end, pref->vsync_end);
        EXPECT_EQ(std::count_if(
                      modes.begin(), modes.end(),
                      [](const drm_mode_modeinfo &x) { return x.type & DRM_MODE_TYPE_PREFERRED; }),
                  1);
    }
}

TEST(Edid, ValidityRules)
{
    ConnectorDesc c = emu::default_machine().display.connectors[1]; // base and CEA block
    std::vector<uint8_t> e = emu::edid_build(c, "test");
    ASSERT_TRUE(emu::edid_valid(e));
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"one block of two", std::vector<uint8_t>(e.begin(), e.begin() + 128)},
        {"not whole blocks", std::vector<uint8_t>(e.begin(), e.end() - 1)},
        {"bad header",
         [&] {
             auto v = e;
             v[7] = 1;
             v[127] = static_cast<uint8_t>(v[127] - 1);
             return v;
         }()},
        {"bad extension checksum",
         [&] {
             auto v = e;
             v[255] ^= 1;
             return v;
         }()},
    };
    for (const Case &k : cases)
        EXPECT_FALSE(emu::edid_valid(k.bytes)) << k.what;
    // An extra block past the count is accepted (and not read).
    std::vector<uint8_t> longer = e;
    longer.insert(longer.end(), e.begin() + 128, e.end());
    EXPECT_TRUE(emu::edid_valid(longer));
}

} // namespace
