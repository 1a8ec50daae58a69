// The machine's mode setting, through raw ioctls and libdrm, run on an
// emulated machine: the objects and their listing protocol, every
// validation case of the mode, plane, cursor and framebuffer requests, the
// properties and blobs, the connector controls at the next probe, each
// fault switch changing what it names, and the description variations.
//
// Groups (one ctest test each): Lists, SetCrtc, Planes, Fb, Props, Probe,
// Errno (the kernel's answers to input it validates, one table), Storm
// (malformed requests from a fixed seed, then the healthy sequence);
// FaultSwitch runs healthy and under each of the mode-setting faults (the
// fault's name in EMU_FAULT); Machine checks the variation named in
// KMS_MACHINE.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <drm.h>
#include <drm_fourcc.h>
#include <drm_mode.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelto_pciids.h"
#include "zq70_drm.h"

namespace {

// An unset variable gives an empty string rather than a null pointer, from which a std::string
// must not be built. The callers compare the result with a name, so unset means neither a fault
// nor a named variation.
std::string env(const char *name)
{
    const char *v = getenv(name);
    return v ? v : "";
}
// The whole value is compared, so one run carries one fault. With EMU_FAULT=force-ignored,
// faulty("force-ignored") is true and the scenarios of the other faults still expect the healthy
// answers.
bool faulty(const char *name)
{
    return env("EMU_FAULT") == name;
}

// The zq70 primary node and its minor.
int open_card(int *minor_out)
{
    // The card is found by its driver's name and not by its number, because another driver may
    // hold card0; the Machine test expects minor 1 in that case. Numbers 0 to 3 are tried, and a
    // node that does not open is passed over. The caller owns the returned descriptor, and
    // minor_out is written on success alone.
    for (int i = 0; i < 4; i++) {
        char path[32];
        snprintf(path, sizeof path, "/dev/dri/card%d", i);
        int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        drmVersionPtr v = drmGetVersion(fd);
        bool ours = v && strcmp(v->name, "zq70") == 0;
        drmFreeVersion(v);
        if (ours) {
            *minor_out = i;
            return fd;
        }
        close(fd);
    }
    return -1;
}

// drmIoctl repeats a request that ends in EINTR or EAGAIN, so neither comes out of here. Tests
// that must see the first raw answer call ioctl themselves.
int err_of(int fd, unsigned long req, void *arg)
{
    return drmIoctl(fd, req, arg) == 0 ? 0 : errno;
}
int neg(int r)
{
    return r == 0 ? 0 : -r;
} // libdrm's -errno as an errno

// One device file for a test (the first opener is master).
struct Card {
    int fd = -1;
    int minor = 0;
    // The check here is an EXPECT, since a constructor cannot return early the way an ASSERT
    // needs. After a failed open the test goes on with fd -1 and its later requests fail too. Who
    // is master depends on the order in which Cards are opened and closed, so a test needing two
    // files declares the master first.
    Card()
    {
        fd = open_card(&minor);
        EXPECT_GE(fd, 0);
    }
    ~Card()
    {
        if (fd >= 0)
            close(fd);
    }
    // A copy would close the same descriptor twice, the second time perhaps one that had since
    // been given to another file.
    Card(const Card &) = delete;
    Card &operator=(const Card &) = delete;

    // Creates a buffer object of the given bytes and returns its handle, which means something on
    // this file alone. Nothing in this struct closes handles: the objects live until the
    // destructor closes the file.
    uint32_t bo(uint64_t size)
    {
        drm_zq70_gem_create c{};
        c.size = size;
        EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CREATE, &c), 0);
        return c.handle;
    }
    // Sets an object's tiling and stride and returns the errno. A framebuffer on an X-tiled object
    // must later use this same stride as its pitch, as the rows of AddFbValidation show.
    int tile(uint32_t h, uint32_t mode, uint32_t stride)
    {
        drm_zq70_gem_set_tiling t{h, mode, stride, 0};
        return err_of(fd, DRM_IOCTL_ZQ70_GEM_SET_TILING, &t);
    }
    // A framebuffer of w x h on a fresh object; 0 when refused.
    uint32_t fb(uint32_t w, uint32_t h, uint32_t depth = 24, uint32_t bpp = 32)
    {
        // The pitch is the row's bytes rounded up to a multiple of 64, which linear framebuffers
        // require: 1000 pixels at 32 bpp are 4000 bytes and become 4032, while 1920 pixels give
        // 7680 and stay as they are.
        uint32_t pitch = (w * bpp / 8 + 63) & ~63u;
        uint32_t id = 0;
        // The object gets exactly pitch x h bytes, the least that AddFB accepts. The
        // multiplication is done in 64 bits, so a large size cannot wrap before it reaches bo().
        if (drmModeAddFB(fd, w, h, depth, bpp, pitch, bo(uint64_t{pitch} * h), &id) != 0)
            return 0;
        return id;
    }
    // Asks for a framebuffer by fourcc on plane 0; the other three array entries are zero, as a
    // one-plane format needs. The new id is dropped, so an accepted framebuffer stays until the
    // file is closed.
    int addfb2(uint32_t w, uint32_t h, uint32_t fourcc, uint32_t handle, uint32_t pitch)
    {
        uint32_t handles[4] = {handle}, pitches[4] = {pitch}, offsets[4] = {0}, out = 0;
        return neg(drmModeAddFB2(fd, w, h, fourcc, handles, pitches, offsets, &out, 0));
    }
    // The connector's mode at index, or its preferred one.
    drmModeModeInfo mode_of(uint32_t connector, int index = -1)
    {
        // This call probes the connector, so mode_of also brings a pending force or EDID override
        // into effect. Tests that look at the state before a probe must do so before they call it.
        drmModeConnectorPtr c = drmModeGetConnector(fd, connector);
        drmModeModeInfo m{};
        EXPECT_TRUE(c && c->count_modes > 0);
        if (c && c->count_modes > 0) {
            // The first mode is the fallback, kept when no mode is marked preferred or the index
            // lies past the list. With no modes at all the result stays zeroed and the check above
            // reports it.
            m = c->modes[0];
            for (int i = 0; i < c->count_modes; i++)
                if (index < 0 ? (c->modes[i].type & DRM_MODE_TYPE_PREFERRED) != 0 : i == index) {
                    m = c->modes[i];
                    break;
                }
        }
        drmModeFreeConnector(c);
        return m;
    }
    // An empty connector list is passed as a null array with count 0. Together with a null mode
    // that is the request to switch the CRTC off; a mode without connectors, or the reverse, is
    // expected to give EINVAL.
    int setcrtc(uint32_t crtc, uint32_t fb, uint32_t x, uint32_t y, std::vector<uint32_t> conns,
                drmModeModeInfo *mode)
    {
        return neg(drmModeSetCrtc(fd, crtc, fb, x, y, conns.empty() ? nullptr : conns.data(),
                                  static_cast<int>(conns.size()), mode));
    }
    drm_mode_crtc crtc(uint32_t id)
    {
        drm_mode_crtc c{};
        c.crtc_id = id;
        EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_MODE_GETCRTC, &c), 0);
        return c;
    }
    // The value and id of an object's property by name; false when it has none.
    bool prop(uint32_t obj, uint32_t type, const char *name, uint64_t *value = nullptr,
              uint32_t *id = nullptr)
    {
        // The list holds ids and values but no names, so each property is fetched in turn until
        // the name matches. When nothing matches, value and id are left untouched; callers
        // therefore preset a value that no answer has, such as 9 for a type. An object asked for
        // under a wrong type yields no list and so false.
        drmModeObjectPropertiesPtr p = drmModeObjectGetProperties(fd, obj, type);
        bool found = false;
        for (uint32_t i = 0; p && i < p->count_props && !found; i++) {
            drmModePropertyPtr q = drmModeGetProperty(fd, p->props[i]);
            if (q && strcmp(q->name, name) == 0) {
                found = true;
                if (value)
                    *value = p->prop_values[i];
                if (id)
                    *id = q->prop_id;
            }
            drmModeFreeProperty(q);
        }
        drmModeFreeObjectProperties(p);
        return found;
    }
};

// For minor 0 and "VGA-1/force" this gives /sys/kernel/debug/dri/0/VGA-1/force. The minor has to
// come from the opened Card, as the GPU is not on minor 0 in each variation.
std::string debugfs(int minor, const std::string &file)
{
    return "/sys/kernel/debug/dri/" + std::to_string(minor) + "/" + file;
}

// Writes bytes to a debugfs file in one write: 0 or the errno.
int write_file(const std::string &path, const std::string &bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0)
        return errno;
    ssize_t n = write(fd, bytes.data(), bytes.size());
    // The errno is taken before close, which may set it anew. A refusal shows in write and not in
    // open, since the content is judged when it arrives.
    int e = n < 0 ? errno : 0;
    close(fd);
    return e;
}

// Streams until the end of the file and does not ask for its size first, which pseudo files need
// not report truthfully. The bytes come back unchanged, so binary EDIDs can be compared with what
// was written.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Object ids of the default display, in resource order. The encoders are 50 to 54 in that same
// order, one to a connector: eDP has 50, HDMI-A-1 has 51.
constexpr uint32_t kEdp = 60, kHdmi = 61, kDp = 62, kVga = 63, kHdmi2 = 64;
// The CRTC ids differ from the pipe numbers on purpose of the checks here: 41, 45 and 49 are pipes
// 0, 1 and 2, and the bits of possible_crtcs count pipes, not ids.
constexpr uint32_t kCrtcA = 41, kCrtcB = 45, kCrtcC = 49;
constexpr uint32_t kConnected = DRM_MODE_CONNECTED, kDisconnected = DRM_MODE_DISCONNECTED;

std::vector<uint32_t> ids(const uint32_t *p, int n)
{
    return std::vector<uint32_t>(p, p + n);
}

// The connection a GETCONNECTOR reports, with a probe (libdrm's
// drmModeGetConnector) or without (drmModeGetConnectorCurrent).
uint32_t connection(Card &c, uint32_t id, bool probe, int *modes = nullptr)
{
    // libdrm asks for a probe by sending a mode count of 0 first, and avoids one by sending a
    // count of 1. The second form therefore reports what the last probe found.
    drmModeConnectorPtr k =
        probe ? drmModeGetConnector(c.fd, id) : drmModeGetConnectorCurrent(c.fd, id);
    // A connector that cannot be read gives 0, which is none of the connection states, and a mode
    // count of -1, so neither can be mistaken for a disconnected connector with an empty list.
    uint32_t s = k ? k->connection : 0;
    if (modes)
        *modes = k ? k->count_modes : -1;
    drmModeFreeConnector(k);
    return s;
}

// Copies the connector's current EDID, looked up afresh on each call because a probe may have
// replaced the blob. It does not probe: right after an override is written it still returns the
// old bytes. The property itself must exist; a value of 0 means the connector has no EDID and
// gives an empty vector.
std::vector<uint8_t> edid_of(Card &c, uint32_t conn)
{
    uint64_t blob = 0;
    EXPECT_TRUE(c.prop(conn, DRM_MODE_OBJECT_CONNECTOR, "EDID", &blob));
    if (!blob)
        return {};
    drmModePropertyBlobPtr b = drmModeGetPropertyBlob(c.fd, static_cast<uint32_t>(blob));
    EXPECT_TRUE(b);
    std::vector<uint8_t> v;
    if (b)
        v.assign(static_cast<uint8_t *>(b->data), static_cast<uint8_t *>(b->data) + b->length);
    drmModeFreePropertyBlob(b);
    return v;
}

// The size is an ASSERT because the reads after it index into the vector. A failing ASSERT leaves
// this helper but not the test that called it, so callers that index the same bytes check the size
// again.
void expect_valid_edid(const std::vector<uint8_t> &e, size_t blocks)
{
    ASSERT_EQ(e.size(), 128 * blocks);
    const uint8_t header[8] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
    EXPECT_EQ(memcmp(e.data(), header, 8), 0);
    // Byte 126 of the base block counts the extension blocks that follow it, so one block has 0
    // and two have 1.
    EXPECT_EQ(e[126], blocks - 1);
    for (size_t b = 0; b < blocks; b++) {
        // The sum is kept in eight bits on purpose: a block is valid when its 128 bytes add up to
        // 0 modulo 256, the last byte being chosen to make it so.
        uint8_t s = 0;
        for (size_t i = 0; i < 128; i++)
            s += e[b * 128 + i];
        EXPECT_EQ(s, 0) << "block " << b;
    }
}

// An EDID as a 3D-capable monitor has it: a base block with one detailed
// timing (1280x720@60) and a CEA block with video codes 32, 5, 20, 4, 19
// and the HDMI block's 3D bit.
std::vector<uint8_t> stereo_edid()
{
    std::vector<uint8_t> e(256, 0);
    const uint8_t header[8] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
    memcpy(e.data(), header, 8);
    // EDID version 1.3, a digital input, and a picture of 52 by 29 centimetres.
    e[18] = 1;
    e[19] = 3;
    e[20] = 0x80;
    e[21] = 52;
    e[22] = 29;
    // The timing, read by the EDID layout: clock 0x1d01 = 7425 units of 10 kHz, or 74.25 MHz;
    // width 0x500 = 1280 with 0x172 = 370 blank, 1650 in all; height 0x2d0 = 720 with 30 blank,
    // 750 in all. 74,250,000 / (1650 x 750) is 60 Hz.
    const uint8_t dtd[18] = {0x01, 0x1d, 0x00, 0x72, 0x51, 0xd0, 0x1e, 0x20, 0x6e,
                             0x28, 0x55, 0x00, 0,    0,    0,    0,    0,    0x1e};
    memcpy(&e[54], dtd, 18);
    // The three remaining descriptor slots, at 72, 90 and 108, start with zero bytes, so they are
    // not read as timings, and tag 0x10 marks them as unused.
    for (int d = 72; d < 126; d += 18)
        e[d + 3] = 0x10;
    e[126] = 1;
    // The third byte, 0x15 = 21, is where detailed timings would begin and equals the array's
    // size, so the data blocks end there. 0x45 opens a video block of five codes, the first being
    // 32 with its native bit (0xa0). 0x6a opens a vendor block of ten bytes with HDMI's
    // identifier; its 0x20 announces the video fields and its 0x80 says 3D is present.
    const uint8_t cea[] = {0x02, 0x03, 0x15, 0x00, 0x45, 0xa0, 0x05, 0x14, 0x04, 0x13, 0x6a,
                           0x03, 0x0c, 0x00, 0x10, 0x00, 0x00, 0x00, 0x20, 0x80, 0x00};
    memcpy(&e[128], cea, sizeof cea);
    // Each block gets its own checksum over its first 127 bytes, so this has to run after the last
    // change to the content. A sum of 0 gives 0x100, which the cast turns into the right value 0.
    for (int b = 0; b < 2; b++) {
        uint8_t s = 0;
        for (int i = 0; i < 127; i++)
            s += e[b * 128 + i];
        e[b * 128 + 127] = static_cast<uint8_t>(0x100 - s);
    }
    return e;
}

// Position and size on the CRTC are whole pixels, and x and y may be negative. The source
// rectangle is in 16.16 fixed point, so a source width of 256 pixels is passed as 256 << 16. A
// call with CRTC 0 and framebuffer 0 switches the plane off.
int setplane(Card &c, uint32_t plane, uint32_t crtc, uint32_t fb, int x, int y, uint32_t w,
             uint32_t h, uint32_t sx, uint32_t sy, uint32_t sw, uint32_t sh)
{
    return neg(drmModeSetPlane(c.fd, plane, crtc, fb, 0, x, y, w, h, sx, sy, sw, sh));
}

// ---- Lists ------------------------------------------------------------------

