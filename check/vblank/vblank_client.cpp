/*
 * Drives display timing through DRM calls on a descriptor the caller owns, keeping no state
 * between calls. light() must succeed first: it fills the Output from which modeset(), set_dpms()
 * and disable() take their ids. query(), next() and queue_event() all go through wait_raw() and
 * differ only in the request bits, while events come back on the same descriptor through
 * read_events() and collect(). Failures are returned as errno values, false or an empty list.
 */
#include "vblank_client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "zq70_drm.h"

namespace vbl {

int64_t now_us(int clock)
{
    struct timespec t;
    clock_gettime(clock, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

double frame_us(const drmModeModeInfo &m)
{
    return 1e6 / m.vrefresh;
}

int open_card()
{
    return open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
}

uint32_t pipe_bits(int pipe)
{
    // Pipe 2 becomes 2 << 1 = 4; the mask keeps an index too large for the field from spilling
    // into the other request bits.
    return (static_cast<uint32_t>(pipe) << DRM_VBLANK_HIGH_CRTC_SHIFT) & DRM_VBLANK_HIGH_CRTC_MASK;
}

Reply wait_raw(int fd, uint32_t type, uint32_t seq, unsigned long signal)
{
    drmVBlank v;
    memset(&v, 0, sizeof v);
    v.request.type = static_cast<drmVBlankSeqType>(type);
    v.request.sequence = seq;
    v.request.signal = signal;
    Reply r;
    // Request and reply share one union, so a successful call overwrites the request. On failure
    // the reply is not read, and seq and ts_us stay 0.
    if (ioctl(fd, DRM_IOCTL_WAIT_VBLANK, &v) != 0) {
        r.err = errno;
        return r;
    }
    r.seq = v.reply.sequence;
    r.ts_us = static_cast<int64_t>(v.reply.tval_sec) * 1000000 + v.reply.tval_usec;
    return r;
}

Reply query(int fd, int pipe)
{
    // A relative wait for 0 is already satisfied, so it returns the current count without
    // blocking.
    return wait_raw(fd, DRM_VBLANK_RELATIVE | pipe_bits(pipe), 0);
}

Reply next(int fd, int pipe)
{
    return wait_raw(fd, DRM_VBLANK_RELATIVE | pipe_bits(pipe), 1);
}

Reply queue_event(int fd, int pipe, uint32_t seq, bool relative, unsigned long user_data)
{
    uint32_t type = DRM_VBLANK_EVENT | pipe_bits(pipe) | (relative ? DRM_VBLANK_RELATIVE : 0);
    return wait_raw(fd, type, seq, user_data);
}

int flip(int fd, uint32_t crtc, uint32_t fb, uint32_t flags, uint64_t user_data)
{
    drm_mode_crtc_page_flip p;
    memset(&p, 0, sizeof p);
    p.crtc_id = crtc;
    p.fb_id = fb;
    p.flags = flags;
    p.user_data = user_data;
    return ioctl(fd, DRM_IOCTL_MODE_PAGE_FLIP, &p) == 0 ? 0 : errno;
}

namespace {

uint32_t make_fb(int fd, const drmModeModeInfo &m, uint32_t &handle)
{
    // Four bytes per pixel, rounded up to a multiple of 64: a width of 1366 gives 5464, which
    // becomes 5504.
    uint32_t pitch = (m.hdisplay * 4u + 63) & ~63u;
    drm_zq70_gem_create c;
    memset(&c, 0, sizeof c);
    // Widened before multiplying so that the byte count is computed in 64 bits.
    c.size = static_cast<uint64_t>(pitch) * m.vdisplay;
    if (drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CREATE, &c) != 0)
        return 0;
    handle = c.handle;
    uint32_t id = 0;
    if (drmModeAddFB(fd, m.hdisplay, m.vdisplay, 24, 32, pitch, c.handle, &id) != 0)
        return 0;
    return id;
}

uint32_t dpms_property(int fd, uint32_t conn)
{
    drmModeObjectProperties *props =
        drmModeObjectGetProperties(fd, conn, DRM_MODE_OBJECT_CONNECTOR);
    uint32_t id = 0;
    // Stops at the first match; 0 means the connector has no such property or its list could not
    // be read.
    for (uint32_t i = 0; props && i < props->count_props && !id; i++) {
        drmModePropertyRes *p = drmModeGetProperty(fd, props->props[i]);
        if (p && strcmp(p->name, "DPMS") == 0)
            id = p->prop_id;
        drmModeFreeProperty(p);
    }
    drmModeFreeObjectProperties(props);
    return id;
}

} // namespace

bool light(int fd, int pipe, Output &o, bool preferred)
{
    drmModeRes *res = drmModeGetResources(fd);
    if (!res || pipe >= res->count_crtcs) {
        drmModeFreeResources(res);
        return false;
    }
    // Clearing the output makes conn == 0 mean "none found yet", which ends the connector loop and
    // decides the result below.
    o = Output{};
    o.pipe = pipe;
    o.crtc = res->crtcs[pipe];
    for (int i = 0; i < res->count_connectors && !o.conn; i++) {
        drmModeConnector *c = drmModeGetConnector(fd, res->connectors[i]);
        if (!c || c->connection != DRM_MODE_CONNECTED || c->count_modes == 0) {
            drmModeFreeConnector(c);
            continue;
        }
        bool reaches = false;
        for (int e = 0; e < c->count_encoders && !reaches; e++) {
            drmModeEncoder *enc = drmModeGetEncoder(fd, c->encoders[e]);
            // possible_crtcs is a mask over CRTC indexes, not ids, so it is tested with pipe
            // rather than o.crtc.
            reaches = enc && (enc->possible_crtcs & (1u << pipe));
            drmModeFreeEncoder(enc);
        }
        if (reaches) {
            int best = 0;
            for (int m = 0; m < c->count_modes; m++) {
                // Without preferred, the strict comparison keeps the earlier of two equal areas:
                // 1920x1080, 1280x720, 640x480 moves best from 0 to 1 to 2. With it, best moves
                // only from an unpreferred mode to a preferred one, so the first preferred mode
                // stays.
                const drmModeModeInfo &a = c->modes[m], &b = c->modes[best];
                bool pick = preferred ? (a.type & DRM_MODE_TYPE_PREFERRED) &&
                                            !(b.type & DRM_MODE_TYPE_PREFERRED)
                                      : a.hdisplay * a.vdisplay < b.hdisplay * b.vdisplay;
                if (pick && !(a.flags & DRM_MODE_FLAG_INTERLACE))
                    best = m;
            }
            o.conn = c->connector_id;
            // The mode is copied by value because the connector that holds the list is freed just
            // below.
            o.mode = c->modes[best];
        }
        drmModeFreeConnector(c);
    }
    drmModeFreeResources(res);
    if (!o.conn)
        return false;
    o.dpms_prop = dpms_property(fd, o.conn);
    for (int i = 0; i < 2; i++)
        if (!(o.fb[i] = make_fb(fd, o.mode, o.handle[i])))
            return false;
    return modeset(fd, o, 0) == 0;
}

int set_dpms(int fd, const Output &o, uint64_t mode)
{
    return drmModeConnectorSetProperty(fd, o.conn, o.dpms_prop, mode) == 0 ? 0 : errno;
}

int modeset(int fd, const Output &o, int fb)
{
    // libdrm takes the mode and connector list through non-const pointers, so local copies are
    // passed and the Output stays const.
    drmModeModeInfo m = o.mode;
    uint32_t conn = o.conn;
    return drmModeSetCrtc(fd, o.crtc, o.fb[fb], 0, 0, &conn, 1, &m) == 0 ? 0 : errno;
}

int disable(int fd, const Output &o)
{
    // Framebuffer 0 with no connectors and no mode is the request that turns a CRTC off.
    return drmModeSetCrtc(fd, o.crtc, 0, 0, 0, nullptr, 0, nullptr) == 0 ? 0 : errno;
}

std::vector<Event> read_events(int fd, int timeout_ms)
{
    std::vector<Event> v;
    struct pollfd p = {fd, POLLIN, 0};
    // A timeout and a poll error both give an empty list, so callers cannot tell them apart.
    if (poll(&p, 1, timeout_ms) <= 0)
        return v;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    for (ssize_t at = 0; n > 0 && at + static_cast<ssize_t>(sizeof(drm_event_vblank)) <= n;) {
        // Copied out because the byte buffer has no alignment guarantee for the struct.
        drm_event_vblank e;
        memcpy(&e, buf + at, sizeof e);
        Event x;
        x.type = e.base.type;
        x.length = e.base.length;
        x.user_data = e.user_data;
        x.ts_us = static_cast<int64_t>(e.tv_sec) * 1000000 + e.tv_usec;
        x.seq = e.sequence;
        x.crtc = e.crtc_id;
        x.read_size = static_cast<size_t>(n);
        v.push_back(x);
        // A length shorter than the header would not move past the record, and 0 would loop
        // forever. Otherwise the record's own length sets the step: a 64-byte read with two
        // 32-byte records stops at offset 64.
        if (e.base.length < sizeof(drm_event))
            break;
        at += e.base.length;
    }
    return v;
}

std::vector<Event> collect(int fd, size_t n, int timeout_ms)
{
    std::vector<Event> v;
    // One deadline covers all the reads, on the monotonic clock so that setting the wall clock
    // cannot stretch or cut it.
    int64_t end = now_us(CLOCK_MONOTONIC) + timeout_ms * 1000LL;
    while (v.size() < n) {
        int64_t left = (end - now_us(CLOCK_MONOTONIC)) / 1000;
        if (left <= 0)
            break;
        // Everything a read returns is kept, so the result can exceed n: asking for 1 when two
        // events are pending may give 2. An early empty return just loops with the time left.
        for (const Event &e : read_events(fd, static_cast<int>(left)))
            v.push_back(e);
    }
    return v;
}

} // namespace vbl