TEST(Lists, ResourcesReportRealCountsAndCopyAtMostTheCallersCount)
{
    Card c;
    // Counts 0 and null arrays: the real counts, nothing written.
    drm_mode_card_res r{};
    ASSERT_EQ(drmIoctl(c.fd, DRM_IOCTL_MODE_GETRESOURCES, &r), 0);
    EXPECT_EQ(r.count_crtcs, 3u);
    EXPECT_EQ(r.count_connectors, 5u);
    EXPECT_EQ(r.count_encoders, 5u);
    EXPECT_EQ(r.count_fbs, 0u);
    // Room for one of each: one copied, the slot after it untouched.
    uint32_t crtcs[2] = {0, 0xdead}, conns[2] = {0, 0xdead}, encs[2] = {0, 0xdead};
    drm_mode_card_res s{};
    s.crtc_id_ptr = reinterpret_cast<uint64_t>(crtcs);
    s.connector_id_ptr = reinterpret_cast<uint64_t>(conns);
    s.encoder_id_ptr = reinterpret_cast<uint64_t>(encs);
    s.count_crtcs = s.count_connectors = s.count_encoders = 1;
    ASSERT_EQ(drmIoctl(c.fd, DRM_IOCTL_MODE_GETRESOURCES, &s), 0);
    EXPECT_EQ(crtcs[0], kCrtcA);
    EXPECT_EQ(crtcs[1], 0xdeadu);
    EXPECT_EQ(conns[0], kEdp);
    EXPECT_EQ(conns[1], 0xdeadu);
    EXPECT_EQ(encs[0], 50u);
    EXPECT_EQ(encs[1], 0xdeadu);
    EXPECT_EQ(s.count_crtcs, 3u);
    EXPECT_EQ(s.count_connectors, 5u);
    // An unwritable array with a nonzero count is EFAULT.
    drm_mode_card_res b{};
    b.count_crtcs = 3;
    // Address 8 is not null but lies in the first page, which is not mapped, so the copy itself
    // fails. The count of 3 matches the real one, so there is something to copy.
    b.crtc_id_ptr = 8;
    EXPECT_EQ(err_of(c.fd, DRM_IOCTL_MODE_GETRESOURCES, &b), EFAULT);
    // libdrm's view: ids in resource order, unequal to the pipes.
    drmModeResPtr res = drmModeGetResources(c.fd);
    ASSERT_TRUE(res);
    EXPECT_EQ(ids(res->crtcs, res->count_crtcs), (std::vector<uint32_t>{kCrtcA, kCrtcB, kCrtcC}));
    EXPECT_EQ(ids(res->connectors, res->count_connectors),
              (std::vector<uint32_t>{kEdp, kHdmi, kDp, kVga, kHdmi2}));
    EXPECT_EQ(ids(res->encoders, res->count_encoders), (std::vector<uint32_t>{50, 51, 52, 53, 54}));
    for (int i = 0; i < res->count_crtcs; i++) {
        // The pipe starts as 99, so an answer that was not written cannot pass for pipe 0.
        drm_zq70_get_pipe_from_crtc_id p{res->crtcs[i], 99};
        ASSERT_EQ(drmIoctl(c.fd, DRM_IOCTL_ZQ70_GET_PIPE_FROM_CRTC_ID, &p), 0);
        EXPECT_EQ(p.pipe, static_cast<uint32_t>(i));
    }
    // Ids of all object kinds share one number space, so a connector's id is a real id and still
    // no CRTC: the answer is ENOENT.
    drm_zq70_get_pipe_from_crtc_id bad{kEdp, 0};
    EXPECT_EQ(err_of(c.fd, DRM_IOCTL_ZQ70_GET_PIPE_FROM_CRTC_ID, &bad), ENOENT);
    drmModeFreeResources(res);
}

TEST(Lists, ConnectorsEncodersAndModesAsTheDefaultDisplayHasThem)
{
    Card c;
    // possible_crtcs has one bit per pipe: 0x1 lets eDP reach pipe A alone, 0x6 lets HDMI-A-1
    // reach B and C, 0x7 allows all three. The SetCrtc cases rest on these masks. type_id counts
    // within a type, so the second HDMI connector has 2. Disconnected connectors have no modes and
    // a width of 0.
    struct Row {
        uint32_t id, type, type_id, connection, encoder, possible_crtcs, mm_w;
        int modes;
    } rows[] = {
        {kEdp, DRM_MODE_CONNECTOR_eDP, 1, kConnected, 50, 0x1, 344, 1},
        {kHdmi, DRM_MODE_CONNECTOR_HDMIA, 1, kConnected, 51, 0x6, 527, 5},
        {kDp, DRM_MODE_CONNECTOR_DisplayPort, 1, kDisconnected, 52, 0x7, 0, 0},
        {kVga, DRM_MODE_CONNECTOR_VGA, 1, kDisconnected, 53, 0x7, 0, 0},
        {kHdmi2, DRM_MODE_CONNECTOR_HDMIA, 2, kDisconnected, 54, 0x7, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.id);
        drmModeConnectorPtr k = drmModeGetConnector(c.fd, r.id);
        ASSERT_TRUE(k);
        EXPECT_EQ(k->connector_id, r.id);
        EXPECT_EQ(k->connector_type, r.type);
        EXPECT_EQ(k->connector_type_id, r.type_id);
        EXPECT_EQ(k->connection, r.connection);
        EXPECT_EQ(k->mmWidth, r.mm_w);
        EXPECT_EQ(k->count_modes, r.modes);
        ASSERT_EQ(k->count_encoders, 1);
        EXPECT_EQ(k->encoders[0], r.encoder);
        for (int i = 0; i < k->count_modes; i++) {
            EXPECT_NE(k->modes[i].vrefresh, 0u);
            EXPECT_NE(k->modes[i].name[0], 0);
        }
        drmModeFreeConnector(k);
        drmModeEncoderPtr e = drmModeGetEncoder(c.fd, r.encoder);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->possible_crtcs, r.possible_crtcs);
        // No CRTC has been lit by this file, so an encoder is expected to be attached to none.
        EXPECT_EQ(e->crtc_id, 0u);
        drmModeFreeEncoder(e);
    }
    // HDMI-A-1: the preferred mode is the third, the interlaced one is
    // named so, and the stereo mode appears only with the stereo cap.
    drmModeConnectorPtr h = drmModeGetConnector(c.fd, kHdmi);
    ASSERT_TRUE(h && h->count_modes == 5);
    const char *names[] = {"1280x720", "1024x768", "1920x1080", "1920x1080i", "640x480"};
    for (int i = 0; i < 5; i++) {
        EXPECT_STREQ(h->modes[i].name, names[i]);
        EXPECT_EQ((h->modes[i].type & DRM_MODE_TYPE_PREFERRED) != 0, i == 2) << i;
        EXPECT_EQ(h->modes[i].flags & DRM_MODE_FLAG_3D_MASK, 0u);
        EXPECT_EQ(h->modes[i].vrefresh, 60u);
    }
    EXPECT_TRUE(h->modes[3].flags & DRM_MODE_FLAG_INTERLACE);
    EXPECT_EQ(h->modes[0].clock, 74250u);
    EXPECT_EQ(h->modes[0].htotal, 1650);
    drmModeFreeConnector(h);
    // The capability belongs to this open file and stays on until it is closed, so from here the
    // connector has six modes. The raw request below counts on that.
    ASSERT_EQ(drmSetClientCap(c.fd, DRM_CLIENT_CAP_STEREO_3D, 1), 0);
    h = drmModeGetConnector(c.fd, kHdmi);
    ASSERT_TRUE(h && h->count_modes == 6);
    EXPECT_EQ(h->modes[5].flags & DRM_MODE_FLAG_3D_MASK, DRM_MODE_FLAG_3D_TOP_AND_BOTTOM);
    EXPECT_EQ(h->modes[5].vrefresh, 24u);
    drmModeFreeConnector(h);

    // The count protocol on a connector: room for two of six modes copies
    // two; counts 0 with null arrays write nothing.
    drm_mode_modeinfo modes[3]{};
    modes[2].clock = 0xdead;
    drm_mode_get_connector g{};
    g.connector_id = kHdmi;
    g.count_modes = 2;
    g.modes_ptr = reinterpret_cast<uint64_t>(modes);
    ASSERT_EQ(drmIoctl(c.fd, DRM_IOCTL_MODE_GETCONNECTOR, &g), 0);
    EXPECT_EQ(g.count_modes, 6u);
    EXPECT_EQ(modes[0].hdisplay, 1280);
    EXPECT_EQ(modes[1].hdisplay, 1024);
    EXPECT_EQ(modes[2].clock, 0xdeadu);
    EXPECT_EQ(g.count_props, 4u);
    EXPECT_EQ(g.count_encoders, 1u);
    drm_mode_get_connector none{};
    none.connector_id = kDp;
    EXPECT_EQ(drmIoctl(c.fd, DRM_IOCTL_MODE_GETCONNECTOR, &none), 0);
    drm_mode_get_connector missing{};
    missing.connector_id = 99;
    EXPECT_EQ(err_of(c.fd, DRM_IOCTL_MODE_GETCONNECTOR, &missing), ENOENT);
    drm_mode_get_encoder ge{};
    // A connector's id in an encoder request: a real object of another kind is answered like a
    // missing one.
    ge.encoder_id = kEdp;
    EXPECT_EQ(err_of(c.fd, DRM_IOCTL_MODE_GETENCODER, &ge), ENOENT);
}

// Without the capability a client sees the overlay planes alone: 11, 21 and 22. With it the
// primaries and cursors appear too, in an order that does not group them by kind or sort them by
// id, so code must read each plane's type and not infer it from the position.
TEST(Lists, PlanesInResourceOrderWithTheUniversalCapOnly)
{
    Card c;
    auto plane_ids = [&] {
        drmModePlaneResPtr p = drmModeGetPlaneResources(c.fd);
        std::vector<uint32_t> v = p ? ids(p->planes, p->count_planes) : std::vector<uint32_t>{};
        drmModeFreePlaneResources(p);
        return v;
    };
    EXPECT_EQ(plane_ids(), (std::vector<uint32_t>{11, 21, 22}));
    ASSERT_EQ(drmSetClientCap(c.fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1), 0);
    EXPECT_EQ(plane_ids(), (std::vector<uint32_t>{10, 11, 12, 26, 21, 20, 22, 30, 31}));
    // Types are 0 for overlay, 1 for primary and 2 for cursor. Primaries take five formats,
    // overlays two and cursors one. The last column says whether the plane has a rotation property
    // at all: overlay 21 has it and overlay 22 on the same pipe has not.
    struct Row {
        uint32_t id, type, possible;
        uint32_t formats;
        bool rotation;
    } rows[] = {{10, 1, 1, 5, true},  {11, 0, 1, 2, true},  {12, 2, 1, 1, false},
                {26, 2, 2, 1, false}, {21, 0, 2, 2, true},  {20, 1, 2, 5, true},
                {22, 0, 2, 2, false}, {30, 1, 4, 5, false}, {31, 2, 4, 1, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.id);
        drmModePlanePtr p = drmModeGetPlane(c.fd, r.id);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->possible_crtcs, r.possible);
        EXPECT_EQ(p->count_formats, r.formats);
        drmModeFreePlane(p);
        // 9 is no plane type, so a property that was found but not filled in would show.
        uint64_t type = 9, rot = 0;
        EXPECT_TRUE(c.prop(r.id, DRM_MODE_OBJECT_PLANE, "type", &type));
        EXPECT_EQ(type, r.type);
        EXPECT_EQ(c.prop(r.id, DRM_MODE_OBJECT_PLANE, "rotation", &rot), r.rotation);
        if (r.rotation) {
            EXPECT_EQ(rot, static_cast<uint64_t>(DRM_MODE_ROTATE_0));
        }
    }
    // The count protocol on a plane's formats.
    uint32_t fmts[2] = {0, 0xdead};
    drm_mode_get_plane g{};
    g.plane_id = 10;
    g.count_format_types = 1;
    g.format_type_ptr = reinterpret_cast<uint64_t>(fmts);
    ASSERT_EQ(drmIoctl(c.fd, DRM_IOCTL_MODE_GETPLANE, &g), 0);
    EXPECT_EQ(g.count_format_types, 5u);
    EXPECT_EQ(fmts[0], static_cast<uint32_t>(DRM_FORMAT_RGB565));
    EXPECT_EQ(fmts[1], 0xdeadu);
    g.plane_id = kCrtcA;
    EXPECT_EQ(err_of(c.fd, DRM_IOCTL_MODE_GETPLANE, &g), ENOENT);
}

// ---- SetCrtc ----------------------------------------------------------------

TEST(SetCrtc, EveryValidationCase)
{
    Card c;
    drmModeModeInfo m1080 = c.mode_of(kEdp);
    drmModeModeInfo m720 = c.mode_of(kHdmi, 0);
    // The sizes set the limits that the cases probe. The wide one leaves 3840 - 1920 = 1920
    // columns to pan over, the tall one 1200 - 1080 = 120 rows.
    uint32_t fb = c.fb(1920, 1080), wide = c.fb(3840, 1080), tall = c.fb(1920, 1200);
    ASSERT_TRUE(fb && wide && tall);
    // Each broken mode differs from the good one in a single field, so a refusal can be put down
    // to that field. A sync start of 1919 lies before the end of the 1920 visible pixels and
    // breaks the order of the timings.
    drmModeModeInfo bad_clock = m1080;
    bad_clock.clock = 0;
    drmModeModeInfo bad_timing = m1080;
    bad_timing.hsync_start = static_cast<uint16_t>(m1080.hdisplay - 1);
    const uint32_t all_ones = 0xffffffff;
    // The cases run in this order on one file and build on each other. "fb -1 with nothing shown"
    // has to precede the first accepted mode, and "fb -1 keeps the current fb" needs pipe C lit by
    // the case before it. The edges come in pairs: x = 1920 fits since 1920 + 1920 = 3840, and
    // 1921 gives ENOSPC. The checks after the loop read what the last cases left.
    struct Case {
        const char *what;
        uint32_t crtc, fb, x, y;
        std::vector<uint32_t> conns;
        drmModeModeInfo *mode;
        int err;
    } cases[] = {
        {"unknown CRTC", 42, fb, 0, 0, {kEdp}, &m1080, ENOENT},
        {"a connector's id as CRTC", kEdp, fb, 0, 0, {kEdp}, &m1080, ENOENT},
        {"mode without connectors", kCrtcA, fb, 0, 0, {}, &m1080, EINVAL},
        {"connectors without mode", kCrtcA, fb, 0, 0, {kEdp}, nullptr, EINVAL},
        {"fb -1 with nothing shown", kCrtcA, all_ones, 0, 0, {kEdp}, &m1080, EINVAL},
        {"unknown fb", kCrtcA, 7777, 0, 0, {kEdp}, &m1080, ENOENT},
        {"unknown connector", kCrtcA, fb, 0, 0, {99}, &m1080, ENOENT},
        {"encoder cannot reach the CRTC", kCrtcB, fb, 0, 0, {kEdp}, &m1080, EINVAL},
        {"HDMI-A-1 on pipe A", kCrtcA, fb, 0, 0, {kHdmi}, &m720, EINVAL},
        {"clock 0", kCrtcA, fb, 0, 0, {kEdp}, &bad_clock, EINVAL},
        {"timings out of order", kCrtcA, fb, 0, 0, {kEdp}, &bad_timing, EINVAL},
        {"x past the fb", kCrtcA, fb, 1, 0, {kEdp}, &m1080, ENOSPC},
        {"y past the fb", kCrtcA, fb, 0, 1, {kEdp}, &m1080, ENOSPC},
        {"x at the wide fb's edge", kCrtcA, wide, 1920, 0, {kEdp}, &m1080, 0},
        {"x one past it", kCrtcA, wide, 1921, 0, {kEdp}, &m1080, ENOSPC},
        {"y at the tall fb's edge", kCrtcA, tall, 0, 120, {kEdp}, &m1080, 0},
        {"y one past it", kCrtcA, tall, 0, 121, {kEdp}, &m1080, ENOSPC},
        {"off: no mode, no connectors, fb -1", kCrtcA, all_ones, 0, 0, {}, nullptr, 0},
        {"off again with fb 0", kCrtcA, 0, 0, 0, {}, nullptr, 0},
        {"HDMI-A-1 on pipe C", kCrtcC, fb, 0, 0, {kHdmi}, &m720, 0},
        {"fb -1 keeps the current fb", kCrtcC, all_ones, 0, 0, {kHdmi}, &m720, 0},
    };
    for (const Case &k : cases)
        EXPECT_EQ(c.setcrtc(k.crtc, k.fb, k.x, k.y, k.conns, k.mode), k.err) << k.what;
    // What the last cases stored.
    drm_mode_crtc a = c.crtc(kCrtcA), cc = c.crtc(kCrtcC);
    EXPECT_EQ(a.mode_valid, 0u);
    EXPECT_EQ(a.fb_id, 0u);
    EXPECT_EQ(cc.mode_valid, 1u);
    EXPECT_EQ(cc.fb_id, fb);
    EXPECT_EQ(cc.mode.hdisplay, 1280);
    EXPECT_EQ(cc.gamma_size, 256u);
    // Encoder 51 is the one HDMI-A-1 uses, so routing shows from both sides: the encoder names its
    // CRTC, and the connector names its encoder.
    drmModeEncoderPtr e = drmModeGetEncoder(c.fd, 51);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->crtc_id, kCrtcC);
    drmModeFreeEncoder(e);
    drmModeConnectorPtr k = drmModeGetConnector(c.fd, kHdmi);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->encoder_id, 51u);
    drmModeFreeConnector(k);
    // Moving HDMI-A-1 to pipe B leaves pipe C without connectors: off.
    EXPECT_EQ(c.setcrtc(kCrtcB, fb, 0, 0, {kHdmi}, &m720), 0);
    EXPECT_EQ(c.crtc(kCrtcC).mode_valid, 0u);
    EXPECT_EQ(c.crtc(kCrtcB).mode_valid, 1u);
    // A pan on a lit CRTC.
    EXPECT_EQ(c.setcrtc(kCrtcA, wide, 0, 0, {kEdp}, &m1080), 0);
    EXPECT_EQ(c.setcrtc(kCrtcA, wide, 640, 0, {kEdp}, &m1080), 0);
    EXPECT_EQ(c.crtc(kCrtcA).x, 640u);
    EXPECT_EQ(c.crtc(kCrtcA).fb_id, wide);
}

TEST(SetCrtc, MasterOnly)
{
    // The order of these two lines decides the test: the file opened first is master. Framebuffers
    // belong to a file, so the second one makes its own; that needs no master rights, and the
    // refusal that follows is then about the mode setting itself.
    Card master;
    Card other;
    drmModeModeInfo m = master.mode_of(kEdp);
    uint32_t fb = other.fb(1920, 1080);
    ASSERT_NE(fb, 0u);
    EXPECT_EQ(other.setcrtc(kCrtcA, fb, 0, 0, {kEdp}, &m), EACCES);
    drm_mode_cursor cur{};
    // A move needs neither an object nor a lit CRTC, so the same request succeeds for the master
    // and differs for the other file by its rights alone.
    cur.flags = DRM_MODE_CURSOR_MOVE;
    cur.crtc_id = kCrtcA;
    EXPECT_EQ(err_of(other.fd, DRM_IOCTL_MODE_CURSOR, &cur), EACCES);
    EXPECT_EQ(err_of(master.fd, DRM_IOCTL_MODE_CURSOR, &cur), 0);
    // This record and the two below are left incomplete: no CRTC, no property. The answer must be
    // EACCES all the same, so the rights are checked before the content.
    drm_mode_set_plane sp{};
    sp.plane_id = 11;
    EXPECT_EQ(err_of(other.fd, DRM_IOCTL_MODE_SETPLANE, &sp), EACCES);
    drm_mode_connector_set_property dp{};
    dp.connector_id = kEdp;
    EXPECT_EQ(err_of(other.fd, DRM_IOCTL_MODE_SETPROPERTY, &dp), EACCES);
    drm_mode_obj_set_property op{};
    op.obj_id = 11;
    EXPECT_EQ(err_of(other.fd, DRM_IOCTL_MODE_OBJ_SETPROPERTY, &op), EACCES);
    // Listing is for every file.
    drm_mode_card_res r{};
    EXPECT_EQ(err_of(other.fd, DRM_IOCTL_MODE_GETRESOURCES, &r), 0);
}

// ---- Planes -----------------------------------------------------------------

TEST(Planes, SetPlaneValidation)
{
    Card c;
    ASSERT_EQ(drmSetClientCap(c.fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1), 0);
    drmModeModeInfo m = c.mode_of(kEdp);
    uint32_t fb = c.fb(1920, 1080), small = c.fb(256, 256), rgb565 = c.fb(256, 256, 16, 16);
    uint32_t cur64 = c.fb(64, 64, 32, 32), cur256 = c.fb(256, 256, 32, 32),
             cur100 = c.fb(100, 100, 32, 32);
    ASSERT_TRUE(fb && small && rgb565 && cur64 && cur256 && cur100);
    // One pixel in the 16.16 fixed point of source rectangles. The largest source used here, 1920
    // * F, still fits 32 bits.
    constexpr uint32_t F = 1 << 16;
    // The primary on an off CRTC is refused; sprites and disabling are not.
    EXPECT_EQ(setplane(c, 10, kCrtcA, fb, 0, 0, 1920, 1080, 0, 0, 1920 * F, 1080 * F), EINVAL);
    EXPECT_EQ(setplane(c, 11, kCrtcA, small, 0, 0, 256, 256, 0, 0, 256 * F, 256 * F), 0);
    EXPECT_EQ(setplane(c, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(c.setcrtc(kCrtcA, fb, 0, 0, {kEdp}, &m), 0);
    // Each refused case departs from a request that works. Source limits are in pixels: start 1
    // plus width 256 is 257, past the 256 of the framebuffer, while 128 + 128 ends exactly at the
    // edge. Sprites may be scaled and stand partly off-screen; the primary must cover the mode
    // unscaled from the origin; the cursor takes the squares 64 and 256 here but not 100. The last
    // accepted case of a plane is what is read back below.
    struct Case {
        const char *what;
        uint32_t plane, crtc, fb;
        int x, y;
        uint32_t w, h, sx, sy, sw, sh;
        int err;
    } cases[] = {
        {"unknown plane", 13, kCrtcA, small, 0, 0, 256, 256, 0, 0, 256 * F, 256 * F, ENOENT},
        {"unknown CRTC", 11, 42, small, 0, 0, 256, 256, 0, 0, 256 * F, 256 * F, ENOENT},
        {"unknown fb", 11, kCrtcA, 7777, 0, 0, 256, 256, 0, 0, 256 * F, 256 * F, ENOENT},
        {"sprite of pipe B on pipe A", 21, kCrtcA, small, 0, 0, 256, 256, 0, 0, 256 * F, 256 * F,
         EINVAL},
        {"RG16 on a sprite", 11, kCrtcA, rgb565, 0, 0, 256, 256, 0, 0, 256 * F, 256 * F, EINVAL},
        {"source one past the fb", 11, kCrtcA, small, 0, 0, 256, 256, F, 0, 256 * F, 256 * F,
         ENOSPC},
        {"source taller than the fb", 11, kCrtcA, small, 0, 0, 256, 256, 0, 0, 256 * F, 257 * F,
         ENOSPC},
        {"source at the fb's edge", 11, kCrtcA, small, 10, 10, 128, 128, 128 * F, 128 * F, 128 * F,
         128 * F, 0},
        {"scaled sprite", 11, kCrtcA, small, -10, 5, 512, 100, 0, 0, 256 * F, 256 * F, 0},
        {"primary not at the origin", 10, kCrtcA, fb, 1, 0, 1920, 1080, 0, 0, 1920 * F, 1080 * F,
         EINVAL},
        {"primary smaller than the mode", 10, kCrtcA, fb, 0, 0, 1919, 1080, 0, 0, 1919 * F,
         1080 * F, EINVAL},
        {"scaled primary", 10, kCrtcA, fb, 0, 0, 1920, 1080, 0, 0, 960 * F, 540 * F, EINVAL},
        {"primary of pipe B", 20, kCrtcA, fb, 0, 0, 1920, 1080, 0, 0, 1920 * F, 1080 * F, EINVAL},
        {"primary covering the CRTC", 10, kCrtcA, fb, 0, 0, 1920, 1080, 0, 0, 1920 * F, 1080 * F,
         0},
        {"cursor plane 64x64", 12, kCrtcA, cur64, 5, 5, 64, 64, 0, 0, 64 * F, 64 * F, 0},
        {"cursor plane 256x256", 12, kCrtcA, cur256, 5, 5, 256, 256, 0, 0, 256 * F, 256 * F, 0},
        {"cursor plane 100x100", 12, kCrtcA, cur100, 5, 5, 100, 100, 0, 0, 100 * F, 100 * F,
         EINVAL},
        {"cursor plane scaled", 12, kCrtcA, cur64, 5, 5, 128, 128, 0, 0, 64 * F, 64 * F, EINVAL},
    };
    for (const Case &k : cases)
        EXPECT_EQ(setplane(c, k.plane, k.crtc, k.fb, k.x, k.y, k.w, k.h, k.sx, k.sy, k.sw, k.sh),
                  k.err)
            << k.what;
    // Refused requests after the scaled sprite were for other planes, and refused ones before it
    // changed nothing that lasts, so plane 11 still shows the small framebuffer.
    drmModePlanePtr p = drmModeGetPlane(c.fd, 11);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->crtc_id, kCrtcA);
    EXPECT_EQ(p->fb_id, small);
    drmModeFreePlane(p);
    p = drmModeGetPlane(c.fd, 10);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->fb_id, fb);
    drmModeFreePlane(p);
    // Legacy tear-down: the CRTC off first, then its planes.
    EXPECT_EQ(c.setcrtc(kCrtcA, 0, 0, 0, {}, nullptr), 0);
    EXPECT_EQ(setplane(c, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(setplane(c, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
    p = drmModeGetPlane(c.fd, 11);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->fb_id, 0u);
    EXPECT_EQ(p->crtc_id, 0u);
    drmModeFreePlane(p);
}

TEST(Planes, RotationPropertyTakesOnlySupportedBits)
{
    Card c;
    ASSERT_EQ(drmSetClientCap(c.fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1), 0);
    uint32_t rot = 0;
    uint64_t v = 0;
    ASSERT_TRUE(c.prop(11, DRM_MODE_OBJECT_PLANE, "rotation", &v, &rot));
    drmModePropertyPtr p = drmModeGetProperty(c.fd, rot);
    ASSERT_TRUE(p);
    // In a bitmask property the listed values are bit positions and not masks: "rotate-180" has
    // the value 2, and DRM_MODE_ROTATE_180 is 1 << 2 = 4. What is set is the mask.
    EXPECT_TRUE(p->flags & DRM_MODE_PROP_BITMASK);
    ASSERT_EQ(p->count_enums, 2);
    EXPECT_STREQ(p->enums[0].name, "rotate-0");
    EXPECT_EQ(p->enums[0].value, 0u);
    EXPECT_STREQ(p->enums[1].name, "rotate-180");
    EXPECT_EQ(p->enums[1].value, 2u);
    drmModeFreeProperty(p);
    // A value must have exactly one bit and a supported one: no bits, both bits, and 90 or 270
    // degrees are refused. The same property id is used for planes 22 and 12, which do not carry
    // the property, and there even a valid value gives EINVAL. The checks after the loop show that
    // the refusals left the 180 degrees in place.
    struct Case {
        uint32_t plane;
        uint64_t value;
        int err;
    } cases[] = {{11, DRM_MODE_ROTATE_180, 0},
                 {11, DRM_MODE_ROTATE_90, EINVAL},
                 {11, DRM_MODE_ROTATE_270, EINVAL},
                 {11, DRM_MODE_ROTATE_0 | DRM_MODE_ROTATE_180, EINVAL},
                 {11, 0, EINVAL},
                 {10, DRM_MODE_ROTATE_180, 0},
                 {22, DRM_MODE_ROTATE_180, EINVAL}, // that sprite has no rotation
                 {12, DRM_MODE_ROTATE_0, EINVAL}};
    for (const Case &k : cases)
        EXPECT_EQ(neg(drmModeObjectSetProperty(c.fd, k.plane, DRM_MODE_OBJECT_PLANE, rot, k.value)),
                  k.err)
            << k.plane << " " << k.value;
    EXPECT_TRUE(c.prop(11, DRM_MODE_OBJECT_PLANE, "rotation", &v));
    EXPECT_EQ(v, static_cast<uint64_t>(DRM_MODE_ROTATE_180));
    EXPECT_TRUE(c.prop(10, DRM_MODE_OBJECT_PLANE, "rotation", &v));
    EXPECT_EQ(v, static_cast<uint64_t>(DRM_MODE_ROTATE_180));
    EXPECT_EQ(drmModeObjectSetProperty(c.fd, 11, DRM_MODE_OBJECT_PLANE, rot, DRM_MODE_ROTATE_0), 0);
    // The wrong object type: no such object.
    EXPECT_EQ(drmModeObjectSetProperty(c.fd, 11, DRM_MODE_OBJECT_CONNECTOR, rot, DRM_MODE_ROTATE_0),
              -ENOENT);
}

TEST(Planes, CursorSetAndMove)
{
    Card c;
    // The large object holds the biggest cursor, 256 x 256 x 4 = 262,144 bytes. The small one has
    // 4096 and falls short of the 16,384 that a 64 x 64 cursor needs.
    uint32_t big = c.bo(256 * 256 * 4), tiny = c.bo(4096);
    // The flags choose which fields count. A move reads the position and ignores handle and size,
    // which are 0 here; with DRM_MODE_CURSOR_BO a handle of 0 hides the cursor, and the size of 0
    // is then no error. An unlit CRTC takes a cursor too. At least one known flag is required.
    struct Case {
        const char *what;
        uint32_t flags, crtc, handle, w, h;
        int x, y, err;
    } cases[] = {
        {"64x64 on an off CRTC", DRM_MODE_CURSOR_BO, kCrtcA, big, 64, 64, 0, 0, 0},
        {"128x128", DRM_MODE_CURSOR_BO, kCrtcA, big, 128, 128, 0, 0, 0},
        {"256x256", DRM_MODE_CURSOR_BO, kCrtcA, big, 256, 256, 0, 0, 0},
        {"32x32", DRM_MODE_CURSOR_BO, kCrtcA, big, 32, 32, 0, 0, EINVAL},
        {"64x128", DRM_MODE_CURSOR_BO, kCrtcA, big, 64, 128, 0, 0, EINVAL},
        {"object too small", DRM_MODE_CURSOR_BO, kCrtcA, tiny, 64, 64, 0, 0, EINVAL},
        {"unknown handle", DRM_MODE_CURSOR_BO, kCrtcA, 999, 64, 64, 0, 0, ENOENT},
        {"unknown CRTC", DRM_MODE_CURSOR_BO, 42, big, 64, 64, 0, 0, ENOENT},
        {"no flags", 0, kCrtcA, big, 64, 64, 0, 0, EINVAL},
        {"unknown flag", 4, kCrtcA, big, 64, 64, 0, 0, EINVAL},
        {"move off-screen", DRM_MODE_CURSOR_MOVE, kCrtcA, 0, 0, 0, -30, -40, 0},
        {"hide", DRM_MODE_CURSOR_BO, kCrtcA, 0, 0, 0, 0, 0, 0},
    };
    for (const Case &k : cases) {
        drm_mode_cursor cur{};
        cur.flags = k.flags;
        cur.crtc_id = k.crtc;
        cur.handle = k.handle;
        cur.width = k.w;
        cur.height = k.h;
        cur.x = k.x;
        cur.y = k.y;
        EXPECT_EQ(err_of(c.fd, DRM_IOCTL_MODE_CURSOR, &cur), k.err) << k.what;
    }
    EXPECT_EQ(drmModeSetCursor2(c.fd, kCrtcB, big, 64, 64, 3, 3), 0);
    EXPECT_EQ(drmModeMoveCursor(c.fd, kCrtcB, 100, 100), 0);
    EXPECT_EQ(drmModeSetCursor(c.fd, kCrtcB, 0, 0, 0), 0);
}

// ---- Fb ---------------------------------------------------------------------

TEST(Fb, AddFbValidation)
{
    Card c;
    // Each object has 4 MiB, which is 4096 x 1024: a 1024-wide framebuffer at 32 bpp fits with up
    // to 1024 rows.
    uint32_t lin = c.bo(1 << 22), x = c.bo(1 << 22), y = c.bo(1 << 22);
    ASSERT_EQ(c.tile(x, ZQ70_TILING_X, 4096), 0);
    ASSERT_EQ(c.tile(y, ZQ70_TILING_Y, 4096), 0);
    // The names read bits per pixel, then depth. Pitches are worked out against 1024 pixels x 4 =
    // 4096 bytes: 4032 is a multiple of 64 but too short, and for 1000 pixels (4000 bytes) the
    // same 4032 is fine while 4040 is not aligned. For 8193 pixels the pitch 32832 is long enough
    // and aligned, so the width limit is what refuses it.
    struct Case {
        const char *what;
        uint32_t w, h, depth, bpp, pitch, handle;
        int err;
    } cases[] = {
        {"32/24", 1024, 768, 24, 32, 4096, lin, 0},
        {"32/30", 1024, 768, 30, 32, 4096, lin, 0},
        {"32/32", 1024, 768, 32, 32, 4096, lin, 0},
        {"16/16", 1024, 768, 16, 16, 2048, lin, 0},
        {"24/24", 1024, 768, 24, 24, 3072, lin, 0},
        {"8/8", 1024, 768, 8, 8, 1024, lin, EINVAL},
        {"32/8", 1024, 768, 8, 32, 4096, lin, EINVAL},
        {"16/15", 1024, 768, 15, 16, 2048, lin, EINVAL},
        {"unknown handle", 1024, 768, 24, 32, 4096, 999, ENOENT},
        {"pitch below width x cpp", 1024, 768, 24, 32, 4032, lin, EINVAL},
        {"pitch x height beyond the object", 1024, 1025, 24, 32, 4096, lin, EINVAL},
        {"pitch x height exactly the object", 1024, 1024, 24, 32, 4096, lin, 0},
        {"linear pitch not a multiple of 64", 1000, 768, 24, 32, 4032 + 8, lin, EINVAL},
        {"linear pitch a multiple of 64", 1000, 768, 24, 32, 4032, lin, 0},
        {"X-tiled at its stride", 1024, 768, 24, 32, 4096, x, 0},
        {"X-tiled off its stride", 512, 768, 24, 32, 2048, x, EINVAL},
        {"Y-tiled", 1024, 768, 24, 32, 4096, y, EINVAL},
        {"width 0", 0, 768, 24, 32, 4096, lin, EINVAL},
        {"height 0", 1024, 0, 24, 32, 4096, lin, EINVAL},
        {"wider than 8192", 8193, 1, 24, 32, 32832, lin, EINVAL},
    };
    for (const Case &k : cases) {
        uint32_t id = 0;
        EXPECT_EQ(neg(drmModeAddFB(c.fd, k.w, k.h, k.depth, k.bpp, k.pitch, k.handle, &id)), k.err)
            << k.what;
        // The id was reset to 0 before the request, so this also shows that a refused one hands
        // out no id.
        EXPECT_EQ(id != 0, k.err == 0) << k.what;
    }
    // The same checks by fourcc. Each pitch is 1024 times the format's bytes per pixel: 4096 for
    // four, 3072 for three and 2048 for two. The linear object and the size stay the same, so the
    // format decides the answer.
    struct Case2 {
        const char *what;
        uint32_t fourcc, pitch;
        int err;
    } cases2[] = {
        {"XR24", DRM_FORMAT_XRGB8888, 4096, 0},
        {"AR24", DRM_FORMAT_ARGB8888, 4096, 0},
        {"RG24", DRM_FORMAT_RGB888, 3072, 0},
        {"XR30", DRM_FORMAT_XRGB2101010, 4096, 0},
        {"RG16", DRM_FORMAT_RGB565, 2048, 0},
        {"a two-plane format", DRM_FORMAT_NV12, 1024, EINVAL},
        {"XB24, which no plane shows", DRM_FORMAT_XBGR8888, 4096, EINVAL},
        {"no fourcc", 0, 4096, EINVAL},
    };
    for (const Case2 &k : cases2)
        EXPECT_EQ(c.addfb2(1024, 768, k.fourcc, lin, k.pitch), k.err) << k.what;
    // A second plane, a flag or an offset is refused.
    uint32_t handles[4] = {lin, lin}, pitches[4] = {4096, 4096}, offsets[4] = {0, 0}, id = 0;
    EXPECT_EQ(
        drmModeAddFB2(c.fd, 1024, 768, DRM_FORMAT_XRGB8888, handles, pitches, offsets, &id, 0),
        -EINVAL);
    handles[1] = pitches[1] = 0;
    EXPECT_EQ(
        drmModeAddFB2(c.fd, 1024, 768, DRM_FORMAT_XRGB8888, handles, pitches, offsets, &id, 1),
        -EINVAL);
    // One row of offset with 767 rows still ends within the object, since 4096 + 767 x 4096 = 768
    // x 4096. The refusal is therefore about the offset and not the size, and the last call, the
    // same but for offset 0, is accepted.
    offsets[0] = 4096;
    EXPECT_EQ(
        drmModeAddFB2(c.fd, 1024, 767, DRM_FORMAT_XRGB8888, handles, pitches, offsets, &id, 0),
        -EINVAL);
    offsets[0] = 0;
    EXPECT_EQ(
        drmModeAddFB2(c.fd, 1024, 767, DRM_FORMAT_XRGB8888, handles, pitches, offsets, &id, 0), 0);
}

TEST(Fb, RemovalSwitchesOffWhatShowsIt)
{
    Card c;
    ASSERT_EQ(drmSetClientCap(c.fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1), 0);
    drmModeModeInfo m = c.mode_of(kEdp);
    // Three framebuffers for three roles: one on the primary plane, one on a sprite, and one not
    // shown, which later serves the second file's attempt to remove it. They are listed in the
    // order of creation.
    uint32_t fb = c.fb(1920, 1080), sprite = c.fb(64, 64), keep = c.fb(64, 64);
    ASSERT_EQ(c.setcrtc(kCrtcA, fb, 0, 0, {kEdp}, &m), 0);
    ASSERT_EQ(setplane(c, 11, kCrtcA, sprite, 0, 0, 64, 64, 0, 0, 64 << 16, 64 << 16), 0);
    drmModeResPtr r = drmModeGetResources(c.fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(ids(r->fbs, r->count_fbs), (std::vector<uint32_t>{fb, sprite, keep}));
    drmModeFreeResources(r);
    EXPECT_EQ(drmModeRmFB(c.fd, 7777), -ENOENT);
    EXPECT_EQ(drmModeRmFB(c.fd, sprite), 0);
    drmModePlanePtr p = drmModeGetPlane(c.fd, 11);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->fb_id, 0u);
    drmModeFreePlane(p);
    // Losing the sprite's framebuffer switches off that plane alone; the CRTC stays lit. Losing
    // the one on the primary, next, switches off the CRTC and frees the encoder.
    EXPECT_EQ(c.crtc(kCrtcA).mode_valid, 1u);
    EXPECT_EQ(drmModeRmFB(c.fd, fb), 0);
    drm_mode_crtc a = c.crtc(kCrtcA);
    EXPECT_EQ(a.mode_valid, 0u);
    EXPECT_EQ(a.fb_id, 0u);
    drmModeEncoderPtr e = drmModeGetEncoder(c.fd, 50);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->crtc_id, 0u);
    drmModeFreeEncoder(e);
    EXPECT_EQ(drmModeRmFB(c.fd, fb), -ENOENT);
    // Another file can neither remove this file's framebuffer nor list it.
    Card other;
    // Another file's framebuffer is answered as if it did not exist, with ENOENT and not with a
    // refusal of rights.
    EXPECT_EQ(drmModeRmFB(other.fd, keep), -ENOENT);
    r = drmModeGetResources(other.fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count_fbs, 0);
    drmModeFreeResources(r);
}

TEST(Fb, ClosingTheFileRemovesItsFramebuffers)
{
    // The id has to outlive the block below. Leaving that block closes the file, which is the
    // event under test; a new file then looks at the same CRTC and asks for the old id.
    uint32_t fb;
    {
        Card c;
        drmModeModeInfo m = c.mode_of(kEdp);
        fb = c.fb(1920, 1080);
        ASSERT_EQ(c.setcrtc(kCrtcA, fb, 0, 0, {kEdp}, &m), 0);
        EXPECT_EQ(c.crtc(kCrtcA).fb_id, fb);
    }
    Card c;
    drm_mode_crtc a = c.crtc(kCrtcA);
    EXPECT_EQ(a.mode_valid, 0u);
    EXPECT_EQ(a.fb_id, 0u);
    drm_mode_fb_cmd g{};
    g.fb_id = fb;
    EXPECT_EQ(err_of(c.fd, DRM_IOCTL_MODE_GETFB, &g), ENOENT);
}

TEST(Fb, DumbBuffersAndGetFb)
{
    Card c;
    drm_mode_create_dumb d{};
    // 1000 pixels at 32 bpp are 4000 bytes, rounded up to a pitch of 4032, and ten rows make
    // 40,320 bytes. The size may be larger than that, so only a lower limit is checked, whereas
    // the pitch is checked exactly.
    d.width = 1000;
    d.height = 10;
    d.bpp = 32;
    ASSERT_EQ(drmIoctl(c.fd, DRM_IOCTL_MODE_CREATE_DUMB, &d), 0);
    EXPECT_EQ(d.pitch, 4032u);
    EXPECT_GE(d.size, 40320u);
    uint32_t id = 0;
    ASSERT_EQ(drmModeAddFB(c.fd, 1000, 10, 24, 32, d.pitch, d.handle, &id), 0);
    drm_mode_fb_cmd g{};
    g.fb_id = id;
    ASSERT_EQ(drmIoctl(c.fd, DRM_IOCTL_MODE_GETFB, &g), 0);
    EXPECT_EQ(g.width, 1000u);
    EXPECT_EQ(g.pitch, 4032u);
    EXPECT_EQ(g.depth, 24u);
    EXPECT_NE(g.handle, 0u);
    drm_mode_map_dumb mp{};
    mp.handle = d.handle;
    ASSERT_EQ(drmIoctl(c.fd, DRM_IOCTL_MODE_MAP_DUMB, &mp), 0);
    EXPECT_NE(mp.offset, 0u);
    // The handle is destroyed while a framebuffer on that object still exists, and this succeeds.
    // The second attempt finds no such handle and gives EINVAL.
    drm_mode_destroy_dumb x{d.handle};
    EXPECT_EQ(drmIoctl(c.fd, DRM_IOCTL_MODE_DESTROY_DUMB, &x), 0);
    EXPECT_EQ(err_of(c.fd, DRM_IOCTL_MODE_DESTROY_DUMB, &x), EINVAL);
    drm_mode_create_dumb z{};
    // The height stays 0, which makes the size 0 and the request invalid.
    z.width = 10;
    z.bpp = 32;
    EXPECT_EQ(err_of(c.fd, DRM_IOCTL_MODE_CREATE_DUMB, &z), EINVAL);
}

// ---- Props ------------------------------------------------------------------

TEST(Props, GetPropertyWithZeroCountsWritesNothing)
{
    Card c;
    uint32_t dpms = 0, edid = 0;
    ASSERT_TRUE(c.prop(kEdp, DRM_MODE_OBJECT_CONNECTOR, "DPMS", nullptr, &dpms));
    ASSERT_TRUE(c.prop(kEdp, DRM_MODE_OBJECT_CONNECTOR, "EDID", nullptr, &edid));
    // Raw, as the DPMS setter asks: counts 0, null arrays.
    drm_mode_get_property g{};
    g.prop_id = dpms;
    ASSERT_EQ(drmIoctl(c.fd, DRM_IOCTL_MODE_GETPROPERTY, &g), 0);
    EXPECT_STREQ(g.name, "DPMS");
    // The flags are compared for equality, so the property must be a plain enum: neither immutable
    // nor of another kind.
    EXPECT_EQ(g.flags, static_cast<uint32_t>(DRM_MODE_PROP_ENUM));
    EXPECT_EQ(g.count_enum_blobs, 4u);
    EXPECT_EQ(g.count_values, 4u);
    // Room for one enum: the first copied, the next slot untouched.
    drm_mode_property_enum en[2]{};
    // A guard behind the one announced slot. The count for values stays 0, so values are not
    // copied even though the property has four.
    en[1].value = 77;
    drm_mode_get_property h{};
    h.prop_id = dpms;
    h.count_enum_blobs = 1;
    h.enum_blob_ptr = reinterpret_cast<uint64_t>(en);
    ASSERT_EQ(drmIoctl(c.fd, DRM_IOCTL_MODE_GETPROPERTY, &h), 0);
    EXPECT_STREQ(en[0].name, "On");
    EXPECT_EQ(en[1].value, 77u);
    drmModePropertyPtr p = drmModeGetProperty(c.fd, dpms);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->count_enums, 4);
    const char *names[] = {"On", "Standby", "Suspend", "Off"};
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(p->enums[i].name, names[i]);
        EXPECT_EQ(p->enums[i].value, static_cast<uint64_t>(i));
    }
    drmModeFreeProperty(p);
    // EDID: an immutable blob listing no blobs.
    p = drmModeGetProperty(c.fd, edid);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->flags & DRM_MODE_PROP_BLOB);
    EXPECT_TRUE(p->flags & DRM_MODE_PROP_IMMUTABLE);
    // The property describes the kind of value and lists no blobs; the blob's id is the value that
    // the connector holds for it. That is why edid_of goes through the object's property list.
    EXPECT_EQ(p->count_blobs, 0);
    drmModeFreeProperty(p);
    drm_mode_get_property u{};
    u.prop_id = 9999;
    EXPECT_EQ(err_of(c.fd, DRM_IOCTL_MODE_GETPROPERTY, &u), ENOENT);
    // The connector's property order: a name search must pass the others.
    drmModeConnectorPtr k = drmModeGetConnector(c.fd, kHdmi);
    ASSERT_TRUE(k && k->count_props == 4);
    // DPMS comes last here, so a client that takes the first property, or stops early, would set
    // another one.
    const char *order[] = {"audio", "Broadcast RGB", "EDID", "DPMS"};
    for (int i = 0; i < 4; i++) {
        drmModePropertyPtr q = drmModeGetProperty(c.fd, k->props[i]);
        ASSERT_TRUE(q);
        EXPECT_STREQ(q->name, order[i]);
        drmModeFreeProperty(q);
    }
    drmModeFreeConnector(k);
}

TEST(Props, EdidBlobsAndTheirCounts)
{
    Card c;
    std::vector<uint8_t> edp = edid_of(c, kEdp), hdmi = edid_of(c, kHdmi);
    // One block for the panel, two for the monitor, whose second block holds the extension read
    // below.
    expect_valid_edid(edp, 1);
    expect_valid_edid(hdmi, 2);
    ASSERT_EQ(hdmi.size(), 256u);
    EXPECT_EQ(hdmi[128], 0x02); // a CEA extension
    // The eDP panel's first detailed timing: 148.5 MHz, 1920 x 1080.
    EXPECT_EQ(edp[54] | (edp[55] << 8), 14850);
    // Widths and heights are split in the EDID: the low eight bits in one byte, the upper four in
    // the high half of another. 1920 is 0x780, so byte 56 is 0x80 and the high half of byte 58 is
    // 7.
    EXPECT_EQ(edp[56] | ((edp[58] >> 4) << 8), 1920);
    EXPECT_EQ(edp[59] | ((edp[61] >> 4) << 8), 1080);
    EXPECT_EQ(edp[21], 34); // cm
    EXPECT_TRUE(edid_of(c, kDp).empty());
    // Length 0: the real length, nothing written; a short buffer gets
    // nothing either (only the exact length is copied).
    uint64_t blob = 0;
    ASSERT_TRUE(c.prop(kEdp, DRM_MODE_OBJECT_CONNECTOR, "EDID", &blob));
    drm_mode_get_blob g{};
    g.blob_id = static_cast<uint32_t>(blob);
    ASSERT_EQ(drmIoctl(c.fd, DRM_IOCTL_MODE_GETPROPBLOB, &g), 0);
    EXPECT_EQ(g.length, 128u);
    // Nine bytes for an announced length of 8, filled with a pattern. Byte 1 of an EDID is 0xff,
    // so a partial copy would change part[1], and part[8] would show a write past the length. The
    // length has to be set again because the first call stored 128 in it.
    uint8_t part[9];
    memset(part, 0x5a, sizeof part);
    g.length = 8;
    g.data = reinterpret_cast<uint64_t>(part);
    ASSERT_EQ(drmIoctl(c.fd, DRM_IOCTL_MODE_GETPROPBLOB, &g), 0);
    EXPECT_EQ(g.length, 128u);
    EXPECT_EQ(part[1], 0x5a);
    EXPECT_EQ(part[8], 0x5a);
    g.blob_id = 9999;
    EXPECT_EQ(err_of(c.fd, DRM_IOCTL_MODE_GETPROPBLOB, &g), ENOENT);
}

TEST(Props, DpmsRoundTripAndImmutables)
{
    Card c;
    drmModeModeInfo m = c.mode_of(kEdp);
    uint32_t fb = c.fb(1920, 1080);
    // The mode is set first so that the later steps can show DPMS off leaving a lit CRTC's mode
    // and framebuffer in place.
    ASSERT_EQ(c.setcrtc(kCrtcA, fb, 0, 0, {kEdp}, &m), 0);
    uint32_t dpms = 0, edid = 0, scaling = 0;
    ASSERT_TRUE(c.prop(kEdp, DRM_MODE_OBJECT_CONNECTOR, "DPMS", nullptr, &dpms));
    ASSERT_TRUE(c.prop(kEdp, DRM_MODE_OBJECT_CONNECTOR, "EDID", nullptr, &edid));
    ASSERT_TRUE(c.prop(kEdp, DRM_MODE_OBJECT_CONNECTOR, "scaling mode", nullptr, &scaling));
    // The cases build on each other: dpms_after is the connector's state after the case, so a
    // refused one repeats the value set before it. DPMS accepts 0 to 3, so 4 is the first value
    // out of range. An unknown connector gives ENOENT, while an unknown or immutable property on a
    // known one gives EINVAL.
    struct Case {
        uint32_t conn, prop;
        uint64_t value;
        int err;
        uint64_t dpms_after;
    } cases[] = {
        {kEdp, dpms, DRM_MODE_DPMS_OFF, 0, DRM_MODE_DPMS_OFF},
        {kEdp, dpms, DRM_MODE_DPMS_STANDBY, 0, DRM_MODE_DPMS_STANDBY},
        {kEdp, dpms, DRM_MODE_DPMS_ON, 0, DRM_MODE_DPMS_ON},
        {kEdp, dpms, 4, EINVAL, DRM_MODE_DPMS_ON},
        {kEdp, edid, 0, EINVAL, DRM_MODE_DPMS_ON},
        {kEdp, scaling, 1, 0, DRM_MODE_DPMS_ON},
        {kEdp, scaling, 4, EINVAL, DRM_MODE_DPMS_ON},
        {99, dpms, 0, ENOENT, DRM_MODE_DPMS_ON},
        {kEdp, 9999, 0, EINVAL, DRM_MODE_DPMS_ON},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(neg(drmModeConnectorSetProperty(c.fd, k.conn, k.prop, k.value)), k.err)
            << k.prop << "=" << k.value;
        // 9 is not a DPMS state, so a value that was not filled in would fail the comparison.
        uint64_t v = 9;
        EXPECT_TRUE(c.prop(kEdp, DRM_MODE_OBJECT_CONNECTOR, "DPMS", &v));
        EXPECT_EQ(v, k.dpms_after) << k.prop << "=" << k.value;
    }
    uint64_t s = 0;
    EXPECT_TRUE(c.prop(kEdp, DRM_MODE_OBJECT_CONNECTOR, "scaling mode", &s));
    EXPECT_EQ(s, 1u);
    // DPMS off keeps the mode and the framebuffer.
    ASSERT_EQ(drmModeConnectorSetProperty(c.fd, kEdp, dpms, DRM_MODE_DPMS_OFF), 0);
    drm_mode_crtc a = c.crtc(kCrtcA);
    EXPECT_EQ(a.mode_valid, 1u);
    EXPECT_EQ(a.fb_id, fb);
    // A modeset puts the connector's DPMS back to On.
    ASSERT_EQ(c.setcrtc(kCrtcA, fb, 0, 0, {kEdp}, &m), 0);
    uint64_t v = 9;
    EXPECT_TRUE(c.prop(kEdp, DRM_MODE_OBJECT_CONNECTOR, "DPMS", &v));
    EXPECT_EQ(v, static_cast<uint64_t>(DRM_MODE_DPMS_ON));
    // The plane type cannot be set.
    ASSERT_EQ(drmSetClientCap(c.fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1), 0);
    uint32_t type = 0;
    ASSERT_TRUE(c.prop(10, DRM_MODE_OBJECT_PLANE, "type", nullptr, &type));
    // The raw return value is compared here, hence the negative errno; elsewhere neg() turns it
    // round.
    EXPECT_EQ(drmModeObjectSetProperty(c.fd, 10, DRM_MODE_OBJECT_PLANE, type, 0), -EINVAL);
    // A CRTC has an empty property list; an object asked as another type
    // does not exist.
    drmModeObjectPropertiesPtr cp = drmModeObjectGetProperties(c.fd, kCrtcA, DRM_MODE_OBJECT_CRTC);
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->count_props, 0u);
    drmModeFreeObjectProperties(cp);
    drm_mode_obj_get_properties bad{};
    bad.obj_id = kCrtcA;
    bad.obj_type = DRM_MODE_OBJECT_CONNECTOR;
    EXPECT_EQ(err_of(c.fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &bad), ENOENT);
}

// ---- Probe ------------------------------------------------------------------

TEST(Probe, ForceTakesEffectAtTheNextProbe)
{
    Card c;
    // The directory carries the connector's name: its type, then its number within that type.
    // VGA-1 starts disconnected and eDP-1 connected, so one can be forced on and the other off.
    std::string vga = debugfs(c.minor, "VGA-1/force"), edp = debugfs(c.minor, "eDP-1/force");
    EXPECT_EQ(read_file(vga), "unspecified\n");
    ASSERT_EQ(write_file(vga, "on"), 0);
    EXPECT_EQ(read_file(vga), "on\n");
    // Not before a probe.
    EXPECT_EQ(connection(c, kVga, false), kDisconnected);
    int modes = 0;
    EXPECT_EQ(connection(c, kVga, true, &modes), kConnected);
    // A connector forced on without an EDID gets a short list of standard modes, with none marked
    // as preferred, so a client must be able to choose without the mark.
    EXPECT_EQ(modes, 3);
    drmModeConnectorPtr k = drmModeGetConnector(c.fd, kVga);
    ASSERT_TRUE(k && k->count_modes == 3);
    const char *names[] = {"1024x768", "800x600", "640x480"};
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(k->modes[i].name, names[i]);
        EXPECT_FALSE(k->modes[i].type & DRM_MODE_TYPE_PREFERRED);
    }
    drmModeFreeConnector(k);
    EXPECT_TRUE(edid_of(c, kVga).empty());
    // Off disconnects a connected panel and drops its EDID.
    ASSERT_EQ(write_file(edp, "off\n"), 0);
    EXPECT_EQ(connection(c, kEdp, true, &modes), kDisconnected);
    EXPECT_EQ(modes, 0);
    EXPECT_TRUE(edid_of(c, kEdp).empty());
    // The values the file takes, and the rest refused.
    struct Case {
        const char *text;
        int err;
    } cases[] = {{"digital", 0},  {"unspecified\n", 0}, {"on\n", 0},        {"On", EINVAL},
                 {"yes", EINVAL}, {"o", EINVAL},        {"on\n\n", EINVAL}, {"unspecified", 0}};
    for (const Case &k2 : cases)
        EXPECT_EQ(write_file(edp, k2.text), k2.err) << k2.text;
    EXPECT_EQ(connection(c, kEdp, true), kConnected);
    expect_valid_edid(edid_of(c, kEdp), 1);
    ASSERT_EQ(write_file(vga, "unspecified"), 0);
    EXPECT_EQ(connection(c, kVga, true), kDisconnected);
    // Every connector has its directory, named as the connector.
    for (const char *n : {"eDP-1", "HDMI-A-1", "DP-1", "VGA-1", "HDMI-A-2"}) {
        struct stat st;
        EXPECT_EQ(stat(debugfs(c.minor, std::string(n) + "/edid_override").c_str(), &st), 0) << n;
    }
}

TEST(Probe, EdidOverrideReplacesTheEdidAndModesAtTheNextProbe)
{
    Card c;
    std::string path = debugfs(c.minor, "HDMI-A-1/edid_override");
    // The monitor's own EDID is read before the override is written, to compare with it now and
    // after the reset at the end.
    std::vector<uint8_t> own = edid_of(c, kHdmi), mine = stereo_edid();
    ASSERT_EQ(write_file(path, std::string(mine.begin(), mine.end())), 0);
    drmModeConnectorPtr cur = drmModeGetConnectorCurrent(c.fd, kHdmi);
    ASSERT_TRUE(cur);
    // The count must be taken before the stereo capability is switched on, since that would add
    // the monitor's 3D mode and make it six.
    EXPECT_EQ(cur->count_modes, 5); // no probe yet
    drmModeFreeConnector(cur);
    EXPECT_EQ(edid_of(c, kHdmi), own);
    ASSERT_EQ(drmSetClientCap(c.fd, DRM_CLIENT_CAP_STEREO_3D, 1), 0);
    drmModeConnectorPtr k = drmModeGetConnector(c.fd, kHdmi);
    ASSERT_TRUE(k);
    EXPECT_EQ(edid_of(c, kHdmi), mine);
    // The detailed timing (preferred), the video codes, and the 3D formats
    // those codes imply: 1080p24 and the 720p modes frame packed and
    // top-and-bottom, the 1080i modes side by side.
    ASSERT_GE(k->count_modes, 1);
    EXPECT_EQ(k->modes[0].hdisplay, 1280);
    EXPECT_EQ(k->modes[0].clock, 74250u);
    EXPECT_TRUE(k->modes[0].type & DRM_MODE_TYPE_PREFERRED);
    // The five codes are 1080p24, 1080i60, 1080i50, 720p60 and 720p50. The flat modes are counted
    // without layout bits. Two of the 3D kinds are narrowed to 24 Hz, which singles out 1080p24
    // from the 720p modes; the side-by-side ones belong to the two interlaced modes.
    int flat = 0, tb24 = 0, fp24 = 0, sbs = 0;
    for (int i = 0; i < k->count_modes; i++) {
        uint32_t layout = k->modes[i].flags & DRM_MODE_FLAG_3D_MASK;
        flat += layout == 0;
        tb24 += layout == DRM_MODE_FLAG_3D_TOP_AND_BOTTOM && k->modes[i].vrefresh == 24;
        fp24 += layout == DRM_MODE_FLAG_3D_FRAME_PACKING && k->modes[i].vrefresh == 24;
        sbs += layout == DRM_MODE_FLAG_3D_SIDE_BY_SIDE_HALF;
    }
    EXPECT_EQ(flat, 5); // 720p60 is both the detailed timing and code 4: once
    EXPECT_EQ(tb24, 1);
    EXPECT_EQ(fp24, 1);
    EXPECT_EQ(sbs, 2);
    // Five flat modes, then two 3D ones each for 1080p24, 720p60 and 720p50, and one each for the
    // two 1080i modes: 13.
    EXPECT_EQ(k->count_modes, 5 + 2 + 2 + 2 + 2);
    drmModeFreeConnector(k);
    EXPECT_EQ(read_file(path), std::string(mine.begin(), mine.end()));
    // Refused: a bad checksum, not whole blocks, a bad header.
    std::vector<uint8_t> bad = mine;
    // Byte 200 lies in the second block. Flipping one bit there without mending the checksum shows
    // that extension blocks are checked too.
    bad[200] ^= 1;
    EXPECT_EQ(write_file(path, std::string(bad.begin(), bad.end())), EINVAL);
    EXPECT_EQ(write_file(path, std::string(mine.begin(), mine.begin() + 200)), EINVAL);
    bad = mine;
    // The header byte goes up by one and the checksum down by one, so the block still adds up to 0
    // and the header alone is wrong.
    bad[0] = 1;
    bad[127]--;
    EXPECT_EQ(write_file(path, std::string(bad.begin(), bad.end())), EINVAL);
    EXPECT_EQ(write_file(path, "resets"), EINVAL);
    EXPECT_EQ(write_file(path, "reset\n"), EINVAL);
    // An EDID is exactly the blocks its header counts, whatever the size
    // and wherever the writer's buffer lies (a long write reaches the
    // file split up): 1 MiB of blocks counting none refused, 256 blocks
    // counting 255 taken and read back byte for byte.
    std::vector<uint8_t> extra = mine;
    extra.insert(extra.end(), mine.begin() + 128, mine.end());
    EXPECT_EQ(write_file(path, std::string(extra.begin(), extra.end())), EINVAL);
    // The base block of stereo_edid counts one extension. Changing byte 126 means mending byte 127
    // by the opposite amount: 1 to 0 adds 1 to the checksum, and 1 to 255 takes 254 from it. 8192
    // blocks of 128 bytes make 1 MiB; 256 blocks make 32,768 bytes, the most that an eight-bit
    // count can describe.
    std::vector<uint8_t> mib, most(mine.begin(), mine.begin() + 128);
    for (int i = 0; i < 8192; i++)
        mib.insert(mib.end(), mine.begin(), mine.begin() + 128);
    mib[127] = static_cast<uint8_t>(mib[127] + mib[126]);
    mib[126] = 0;
    most[127] = static_cast<uint8_t>(most[127] + most[126] - 255);
    most[126] = 255;
    for (int i = 0; i < 255; i++)
        most.insert(most.end(), mine.begin() + 128, mine.end());
    struct Row {
        const std::vector<uint8_t> *edid;
        int want;
    } rows[] = {{&mib, EINVAL}, {&most, 0}};
    // The extra 8192 bytes leave room for the copy that starts at offset 64.
    size_t span = mib.size() + 8192;
    auto *page = static_cast<char *>(mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(page, MAP_FAILED);
    for (const Row &r : rows)
        for (size_t at : {size_t{0}, size_t{64}}) {
            SCOPED_TRACE(std::to_string(r.edid->size()) + " bytes at " + std::to_string(at));
            memcpy(page + at, r.edid->data(), r.edid->size());
            int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
            ASSERT_GE(fd, 0);
            ssize_t n = write(fd, page + at, r.edid->size());
            EXPECT_EQ(n < 0 ? errno : 0, r.want);
            close(fd);
            if (r.want == 0)
                EXPECT_EQ(read_file(path), std::string(r.edid->begin(), r.edid->end()));
        }
    munmap(page, span);
    // The loop leaves the 256-block EDID in place, so the usual override is put back before going
    // on.
    ASSERT_EQ(write_file(path, std::string(mine.begin(), mine.end())), 0);
    // An override on a disconnected connector shows once it is forced on.
    std::string dp = debugfs(c.minor, "DP-1/edid_override");
    ASSERT_EQ(write_file(dp, std::string(mine.begin(), mine.begin() + 128)),
              EINVAL); // extension count 1
    std::vector<uint8_t> base(mine.begin(), mine.begin() + 128);
    // The base block on its own, once it counts no extension, is a valid EDID; the checksum takes
    // up the one that the count loses. Its single detailed timing is the one mode expected below.
    base[127] = static_cast<uint8_t>(base[127] + base[126]);
    base[126] = 0;
    ASSERT_EQ(write_file(dp, std::string(base.begin(), base.end())), 0);
    // An override replaces what is read from a monitor but does not make one appear: the connector
    // stays disconnected until it is forced on.
    EXPECT_EQ(connection(c, kDp, true), kDisconnected);
    ASSERT_EQ(write_file(debugfs(c.minor, "DP-1/force"), "on"), 0);
    int modes = 0;
    EXPECT_EQ(connection(c, kDp, true, &modes), kConnected);
    EXPECT_EQ(modes, 1);
    // "reset" brings the monitor's own EDID and modes back.
    ASSERT_EQ(write_file(path, "reset"), 0);
    ASSERT_EQ(write_file(dp, "reset"), 0);
    ASSERT_EQ(write_file(debugfs(c.minor, "DP-1/force"), "unspecified"), 0);
    EXPECT_EQ(connection(c, kHdmi, true, &modes), kConnected);
    // Six and not five, because the stereo capability set earlier in this test is still on for
    // this file.
    EXPECT_EQ(modes, 6);
    EXPECT_EQ(edid_of(c, kHdmi), own);
    EXPECT_EQ(read_file(path), "");
}

// ---- FaultSwitch ------------------------------------------------------------

// Each scenario asserts the healthy behaviour unless its own fault is on,
// and then the fault's effect: run healthy and under every fault, a fault
// changes its own scenario and no other.
TEST(FaultSwitch, GetcrtcReportsTheFramebufferShown)
{
    Card c;
    drmModeModeInfo m = c.mode_of(kEdp);
    uint32_t fb = c.fb(1920, 1080), fb2 = c.fb(1920, 1080);
    ASSERT_EQ(c.setcrtc(kCrtcA, fb, 0, 0, {kEdp}, &m), 0);
    // Under this fault GETCRTC reports framebuffer 0 on a lit CRTC, while the mode and its valid
    // flag stay right. The checks beside it hold with and without the fault.
    bool wrong = faulty("getcrtc-wrong-fb");
    drm_mode_crtc a = c.crtc(kCrtcA);
    EXPECT_EQ(a.fb_id, wrong ? 0u : fb);
    EXPECT_EQ(a.mode_valid, 1u);
    EXPECT_EQ(a.mode.hdisplay, 1920);
    // A second SETCRTC on the lit CRTC is reported with its new fb, also
    // when the picture keeps the old one (setcrtc-ignores-fb).
    ASSERT_EQ(c.setcrtc(kCrtcA, fb2, 0, 0, {kEdp}, &m), 0);
    EXPECT_EQ(c.crtc(kCrtcA).fb_id, wrong ? 0u : fb2);
    // An off CRTC reports 0 either way.
    ASSERT_EQ(c.setcrtc(kCrtcA, 0, 0, 0, {}, nullptr), 0);
    EXPECT_EQ(c.crtc(kCrtcA).fb_id, 0u);
}

TEST(FaultSwitch, ForcedConnectorConnectsAtTheNextProbe)
{
    Card c;
    std::string vga = debugfs(c.minor, "VGA-1/force");
    ASSERT_EQ(write_file(vga, "on"), 0);
    EXPECT_EQ(read_file(vga), "on\n");
    // The fault lies in the probe and not in the file: writing "on" and reading it back work
    // either way, and the connector then stays disconnected with no modes.
    bool ignored = faulty("force-ignored");
    int modes = 0;
    EXPECT_EQ(connection(c, kVga, true, &modes), ignored ? kDisconnected : kConnected);
    EXPECT_EQ(modes, ignored ? 0 : 3);
    ASSERT_EQ(write_file(vga, "unspecified"), 0);
    EXPECT_EQ(connection(c, kVga, true), kDisconnected);
    EXPECT_EQ(connection(c, kEdp, true), kConnected);
}

TEST(FaultSwitch, EdidOverrideShowsAtTheNextProbe)
{
    Card c;
    std::string path = debugfs(c.minor, "eDP-1/edid_override");
    // The two EDIDs can be told apart by their first mode: the panel's own is 1920 wide and the
    // override's is 1280.
    std::vector<uint8_t> own = edid_of(c, kEdp), mine = stereo_edid();
    ASSERT_EQ(write_file(path, std::string(mine.begin(), mine.end())), 0);
    EXPECT_EQ(read_file(path), std::string(mine.begin(), mine.end()));
    bool ignored = faulty("edid-override-ignored");
    // mode_of probes and edid_of does not, so this line has to come before the next one, which
    // reads the EDID that this probe left. The same order is needed again after the reset.
    EXPECT_EQ(c.mode_of(kEdp).hdisplay, ignored ? 1920 : 1280);
    EXPECT_EQ(edid_of(c, kEdp), ignored ? own : mine);
    ASSERT_EQ(write_file(path, "reset"), 0);
    EXPECT_EQ(c.mode_of(kEdp).hdisplay, 1920);
    EXPECT_EQ(edid_of(c, kEdp), own);
}

// ---- Errno ------------------------------------------------------------------

// A page of memory with nothing mapped after it: a record placed at its end
// reaches no further.
struct LastPage {
    // Maps two pages and gives the second back, so that an access running past end() faults. The
    // sizes assume pages of 4096 bytes. Copying is ruled out because the destructor unmaps the
    // page.
    char *base = nullptr;
    LastPage()
    {
        void *p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        base = static_cast<char *>(p);
        munmap(base + 4096, 4096);
    }
    ~LastPage() { munmap(base, 4096); }
    LastPage(const LastPage &) = delete;
    LastPage &operator=(const LastPage &) = delete;
    char *end() { return base + 4096; }
};

// WAIT_VBLANK with the type word as given, bit 31 too.
int wait_vblank_type(int fd, uint32_t type, uint32_t seq)
{
    drm_wait_vblank v;
    memset(&v, 0, sizeof v);
    // The word is copied in as bytes because the field is an enum, and values such as 0xffffffff
    // lie outside what it names.
    memcpy(&v.request.type, &type, sizeof type);
    v.request.sequence = seq;
    return ioctl(fd, DRM_IOCTL_WAIT_VBLANK, &v) == 0 ? 0 : errno;
}

// A mode with the timings of m at a dot clock of `khz`.
drmModeModeInfo with_clock(drmModeModeInfo m, uint32_t khz)
{
    m.clock = khz;
    return m;
}

// The microseconds a frame of CRTC index 0 lasts, as two of its vblank
// replies space them.
double frame_us(int fd)
{
    // The request and the reply share storage, so b has to be copied from a before the first wait
    // overwrites it. The first call waits one vblank and the second ten more. Dividing by the
    // difference of the sequence numbers, and not by a fixed ten, keeps the result right if
    // vblanks pass between the two calls.
    drm_wait_vblank a{}, b{};
    a.request.type = _DRM_VBLANK_RELATIVE;
    a.request.sequence = 1;
    b = a;
    b.request.sequence = 10;
    EXPECT_EQ(ioctl(fd, DRM_IOCTL_WAIT_VBLANK, &a), 0);
    EXPECT_EQ(ioctl(fd, DRM_IOCTL_WAIT_VBLANK, &b), 0);
    int64_t us = (b.reply.tval_sec - a.reply.tval_sec) * 1000000LL + (b.reply.tval_usec - a.reply.tval_usec);
    return static_cast<double>(us) / (b.reply.sequence - a.reply.sequence);
}

// The requests whose input the kernel validates, one row each: the
// request, the input, and the kernel's answer (with what it writes back,
// where that is part of the answer).
TEST(Errno, AnswersAsTheKernelGivesThem)
{
    Card c;
    drmModeModeInfo m = c.mode_of(kEdp); // 1920x1080, 148.5 MHz, 2200 x 1125 in all: 60 Hz
    // The frame's 2,475,000 pixels fix the numbers below: 2,475,000 kHz gives exactly 1000 Hz and
    // 2475 kHz exactly 1 Hz, so one kHz more or less falls outside the accepted range.
    ASSERT_EQ(uint64_t{m.htotal} * m.vtotal, 2475000u);
    // The width comes to 8192, the widest that AddFB accepts, so the last x for a 1920-wide mode
    // is 8192 - 1920 = 6272.
    uint32_t fb = c.fb(1920, 1080), wide = c.fb(1920 + 8192 - 1920, 1080);
    ASSERT_TRUE(fb && wide);
    drmModeModeInfo vr_max = m, vr_int = m;
    vr_max.vrefresh = 0xffffffff;
    vr_int.vrefresh = INT_MAX;
    auto set = [&](uint32_t crtc, uint32_t f, uint32_t x, uint32_t y, drmModeModeInfo mode) {
        return c.setcrtc(crtc, f, x, y, {kEdp}, &mode);
    };
    uint64_t blob = 0;
    ASSERT_TRUE(c.prop(kEdp, DRM_MODE_OBJECT_CONNECTOR, "EDID", &blob));
    ASSERT_NE(blob, 0u);
    uint8_t data[256];
    // The buffer is filled with a pattern before each call. Whether bytes 0 and 1 then hold the
    // start of an EDID tells whether something was copied, and byte 200 lies past the blob's 128.
    // The length must come back as 128 in each case, since a caller sizes its next request by it.
    auto getblob = [&](uint32_t len, bool copied) {
        memset(data, 0xa5, sizeof data);
        drm_mode_get_blob b{};
        b.blob_id = static_cast<uint32_t>(blob);
        b.length = len;
        b.data = reinterpret_cast<uint64_t>(data);
        int e = err_of(c.fd, DRM_IOCTL_MODE_GETPROPBLOB, &b);
        EXPECT_EQ(b.length, 128u);
        EXPECT_EQ(data[0] == 0 && data[1] == 0xff, copied) << "the EDID's header";
        EXPECT_EQ(data[200], 0xa5);
        return e;
    };
    auto getprops = [&](uint32_t id, uint32_t type) {
        drm_mode_obj_get_properties g{};
        g.obj_id = id;
        g.obj_type = type;
        return err_of(c.fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &g);
    };
    // GETCRTC with the record size its request word says, 16383 bytes:
    // copied whole in and back out.
    const unsigned long getcrtc_16383 =
        _IOC(_IOC_READ | _IOC_WRITE, DRM_IOCTL_BASE, _IOC_NR(DRM_IOCTL_MODE_GETCRTC), 16383);
    LastPage page;
    std::vector<char> room(16384, 0x5a);
    // Only the record at the front is written; the bytes after it keep what they held, and a row
    // below checks the last of the 16383, at index 16382.
    auto getcrtc_at = [&](char *at, unsigned long req) {
        drm_mode_crtc r{};
        r.crtc_id = kCrtcA;
        memcpy(at, &r, sizeof r);
        return ioctl(c.fd, req, at) == 0 ? 0 : errno;
    };
    // The rows run in order and share the CRTC. `after` runs straight after its own request,
    // before the next row changes the state it looks at. Where a row combines two wrong inputs,
    // the expected errno shows which check comes first: y = 65536 on an unknown CRTC gives ERANGE
    // and not ENOENT.
    struct Row {
        const char *request, *input;
        int expected;
        std::function<int()> call;
        std::function<void()> after = nullptr; // what else the answer holds
    } rows[] = {
        {"SETCRTC", "x = 65536 (above 16 bits)", ERANGE, [&] { return set(kCrtcA, wide, 65536, 0, m); }},
        {"SETCRTC", "y = 65536 on an unknown CRTC (checked first)", ERANGE, [&] { return set(42, fb, 0, 65536, m); }},
        {"SETCRTC", "x = 65535 (16 bits) past the fb", ENOSPC, [&] { return set(kCrtcA, fb, 65535, 0, m); }},
        {"SETCRTC", "x = 6272 at the wide fb's edge", 0, [&] { return set(kCrtcA, wide, 6272, 0, m); },
         [&] { EXPECT_EQ(c.crtc(kCrtcA).x, 6272u); }},
        {"SETCRTC", "mode.clock 0xffffffff (above INT_MAX)", ERANGE,
         [&] { return set(kCrtcA, fb, 0, 0, with_clock(m, 0xffffffff)); }},
        {"SETCRTC", "mode.clock INT_MAX (an int, but 867,000 Hz)", EINVAL,
         [&] { return set(kCrtcA, fb, 0, 0, with_clock(m, INT_MAX)); }},
        {"SETCRTC", "mode.vrefresh 0xffffffff (above INT_MAX)", ERANGE, [&] { return set(kCrtcA, fb, 0, 0, vr_max); }},
        {"SETCRTC", "mode.vrefresh INT_MAX (the rate is the timings')", 0,
         [&] { return set(kCrtcA, fb, 0, 0, vr_int); }, [&] { EXPECT_EQ(c.crtc(kCrtcA).mode.vrefresh, 60u); }},
        {"SETCRTC", "a mode just above 1000 Hz", EINVAL, [&] { return set(kCrtcA, fb, 0, 0, with_clock(m, 2475001)); }},
        {"SETCRTC", "a mode of 1000 Hz, timed at its rate", 0,
         [&] { return set(kCrtcA, fb, 0, 0, with_clock(m, 2475000)); },
         [&] {
             EXPECT_EQ(c.crtc(kCrtcA).mode.vrefresh, 1000u);
             // A frame at 1000 Hz lasts 1000 microseconds, so the rate is checked against real
             // vblank times as well as the reported number.
             EXPECT_NEAR(frame_us(c.fd), 1000.0, 0.2);
         }},
        {"SETCRTC", "a mode just below 1 Hz", EINVAL, [&] { return set(kCrtcA, fb, 0, 0, with_clock(m, 2474)); }},
        {"SETCRTC", "a mode of 1 Hz", 0, [&] { return set(kCrtcA, fb, 0, 0, with_clock(m, 2475)); },
         [&] { EXPECT_EQ(c.crtc(kCrtcA).mode.vrefresh, 1u); }},
        {"SETCRTC", "off", 0, [&] { return c.setcrtc(kCrtcA, 0, 0, 0, {}, nullptr); }},
        {"WAIT_VBLANK", "type with bit 31", EINVAL,
         [&] { return wait_vblank_type(c.fd, 0x80000000u | _DRM_VBLANK_RELATIVE, 0); }},
        {"WAIT_VBLANK", "type 0xffffffff", EINVAL, [&] { return wait_vblank_type(c.fd, 0xffffffffu, 0); }},
        {"OBJ_GETPROPERTIES", "an encoder", EINVAL, [&] { return getprops(50, DRM_MODE_OBJECT_ENCODER); }},
        {"OBJ_GETPROPERTIES", "an encoder's id, any type", EINVAL, [&] { return getprops(50, DRM_MODE_OBJECT_ANY); }},
        {"OBJ_GETPROPERTIES", "a framebuffer", EINVAL, [&] { return getprops(fb, DRM_MODE_OBJECT_FB); }},
        {"OBJ_GETPROPERTIES", "a CRTC (a list, empty)", 0, [&] { return getprops(kCrtcA, DRM_MODE_OBJECT_CRTC); }},
        {"OBJ_GETPROPERTIES", "no such object", ENOENT, [&] { return getprops(99, DRM_MODE_OBJECT_ANY); }},
        {"GETPROPBLOB", "length 10 of 128: nothing copied, the length told", 0, [&] { return getblob(10, false); }},
        {"GETPROPBLOB", "length 129 of 128: nothing copied", 0, [&] { return getblob(129, false); }},
        {"GETPROPBLOB", "length 128: copied", 0, [&] { return getblob(128, true); }},
        {"GETCRTC", "_IOC_SIZE 16383, the record at the end of a mapping", EFAULT,
         [&] { return getcrtc_at(page.end() - sizeof(drm_mode_crtc), getcrtc_16383); }},
        {"GETCRTC", "_IOC_SIZE 16383 with room for it", 0, [&] { return getcrtc_at(room.data(), getcrtc_16383); },
         [&] {
             drm_mode_crtc r;
             memcpy(&r, room.data(), sizeof r);
             EXPECT_EQ(r.gamma_size, 256u);
             EXPECT_EQ(room[16382], 0x5a) << "the bytes past the record come back as they went";
         }},
        {"GETCRTC", "its own size at the end of a mapping", 0,
         [&] { return getcrtc_at(page.end() - sizeof(drm_mode_crtc), DRM_IOCTL_MODE_GETCRTC); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.request) + ", " + r.input);
        EXPECT_EQ(r.call(), r.expected);
        if (r.after)
            r.after();
    }
}

// ---- Storm ------------------------------------------------------------------

// Where a request record's user-space pointers are: every one of them is
// drawn from the storm's pointers (memory that is there, is not, or ends),
// never from random words.
struct StormKind {
    unsigned long req;
    uint32_t size;
    std::vector<size_t> ptrs;
};

// Expands to two initializers, the size and the offsets, so a row of the table names its record
// type once and fills both fields. With no offsets given, the list is empty.
#define PTRS(T, ...) sizeof(T), std::vector<size_t>{__VA_ARGS__}
const StormKind kStormKinds[] = {
    {DRM_IOCTL_MODE_SETCRTC, PTRS(drm_mode_crtc, offsetof(drm_mode_crtc, set_connectors_ptr))},
    {DRM_IOCTL_MODE_GETCRTC, PTRS(drm_mode_crtc, offsetof(drm_mode_crtc, set_connectors_ptr))},
    {DRM_IOCTL_MODE_SETPLANE, PTRS(drm_mode_set_plane)},
    {DRM_IOCTL_MODE_GETPLANE, PTRS(drm_mode_get_plane, offsetof(drm_mode_get_plane, format_type_ptr))},
    {DRM_IOCTL_MODE_ADDFB, PTRS(drm_mode_fb_cmd)},
    {DRM_IOCTL_MODE_ADDFB2, PTRS(drm_mode_fb_cmd2)},
    {DRM_IOCTL_MODE_RMFB, PTRS(uint32_t)},
    {DRM_IOCTL_MODE_PAGE_FLIP, PTRS(drm_mode_crtc_page_flip)},
    {DRM_IOCTL_WAIT_VBLANK, PTRS(drm_wait_vblank)},
    {DRM_IOCTL_MODE_CURSOR, PTRS(drm_mode_cursor)},
    {DRM_IOCTL_MODE_CURSOR2, PTRS(drm_mode_cursor2)},
    {DRM_IOCTL_MODE_GETRESOURCES,
     PTRS(drm_mode_card_res, offsetof(drm_mode_card_res, fb_id_ptr), offsetof(drm_mode_card_res, crtc_id_ptr),
          offsetof(drm_mode_card_res, connector_id_ptr), offsetof(drm_mode_card_res, encoder_id_ptr))},
    {DRM_IOCTL_MODE_GETCONNECTOR,
     PTRS(drm_mode_get_connector, offsetof(drm_mode_get_connector, encoders_ptr),
          offsetof(drm_mode_get_connector, modes_ptr), offsetof(drm_mode_get_connector, props_ptr),
          offsetof(drm_mode_get_connector, prop_values_ptr))},
    {DRM_IOCTL_MODE_GETENCODER, PTRS(drm_mode_get_encoder)},
    {DRM_IOCTL_MODE_GETPROPERTY,
     PTRS(drm_mode_get_property, offsetof(drm_mode_get_property, values_ptr),
          offsetof(drm_mode_get_property, enum_blob_ptr))},
    {DRM_IOCTL_MODE_GETPROPBLOB, PTRS(drm_mode_get_blob, offsetof(drm_mode_get_blob, data))},
    {DRM_IOCTL_MODE_OBJ_GETPROPERTIES,
     PTRS(drm_mode_obj_get_properties, offsetof(drm_mode_obj_get_properties, props_ptr),
          offsetof(drm_mode_obj_get_properties, prop_values_ptr))},
    {DRM_IOCTL_MODE_OBJ_SETPROPERTY, PTRS(drm_mode_obj_set_property)},
    {DRM_IOCTL_MODE_SETPROPERTY, PTRS(drm_mode_connector_set_property)},
    {DRM_IOCTL_MODE_GETGAMMA,
     PTRS(drm_mode_crtc_lut, offsetof(drm_mode_crtc_lut, red), offsetof(drm_mode_crtc_lut, green),
          offsetof(drm_mode_crtc_lut, blue))},
    {DRM_IOCTL_MODE_SETGAMMA,
     PTRS(drm_mode_crtc_lut, offsetof(drm_mode_crtc_lut, red), offsetof(drm_mode_crtc_lut, green),
          offsetof(drm_mode_crtc_lut, blue))},
    {DRM_IOCTL_MODE_GETPLANERESOURCES, PTRS(drm_mode_get_plane_res, offsetof(drm_mode_get_plane_res, plane_id_ptr))},
    {DRM_IOCTL_MODE_GETFB, PTRS(drm_mode_fb_cmd)},
};
#undef PTRS

// The storm's draws, from one fixed seed: ids of the machine's objects and
// others, counts small and huge, pointers, and the display's own modes with
// their timings broken now and then.
struct Storm {
    // All draws come from this one generator, so the sequence depends on the order of the calls.
    // One more draw anywhere changes each request after it, and with it the counts of answers that
    // the test compares with its limits.
    std::mt19937 rng{20270104};
    std::vector<uint32_t> ids = {0, 1, 10, 11, 12, 20, 21, 22, 26, 30, 31, kCrtcA, kCrtcB, kCrtcC, kEdp,
                                 kHdmi, kDp, kVga, kHdmi2, 50, 51, 54, 99, 0xffffffff, 0x80000000};
    // The test fills these pools and the modes before the first request. pick() takes the
    // remainder by the pool's size, so the pool it is given must not be empty.
    std::vector<uint32_t> fbs, handles, props;
    uint32_t blob = 0;
    std::vector<drmModeModeInfo> modes;
    std::vector<char> scratch = std::vector<char>(65536);
    LastPage page;

    // A well-formed request of the storm takes no malformed branch; the
    // others take each with its chance.
    bool sane = false;

    uint32_t word() { return static_cast<uint32_t>(rng()); }
    bool chance(unsigned pct) { return rng() % 100 < pct; }
    // For a well-formed request this is false without drawing a number, so sane and malformed
    // requests use up the generator at different rates.
    bool odd(unsigned pct) { return !sane && chance(pct); }
    template <typename T> T pick(const std::vector<T> &v) { return v[rng() % v.size()]; }
    uint32_t id()
    {
        // A quarter of the ids are live framebuffers, when there are some, so that requests often
        // name something that exists. The rest come mostly from the fixed pool.
        if (chance(25) && !fbs.empty())
            return pick(fbs);
        return odd(10) ? word() : pick(ids);
    }
    uint32_t count()
    {
        static const std::vector<uint32_t> v = {0, 1, 2, 3, 5, 64, 128, 255, 256, 0x10000, 0x7fffffff, 0xffffffff};
        return odd(10) ? word() : pick(v);
    }
    uint32_t size()
    {
        // The last two values stand on either side of the framebuffer's width limit of 8192.
        static const std::vector<uint32_t> v = {0, 1, 64, 100, 256, 720, 1080, 1280, 1920, 7680, 8192, 8193};
        return odd(15) ? word() : pick(v);
    }
    uint64_t ptr()
    {
        // A sane request gets 5 and so the default branch, a place in the scratch buffer. That is
        // a multiple of 4096 up to 14 x 4096, which leaves at least 8192 bytes behind it. The
        // others may get null, a low address, one 4 to 32 bytes before the end of the mapped page,
        // or one outside user space.
        switch (sane ? 5 : rng() % 6) {
        case 0: return 0;
        case 1: return 8;
        case 2: return reinterpret_cast<uint64_t>(page.end() - 4 * (1 + rng() % 8));
        case 3: return 0xffff800000000000ull;
        default: return reinterpret_cast<uint64_t>(scratch.data() + (rng() % 15) * 4096);
        }
    }
    drm_mode_modeinfo mode()
    {
        drmModeModeInfo m = pick(modes);
        // Pointers to the copy's eight timing fields, so that each can be broken on its own with
        // an eight percent chance. The pool's mode is not changed.
        uint16_t *t[] = {&m.hdisplay, &m.hsync_start, &m.hsync_end, &m.htotal,
                         &m.vdisplay, &m.vsync_start, &m.vsync_end, &m.vtotal};
        for (uint16_t *f : t)
            if (odd(8))
                *f = static_cast<uint16_t>(word());
        // The clocks in the list lie at the limits: for the panel's frame of 2,475,000 pixels,
        // 2475 kHz is 1 Hz and 2,475,000 kHz is 1000 Hz.
        if (odd(20))
            m.clock = chance(50) ? word() : pick(std::vector<uint32_t>{0, 1, 2475, 2475000, 0x7fffffff, 0xffffffff});
        if (odd(10))
            m.flags = word();
        if (odd(10))
            m.vrefresh = word();
        drm_mode_modeinfo out;
        // libdrm's mode type and the kernel's have the same layout, so the bytes can be copied
        // from one to the other.
        memcpy(&out, &m, sizeof out);
        return out;
    }
};

// One request of the kind: half of them well formed but for one word at
// most, the others with every field drawn; the fields that decide how far
// it gets drawn from their pools; a record size that is now and then not
// the request's own. Returns the errno (0: accepted).
int storm_request(Storm &s, int fd, const StormKind &k, std::vector<char> &rec)
{
    // The buffer is reused, so the remains of the last request are cleared first. It must hold at
    // least 16383 bytes, the largest record size announced below.
    std::fill(rec.begin(), rec.end(), 0);
    s.sane = s.chance(50);
    // For a malformed request each word of the record is drawn: 40 percent ids, and the rest split
    // evenly between counts and random words. A sane one skips this and keeps its zeros.
    for (uint32_t w = 0; !s.sane && w + 4 <= k.size; w += 4) {
        uint32_t v = s.chance(40) ? s.id() : s.chance(50) ? s.count() : s.word();
        memcpy(rec.data() + w, &v, 4);
    }
    // This has to follow the random fill: it overwrites whatever landed in the pointer fields, so
    // that what the kernel writes back goes to memory chosen for it.
    for (size_t off : k.ptrs) {
        uint64_t p = s.ptr();
        memcpy(rec.data() + off, &p, 8);
    }
    char *r = rec.data();
    // Converts the value to the field's own type and stores it as bytes. Larger values are cut to
    // the field's width.
    auto field = [&](auto &f, auto v) {
        auto x = static_cast<std::remove_reference_t<decltype(f)>>(v);
        memcpy(&f, &x, sizeof x);
    };
    static const std::vector<uint32_t> crtcs = {kCrtcA, kCrtcB, kCrtcC},
                                        planes = {10, 11, 12, 20, 21, 22, 26, 30, 31},
                                        connectors = {kEdp, kHdmi, kDp, kVga, kHdmi2},
                                        kinds = {0, DRM_MODE_OBJECT_CRTC, DRM_MODE_OBJECT_CONNECTOR,
                                                 DRM_MODE_OBJECT_ENCODER, DRM_MODE_OBJECT_FB, DRM_MODE_OBJECT_PLANE,
                                                 DRM_MODE_OBJECT_BLOB, DRM_MODE_OBJECT_ANY};
    // An id of the pool most of the time, any id otherwise.
    auto one_of = [&](const std::vector<uint32_t> &pool) { return s.odd(20) ? s.id() : s.pick(pool); };
    auto fb = [&] { return s.odd(15) || s.fbs.empty() ? s.id() : s.pick(s.fbs); };
    switch (k.req) {
    case DRM_IOCTL_MODE_GETCRTC:
        field(reinterpret_cast<drm_mode_crtc *>(r)->crtc_id, one_of(crtcs));
        break;
    case DRM_IOCTL_MODE_GETPLANE:
        field(reinterpret_cast<drm_mode_get_plane *>(r)->plane_id, one_of(planes));
        break;
    case DRM_IOCTL_MODE_RMFB:
        // Most ids come from id(), which itself draws live framebuffers a quarter of the time, so
        // removals hit real ones without emptying the pool at once.
        field(*reinterpret_cast<uint32_t *>(r), s.chance(10) ? fb() : s.id());
        break;
    case DRM_IOCTL_MODE_GETFB:
        field(reinterpret_cast<drm_mode_fb_cmd *>(r)->fb_id, fb());
        break;
    case DRM_IOCTL_MODE_GETCONNECTOR:
        field(reinterpret_cast<drm_mode_get_connector *>(r)->connector_id, one_of(connectors));
        break;
    case DRM_IOCTL_MODE_GETENCODER:
        field(reinterpret_cast<drm_mode_get_encoder *>(r)->encoder_id, one_of({50, 51, 52, 53, 54}));
        break;
    case DRM_IOCTL_MODE_GETPROPERTY:
        field(reinterpret_cast<drm_mode_get_property *>(r)->prop_id, one_of(s.props));
        break;
    case DRM_IOCTL_MODE_GETPROPBLOB:
        field(reinterpret_cast<drm_mode_get_blob *>(r)->blob_id, one_of({s.blob}));
        // 128 is the length of the panel's one-block EDID, the one length for which the blob is
        // copied.
        field(reinterpret_cast<drm_mode_get_blob *>(r)->length, s.odd(50) ? s.count() : 128);
        break;
    case DRM_IOCTL_MODE_OBJ_GETPROPERTIES:
    case DRM_IOCTL_MODE_OBJ_SETPROPERTY: {
        auto *x = reinterpret_cast<drm_mode_obj_get_properties *>(r);
        field(x->obj_id, s.chance(50) ? s.pick(connectors) : s.odd(50) ? s.id() : s.pick(planes));
        field(x->obj_type, s.pick(kinds));
        if (k.req == DRM_IOCTL_MODE_OBJ_SETPROPERTY) {
            auto *y = reinterpret_cast<drm_mode_obj_set_property *>(r);
            field(y->prop_id, one_of(s.props));
            field(y->value, s.odd(20) ? s.word() : s.rng() % 5);
        }
        break;
    }
    case DRM_IOCTL_MODE_SETPROPERTY: {
        auto *x = reinterpret_cast<drm_mode_connector_set_property *>(r);
        field(x->connector_id, one_of(connectors));
        field(x->prop_id, one_of(s.props));
        field(x->value, s.chance(60) ? 0 : s.odd(20) ? s.word() : s.rng() % 4);
        break;
    }
    case DRM_IOCTL_MODE_SETCRTC: {
        auto *x = reinterpret_cast<drm_mode_crtc *>(r);
        field(x->crtc_id, one_of(crtcs));
        // The connector depends on the CRTC stored just before: eDP reaches pipe A alone, and
        // HDMI-A-1 reaches B and C but not A. The second entry is a random id and is read only
        // when the count exceeds one. The list is written to the start of the scratch buffer, and
        // most requests are then pointed at it.
        uint32_t conns[2] = {x->crtc_id == kCrtcA ? kEdp : kHdmi, s.id()};
        if (s.odd(20))
            conns[0] = s.id();
        memcpy(s.scratch.data(), conns, sizeof conns);
        if (!s.odd(40))
            field(x->set_connectors_ptr, reinterpret_cast<uint64_t>(s.scratch.data()));
        field(x->mode_valid, s.odd(15) ? s.count() : 1);
        x->mode = s.mode();
        field(x->count_connectors, s.odd(30) ? s.count() : 1);
        field(x->x, s.odd(20) ? s.count() : 0);
        field(x->y, s.odd(20) ? s.count() : 0);
        field(x->fb_id, s.odd(10) ? 0xffffffff : fb());
        break;
    }
    case DRM_IOCTL_MODE_SETPLANE: {
        auto *x = reinterpret_cast<drm_mode_set_plane *>(r);
        field(x->plane_id, one_of(planes));
        field(x->crtc_id, one_of(crtcs));
        field(x->fb_id, s.odd(10) ? 0 : fb());
        field(x->crtc_x, s.odd(30) ? s.word() : 0);
        field(x->crtc_y, s.odd(30) ? s.word() : 0);
        if (s.sane || s.chance(70)) {
            field(x->crtc_w, s.size());
            field(x->crtc_h, s.size());
            // The source size is drawn in whole pixels and shifted into 16.16 fixed point; for a
            // random word the upper half is lost in the shift.
            field(x->src_w, s.size() << 16);
            field(x->src_h, s.size() << 16);
            field(x->src_x, s.odd(30) ? s.word() : 0);
            field(x->src_y, s.odd(30) ? s.word() : 0);
        }
        break;
    }
    case DRM_IOCTL_MODE_ADDFB: {
        auto *x = reinterpret_cast<drm_mode_fb_cmd *>(r);
        field(x->width, s.size());
        field(x->height, s.size());
        // The width must be stored before this line, since the fitting pitch is worked out from it
        // as in Card::fb: 100 pixels are 400 bytes and become 448.
        field(x->pitch, s.odd(50) ? s.size() : (x->width * 4 + 63) & ~63u);
        field(x->bpp, s.odd(50) ? s.pick(std::vector<uint32_t>{16, 24, 8, 0, 33}) : 32);
        field(x->depth, s.odd(50) ? s.pick(std::vector<uint32_t>{15, 16, 30, 32, 0}) : 24);
        field(x->handle, s.pick(s.handles));
        break;
    }
    case DRM_IOCTL_MODE_ADDFB2: {
        auto *x = reinterpret_cast<drm_mode_fb_cmd2 *>(r);
        field(x->width, s.size());
        field(x->height, s.size());
        field(x->pixel_format, s.odd(30) ? s.word() : DRM_FORMAT_XRGB8888);
        field(x->handles[0], s.pick(s.handles));
        field(x->pitches[0], s.odd(50) ? s.size() : (x->width * 4 + 63) & ~63u);
        // The random fill may have left values for planes 1 to 3, and a one-plane format is
        // refused for them. Each is cleared most of the time so that the request gets past that
        // check.
        for (int i = 1; i < 4; i++)
            if (!s.odd(20)) {
                field(x->handles[i], 0);
                field(x->pitches[i], 0);
                field(x->offsets[i], 0);
            }
        field(x->offsets[0], s.odd(20) ? s.word() : 0);
        field(x->flags, s.odd(20) ? s.word() : 0);
        break;
    }
    case DRM_IOCTL_MODE_PAGE_FLIP: {
        auto *x = reinterpret_cast<drm_mode_crtc_page_flip *>(r);
        field(x->crtc_id, one_of(crtcs));
        field(x->fb_id, fb());
        field(x->flags, s.odd(30) ? s.word() : DRM_MODE_PAGE_FLIP_EVENT);
        field(x->reserved, s.odd(20) ? s.word() : 0);
        break;
    }
    case DRM_IOCTL_WAIT_VBLANK: {
        auto *x = reinterpret_cast<drm_wait_vblank *>(r);
        uint32_t type = s.word();
        if (!s.odd(30))
            type &= _DRM_VBLANK_TYPES_MASK | _DRM_VBLANK_EVENT | _DRM_VBLANK_SECONDARY | _DRM_VBLANK_HIGH_CRTC_MASK;
        // A sane wait asks for an event some vblanks ahead on one of the three pipes, the pipe's
        // number going into the high CRTC bits. It does not block.
        if (s.sane)
            type = _DRM_VBLANK_EVENT | _DRM_VBLANK_RELATIVE | ((s.rng() % 3) << _DRM_VBLANK_HIGH_CRTC_SHIFT);
        // A blocking wait asks for the vblank already seen, so that none
        // waits out its time-out.
        if (!(type & _DRM_VBLANK_EVENT)) {
            type = (type & ~uint32_t{_DRM_VBLANK_TYPES_MASK}) | _DRM_VBLANK_RELATIVE;
            field(x->request.sequence, 0);
        }
        if (!s.odd(30))
            field(x->request.sequence, s.rng() % 4);
        memcpy(&x->request.type, &type, sizeof type);
        break;
    }
    case DRM_IOCTL_MODE_CURSOR:
    case DRM_IOCTL_MODE_CURSOR2: {
        // Both cursor requests can be filled through the smaller record, because the larger one
        // begins with the same fields and adds the hot spot after them.
        auto *x = reinterpret_cast<drm_mode_cursor *>(r);
        field(x->crtc_id, one_of(crtcs));
        // 1 to 3 covers setting the image, moving, and both at once.
        field(x->flags, s.odd(20) ? s.word() : 1 + s.rng() % 3);
        field(x->handle, s.pick(s.handles));
        field(x->width, s.odd(40) ? s.pick(std::vector<uint32_t>{0, 100, 512}) : 64);
        field(x->height, s.odd(20) ? s.size() : x->width);
        break;
    }
    case DRM_IOCTL_MODE_SETGAMMA:
    case DRM_IOCTL_MODE_GETGAMMA: {
        auto *x = reinterpret_cast<drm_mode_crtc_lut *>(r);
        field(x->crtc_id, one_of(crtcs));
        field(x->gamma_size, s.odd(40) ? s.count() : 256);
        break;
    }
    }
    // A well-formed request with one word drawn, a pointer's excepted.
    if (s.sane && s.chance(50)) {
        uint32_t w = static_cast<uint32_t>(s.rng() % (k.size / 4)) * 4;
        // The drawn word may be either half of a 64-bit pointer, so the test covers eight bytes
        // from each offset. Such a draw is dropped and the request stays well formed.
        bool in_ptr = std::any_of(k.ptrs.begin(), k.ptrs.end(), [&](size_t p) { return w >= p && w < p + 8; });
        uint32_t v = s.chance(50) ? s.count() : s.word();
        if (!in_ptr)
            memcpy(r + w, &v, 4);
    }
    // The record size the request word says: mostly the request's own.
    uint32_t usize = k.size;
    char *arg = r;
    // A sane request takes 19, which has no case, and keeps its own size. For the others each case
    // has a chance of one in twenty: nothing copied, the last word cut off, far more than the
    // record, or a record whose second half lies behind the end of the mapping. A record of a
    // single word is not cut.
    switch (s.sane ? 19 : s.rng() % 20) {
    case 0: usize = 0; break;
    case 1: usize = k.size > 4 ? k.size - 4 : k.size; break;
    case 2: usize = 16383; break;
    case 3: arg = s.page.end() - k.size / 2; break;
    }
    // Keeps the request's direction, type and number and replaces the size field alone, so the
    // same handler is reached with another record length.
    unsigned long req = _IOC(_IOC_DIR(k.req), _IOC_TYPE(k.req), _IOC_NR(k.req), usize);
    // The second half of the record has no memory behind it there, so the first half is all that
    // can be copied.
    if (arg != r)
        memcpy(arg, r, k.size / 2);
    // Called without drmIoctl, which would repeat a request that gives EAGAIN or EINTR. Such an
    // answer comes back here and fails the test's list of known answers.
    int e = ioctl(fd, req, arg) == 0 ? 0 : errno;
    // Framebuffers added join the pool, removed ones leave it.
    if (e == 0 && k.req == DRM_IOCTL_MODE_RMFB && usize >= 4 && arg == r)
        std::erase(s.fbs, *reinterpret_cast<uint32_t *>(r));
    // The new id can be read when the record was in rec and the whole of it was copied back. The
    // pool stops growing at 32; framebuffers added beyond that are not tracked and go when the
    // file is closed.
    if (e == 0 && arg == r && usize >= k.size && s.fbs.size() < 32) {
        if (k.req == DRM_IOCTL_MODE_ADDFB)
            s.fbs.push_back(reinterpret_cast<drm_mode_fb_cmd *>(r)->fb_id);
        if (k.req == DRM_IOCTL_MODE_ADDFB2)
            s.fbs.push_back(reinterpret_cast<drm_mode_fb_cmd2 *>(r)->fb_id);
    }
    return e;
}

// Requests of every mode-setting kind with fields drawn from a fixed seed.
// The machine answers each; none crashes it, and afterwards a new file
// lights a screen, flips with an event and counts vblanks as on a fresh
// machine.
TEST(Storm, MalformedRequestsThenTheHealthySequence)
{
    std::map<int, int> answers;
    {
        // This Card lives inside the block so that closing it ends the storm's state: its
        // framebuffers go and the master's place is free for the file that runs the healthy
        // sequence.
        Card c;
        ASSERT_EQ(drmSetClientCap(c.fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1), 0);
        Storm s;
        // Three modes of different kinds: the panel's 1080p, the monitor's 720p and its interlaced
        // 1080i. The first is also the one used to light the screen again during the storm.
        s.modes = {c.mode_of(kEdp), c.mode_of(kHdmi, 0), c.mode_of(kHdmi, 3)};
        s.fbs = {c.fb(1920, 1080), c.fb(1280, 720), c.fb(64, 64, 32, 32), c.fb(256, 256, 16, 16)};
        // 0 and 999 name no object and stand among real ones of three sizes, so some requests fail
        // on the handle and some on the object's size.
        s.handles = {0, c.bo(4096), c.bo(1920 * 1080 * 4), c.bo(64 * 64 * 4), 999};
        uint64_t blob = 0;
        uint32_t dpms = 0, rotation = 0, type = 0;
        ASSERT_TRUE(c.prop(kEdp, DRM_MODE_OBJECT_CONNECTOR, "EDID", &blob));
        ASSERT_TRUE(c.prop(kEdp, DRM_MODE_OBJECT_CONNECTOR, "DPMS", nullptr, &dpms));
        ASSERT_TRUE(c.prop(10, DRM_MODE_OBJECT_PLANE, "rotation", nullptr, &rotation));
        ASSERT_TRUE(c.prop(10, DRM_MODE_OBJECT_PLANE, "type", nullptr, &type));
        s.blob = static_cast<uint32_t>(blob);
        s.props = {dpms, rotation, type};
        s.ids.insert(s.ids.end(), {s.blob, dpms, rotation, type});
        // Larger than the 16383 bytes that a request word can announce, whichever kind is drawn.
        std::vector<char> rec(16384 + 64);
        std::vector<StormKind> kinds(std::begin(kStormKinds), std::end(kStormKinds));
        // A screen lit now and then, so that flips, waits and planes meet
        // a lit CRTC too.
        drmModeModeInfo lit = s.modes[0];
        // Kept out of the storm's pool, so that requests drawing from the pool do not choose it
        // and the CRTC can be lit again with it.
        uint32_t shown = c.fb(1920, 1080);
        for (int i = 0; i < 3000; i++) {
            if (i % 100 == 0)
                c.setcrtc(kCrtcA, shown, 0, 0, {kEdp}, &lit);
            answers[storm_request(s, c.fd, s.pick(kinds), rec)]++;
            // One framebuffer is added after a request that leaves fewer than four, so that flips
            // and mode sets keep finding valid ones.
            if (s.fbs.size() < 4)
                s.fbs.push_back(i % 2 ? c.fb(1920, 1080) : c.fb(1280, 720));
        }
    }
    std::string seen;
    for (auto &[e, n] : answers)
        seen += " " + std::string(e ? strerrorname_np(e) : "0") + "=" + std::to_string(n);
    std::printf("answers:%s\n", seen.c_str());
    // Shows that the storm is not turned away at the first check each time: more than 100 of the
    // 3000 requests must succeed. The loop after it asks that each of the six errors occurs at
    // least once, which depends on the seed and the order of the draws.
    EXPECT_GT(answers[0], 100) << "the storm reaches the requests' commits";
    for (int e : {EINVAL, ENOENT, EFAULT, ENOSPC, ERANGE, EBUSY})
        EXPECT_GT(answers[e], 0) << strerrorname_np(e);
    for (auto &[e, n] : answers) {
        // ENOMEM is allowed here but is not among the errors that must occur.
        bool known = e == 0 || e == EINVAL || e == ENOENT || e == EFAULT || e == ENOSPC || e == ERANGE ||
                     e == ENOMEM || e == EBUSY;
        EXPECT_TRUE(known) << "an answer no check of the requests gives: " << strerrorname_np(e);
    }

    // The healthy sequence on a file of its own.
    Card c;
    drm_mode_card_res res{};
    ASSERT_EQ(drmIoctl(c.fd, DRM_IOCTL_MODE_GETRESOURCES, &res), 0);
    EXPECT_EQ(res.count_crtcs, 3u);
    EXPECT_EQ(res.count_fbs, 0u);
    drmModeModeInfo m = c.mode_of(kEdp);
    uint32_t fb = c.fb(1920, 1080), next = c.fb(1920, 1080);
    ASSERT_TRUE(fb && next);
    ASSERT_EQ(c.setcrtc(kCrtcA, fb, 0, 0, {kEdp}, &m), 0);
    // The pointer value 7 is not followed; it comes back in the event as user_data and ties the
    // event to this flip.
    ASSERT_EQ(drmModePageFlip(c.fd, kCrtcA, next, DRM_MODE_PAGE_FLIP_EVENT, reinterpret_cast<void *>(7)), 0);
    struct pollfd p = {c.fd, POLLIN, 0};
    // Waits up to a second for the event, so a flip that does not complete fails the test and does
    // not hang it in the read.
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    drm_event_vblank ev{};
    ASSERT_EQ(read(c.fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    EXPECT_EQ(ev.base.type, static_cast<uint32_t>(DRM_EVENT_FLIP_COMPLETE));
    EXPECT_EQ(ev.user_data, 7u);
    EXPECT_EQ(c.crtc(kCrtcA).fb_id, next);
    drmVBlank v{};
    v.request.type = DRM_VBLANK_RELATIVE;
    v.request.sequence = 1;
    ASSERT_EQ(drmWaitVBlank(c.fd, &v), 0);
    // A relative wait of 1 ends at the vblank after the one at which the flip completed, so the
    // count goes on without a gap after the storm.
    EXPECT_EQ(v.reply.sequence, ev.sequence + 1);
    EXPECT_EQ(c.setcrtc(kCrtcA, 0, 0, 0, {}, nullptr), 0);
}

// ---- Machine ----------------------------------------------------------------

TEST(Machine, TheVariationNamedInKmsMachine)
{
    std::string name = env("KMS_MACHINE");
    Card c;
    // An ASSERT on top of the constructor's check: without a device the comparisons below would
    // say nothing about the variation.
    ASSERT_GE(c.fd, 0);
    drmModeResPtr r = drmModeGetResources(c.fd);
    ASSERT_TRUE(r);
    // Sent as a raw request so that the errno can be compared: a machine with the legacy display
    // refuses this capability with EINVAL, the others accept it. The planes are listed after it,
    // because the answer decides which ones appear.
    drm_set_client_cap sc{DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1};
    int cap = err_of(c.fd, DRM_IOCTL_SET_CLIENT_CAP, &sc);
    drmModePlaneResPtr pr = drmModeGetPlaneResources(c.fd);
    ASSERT_TRUE(pr);
    // Per pipe: the overlays, primaries and cursors.
    std::vector<int> overlays(r->count_crtcs), primaries(r->count_crtcs), cursors(r->count_crtcs);
    bool any_type = false;
    for (uint32_t i = 0; i < pr->count_planes; i++) {
        drmModePlanePtr p = drmModeGetPlane(c.fd, pr->planes[i]);
        ASSERT_TRUE(p);
        // 0 is the overlay type, so a plane without a type property, as on the legacy display,
        // counts as an overlay. The overlay check further down therefore holds for that machine
        // too.
        uint64_t type = 0;
        any_type |= c.prop(p->plane_id, DRM_MODE_OBJECT_PLANE, "type", &type);
        // The bit number in possible_crtcs is the position in the CRTC list. A plane that fits
        // several pipes is counted for each of them.
        for (int pipe = 0; pipe < r->count_crtcs; pipe++)
            if (p->possible_crtcs & (1u << pipe))
                (type == 1 ? primaries : type == 2 ? cursors : overlays)[pipe]++;
        drmModeFreePlane(p);
    }
    int connected = 0;
    for (int i = 0; i < r->count_connectors; i++)
        connected += connection(c, r->connectors[i], true) == kConnected;
    bool legacy = name == "display-legacy";
    EXPECT_EQ(cap, legacy ? EINVAL : 0);
    EXPECT_EQ(any_type, !legacy);
    if (legacy) {
        EXPECT_EQ(pr->count_planes, 3u);
    }
    // A name with no branch of its own is held to the default shape: three CRTCs, five connectors
    // with two connected, and one overlay, one primary and one cursor on pipe A.
    EXPECT_EQ(r->count_crtcs, name == "display-four-crtcs" ? 4 : 3);
    if (name == "display-four-crtcs") {
        EXPECT_EQ(primaries[3], 1);
        EXPECT_EQ(cursors[3], 1);
        drm_zq70_get_pipe_from_crtc_id p{r->crtcs[3], 0};
        ASSERT_EQ(drmIoctl(c.fd, DRM_IOCTL_ZQ70_GET_PIPE_FROM_CRTC_ID, &p), 0);
        EXPECT_EQ(p.pipe, 3u);
    }
    EXPECT_EQ(overlays[0], name == "display-three-sprites" ? 3 : 1);
    if (!legacy) {
        EXPECT_EQ(primaries[0], 1);
        EXPECT_EQ(cursors[0], name == "display-no-cursor-plane" ? 0 : 1);
    }
    if (name == "display-single") {
        EXPECT_EQ(r->count_connectors, 2);
        EXPECT_EQ(connected, 1);
        drmModeEncoderPtr e = drmModeGetEncoder(c.fd, 50);
        ASSERT_TRUE(e);
        // On this variation the panel's encoder reaches pipe B alone (0x2), where the default one
        // reaches A. The same mode is therefore refused on the first CRTC and accepted on the
        // second.
        EXPECT_EQ(e->possible_crtcs, 0x2u);
        drmModeFreeEncoder(e);
        drmModeModeInfo m = c.mode_of(kEdp);
        EXPECT_EQ(m.hdisplay, 640);
        EXPECT_EQ(m.vrefresh, 60u);
        // Exactly 60 Hz from the timings too.
        EXPECT_EQ(uint64_t{m.clock} * 1000, uint64_t{m.htotal} * m.vtotal * 60);
        uint32_t fb = c.fb(640, 480);
        EXPECT_EQ(c.setcrtc(kCrtcA, fb, 0, 0, {kEdp}, &m), EINVAL);
        EXPECT_EQ(c.setcrtc(kCrtcB, fb, 0, 0, {kEdp}, &m), 0);
    } else {
        EXPECT_EQ(r->count_connectors, 5);
        EXPECT_EQ(connected, 2);
    }
    // The device decides whether DP and HDMI connectors may be forced: a
    // Tolmark by default, a generation-7 part outside that set, a
    // generation-8 one of the family rule.
    int id = 0;
    // The parameter is returned through the pointer and not in the record, so id has to stay alive
    // during the request. The chip's id then selects its entry in the table, which tells the
    // generation and the roles.
    drm_zq70_getparam_t gp{ZQ70_PARAM_CHIPSET_ID, &id};
    ASSERT_EQ(drmIoctl(c.fd, DRM_IOCTL_ZQ70_GETPARAM, &gp), 0);
    const zelto_pciids::entry *dev = zelto_pciids::find(static_cast<uint32_t>(id));
    ASSERT_TRUE(dev);
    if (name == "display-gen7") {
        EXPECT_EQ(dev->gen, 7);
        EXPECT_FALSE(dev->roles & ZELTO_ROLE_TOLMARK);
    } else if (name == "gen8") {
        EXPECT_TRUE(dev->roles & ZELTO_ROLE_GEN8_FAMILY);
    } else if (name == "default") {
        EXPECT_TRUE(dev->roles & ZELTO_ROLE_TOLMARK);
    }
    // The connectors' directories are in the GPU's own debugfs directory.
    struct stat st;
    EXPECT_EQ(stat(debugfs(c.minor, "eDP-1/force").c_str(), &st), 0);
    // With another driver on minor 0 the GPU gets minor 1, and its connector directories must
    // follow it there and not appear under 0. open_card finds the right node by name, so the rest
    // of the test runs unchanged.
    if (name == "other-driver-first") {
        EXPECT_EQ(c.minor, 1);
        EXPECT_NE(stat("/sys/kernel/debug/dri/0/eDP-1", &st), 0);
    } else {
        EXPECT_EQ(c.minor, 0);
    }
    drmModeFreePlaneResources(pr);
    drmModeFreeResources(r);
}

} // namespace
