// Checks of the machine's display timing, run under zq70-emu with raw
// ioctls and libdrm: vblank counters and timestamps, waits and their
// targets, page flips, events and the files they go to, DPMS and modeset
// rules, interrupted waits, a counter near its wrap and real-time stamps.
// Each group is one ctest test on its own machine. The FaultSwitch group
// runs once healthy and once per timing fault, with the fault's name (and
// argument) in EMU_FAULT: each fault changes what it names and nothing
// else. The Vbltest group runs libdrm's own vblank client on the machine.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vblank_client.h"
#include "zq70_drm.h"

namespace {

using vbl::Event;
using vbl::now_us;
using vbl::Output;
using vbl::Reply;

constexpr uint32_t kPassedWindow = 1u << 23;

// The descriptor of the whole program (the master) with CRTC index 0 lit.
struct Lit {
    int fd = -1;
    Output a;
    bool ok = false;
};

Lit &lit()
{
    static Lit l = [] {
        Lit x;
        x.fd = vbl::open_card();
        x.ok = x.fd >= 0 && vbl::light(x.fd, 0, x.a, true);
        return x;
    }();
    return l;
}

#define NEED_LIT()                                                                                 \
    Lit &L = lit();                                                                                \
    ASSERT_TRUE(L.ok) << "cannot light CRTC 0"

int crtc_count(int fd)
{
    drmModeRes *r = drmModeGetResources(fd);
    int n = r ? r->count_crtcs : 0;
    drmModeFreeResources(r);
    return n;
}

uint32_t fb_of(int fd, uint32_t crtc)
{
    drmModeCrtc *c = drmModeGetCrtc(fd, crtc);
    uint32_t fb = c ? c->buffer_id : 0;
    drmModeFreeCrtc(c);
    return fb;
}

// Events already on their way are read and dropped.
void drain(int fd)
{
    while (!vbl::read_events(fd, 60).empty()) {
    }
}

// The one event that comes within timeout_ms (and no other), with its user
// data.
Event one_event(int fd, uint64_t user_data, int timeout_ms)
{
    std::vector<Event> e = vbl::collect(fd, 2, timeout_ms);
    EXPECT_EQ(e.size(), 1u);
    if (e.empty())
        return Event{};
    EXPECT_EQ(e[0].user_data, user_data);
    return e[0];
}

// The framebuffer of the two that CRTC 0 does not show.
uint32_t other_fb(int fd, const Output &o)
{
    return fb_of(fd, o.crtc) == o.fb[0] ? o.fb[1] : o.fb[0];
}

// No vblank came since q.
bool still_at(int fd, const Reply &q)
{
    return vbl::query(fd, 0).seq == q.seq;
}

// Runs step(q) just after vblank q of CRTC 0, again (five times at most)
// while it answers false: a busy machine may hold the program up past the
// next vblank before its requests are all made, and a step that sees that
// (with still_at) tries again.
template <typename F>
void in_quiet_frame(int fd, F step)
{
    for (int attempt = 0; attempt < 5; attempt++) {
        drain(fd);
        if (step(vbl::next(fd, 0)))
            return;
    }
    ADD_FAILURE() << "no quiet frame in five";
}

// Queues an event for each of the n vblanks from `first` on (absolute,
// user data the target); false when `first` came before they were all
// queued (a busy machine held the program up), and the train is dropped.
bool queue_train(int fd, uint32_t first, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (vbl::queue_event(fd, 0, first + i, false, first + i).err)
            return false;
    if (vbl::query(fd, 0).seq - first <= kPassedWindow) {
        vbl::collect(fd, n, 2000);
        return false;
    }
    return true;
}

// Timestamps of vblanks a and b (b after a) lie (b - a) frames apart,
// within the microsecond each was truncated to.
void expect_spacing(const Reply &a, const Reply &b, const drmModeModeInfo &m)
{
    double want = static_cast<uint32_t>(b.seq - a.seq) * vbl::frame_us(m);
    EXPECT_NEAR(static_cast<double>(b.ts_us - a.ts_us), want, 1.0)
        << "vblanks " << a.seq << " and " << b.seq;
}

// ---- faults -------------------------------------------------------------------

std::string fault_spec()
{
    const char *f = getenv("EMU_FAULT");
    return f ? f : "";
}

bool faulty(const char *name)
{
    std::string s = fault_spec();
    return s == name || s.rfind(std::string(name) + "=", 0) == 0;
}

// Every Nth vblank is missed under vblank-dropped=N.
uint32_t dropped_every()
{
    if (!faulty("vblank-dropped"))
        return 0;
    std::string s = fault_spec();
    size_t eq = s.find('=');
    return eq == std::string::npos ? 20 : static_cast<uint32_t>(std::stoul(s.substr(eq + 1)));
}

// The first vblank the machine processes at or after `target`, the last
// processed being `after`.
uint32_t seen_at_or_after(uint32_t after, uint32_t target)
{
    uint32_t n = dropped_every();
    uint32_t s = after;
    do {
        s++;
        if (n > 1 && s % n == 0)
            s++;
    } while (s - target > kPassedWindow);
    return s;
}

uint32_t seen_after(uint32_t after)
{
    return seen_at_or_after(after, after + 1);
}

// The vblank an absolute wait for `target` completes at, the last
// processed being `after`.
uint32_t absolute_done(uint32_t after, uint32_t target)
{
    if (faulty("absolute-wait-early"))
        target--;
    if (faulty("absolute-wait-late"))
        target++;
    return seen_at_or_after(after, target);
}

bool stamps_on_our_clock()
{
    return !faulty("timestamp-wrong-clock");
}

// How far after their vblank timestamp-ahead=MS stamps replies and events,
// in microseconds.
int64_t stamped_ahead_us()
{
    if (!faulty("timestamp-ahead"))
        return 0;
    std::string s = fault_spec();
    size_t eq = s.find('=');
    return (eq == std::string::npos ? 5 : std::stoll(s.substr(eq + 1))) * 1000;
}

// ---- Waits: sequences, timestamps, targets, refusals ----------------------------

TEST(Waits, BlockingRepliesSpacedByTheirSequenceNeverEarly)
{
    NEED_LIT();
    Reply prev = vbl::next(L.fd, 0);
    ASSERT_EQ(prev.err, 0);
    for (int i = 0; i < 20; i++) {
        Reply r = vbl::next(L.fd, 0);
        int64_t now = now_us(CLOCK_MONOTONIC);
        ASSERT_EQ(r.err, 0);
        // More than one further when the program was late to ask.
        EXPECT_GE(r.seq - prev.seq, 1u);
        EXPECT_LT(r.seq - prev.seq, 60u);
        expect_spacing(prev, r, L.a.mode);
        EXPECT_LE(r.ts_us, now) << "a vblank delivered before its time";
        EXPECT_GT(r.ts_us, now - 1000000) << "a timestamp far from the monotonic clock";
        prev = r;
    }
}

// Events queued ahead each arrive at their own vblank, one frame apart, in
// a read of their own, never before their time.
void expect_train(const std::vector<Event> &e, uint32_t first, uint32_t n,
                  const drmModeModeInfo &mode)
{
    ASSERT_EQ(e.size(), n);
    for (uint32_t i = 0; i < n; i++) {
        EXPECT_EQ(e[i].user_data, first + i);
        EXPECT_EQ(e[i].seq, first + i);
        EXPECT_EQ(e[i].read_size, 32u);
        if (i)
            expect_spacing(Reply{0, e[i - 1].seq, e[i - 1].ts_us}, Reply{0, e[i].seq, e[i].ts_us},
                           mode);
    }
}

TEST(Waits, EventsQueuedAheadArriveAtTheirVblanks)
{
    NEED_LIT();
    in_quiet_frame(L.fd, [&](const Reply &q) {
        if (!queue_train(L.fd, q.seq + 2, 20))
            return false;
        std::vector<Event> e;
        for (int i = 0; i < 20; i++) {
            std::vector<Event> one = vbl::collect(L.fd, 1, 1000);
            int64_t now = now_us(CLOCK_MONOTONIC);
            for (const Event &x : one) {
                EXPECT_LE(x.ts_us, now) << "an event delivered before its time";
                e.push_back(x);
            }
        }
        expect_train(e, q.seq + 2, 20, L.a.mode);
        return true;
    });
}

TEST(Waits, MonotonicCapability)
{
    NEED_LIT();
    uint64_t v = 7;
    ASSERT_EQ(drmGetCap(L.fd, DRM_CAP_TIMESTAMP_MONOTONIC, &v), 0);
    EXPECT_EQ(v, 1u);
}

TEST(Waits, EventAndBlockingReplyOfOneVblankAgree)
{
    NEED_LIT();
    drain(L.fd);
    Reply q = vbl::next(L.fd, 0);
    uint32_t target = q.seq + 3;
    Reply ev = vbl::queue_event(L.fd, 0, target, false, 0xfeedbeef);
    ASSERT_EQ(ev.err, 0);
    EXPECT_EQ(ev.seq, target) << "a queued event's reply names its target";
    Reply r = vbl::wait_raw(L.fd, vbl::pipe_bits(0), target);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(r.seq, target);
    std::vector<Event> e = vbl::collect(L.fd, 1, 1000);
    int64_t now = now_us(CLOCK_MONOTONIC);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].type, static_cast<uint32_t>(DRM_EVENT_VBLANK));
    EXPECT_EQ(e[0].length, 32u);
    EXPECT_EQ(e[0].user_data, 0xfeedbeefu);
    EXPECT_EQ(e[0].seq, target);
    EXPECT_EQ(e[0].ts_us, r.ts_us) << "one vblank, two timestamps";
    EXPECT_EQ(e[0].crtc, L.a.crtc);
    EXPECT_LE(e[0].ts_us, now);
}

// A request made just after vblank q is answered at once with q.
template <typename F>
void answered_at_once(int fd, F request)
{
    in_quiet_frame(fd, [&](const Reply &q) {
        Reply r = request(q);
        if (!still_at(fd, q))
            return false;
        SCOPED_TRACE("counter " + std::to_string(q.seq));
        EXPECT_EQ(r.err, 0);
        EXPECT_EQ(r.seq, q.seq) << "a passed target is answered with the current vblank";
        EXPECT_EQ(r.ts_us, q.ts_us);
        return true;
    });
}

TEST(Waits, PassedTargetsAnsweredAtOnceWithTheCurrentVblank)
{
    NEED_LIT();
    struct Case {
        const char *name;
        bool relative;
        int64_t offset; // the target against the counter (absolute), or the relative count
    };
    const Case cases[] = {
        {"relative 0", true, 0},
        {"absolute current", false, 0},
        {"absolute one behind", false, -1},
        {"absolute 2^23 behind", false, -static_cast<int64_t>(kPassedWindow)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answered_at_once(L.fd, [&](const Reply &q) {
            uint32_t seq = c.relative ? static_cast<uint32_t>(c.offset)
                                      : q.seq + static_cast<uint32_t>(c.offset);
            return vbl::wait_raw(L.fd, (c.relative ? DRM_VBLANK_RELATIVE : 0) | vbl::pipe_bits(0),
                                 seq);
        });
    }
}

TEST(Waits, TargetsAheadWaitForTheirVblank)
{
    NEED_LIT();
    // 2^23 + 1 behind is ahead: an event for it is queued, not sent.
    int other = vbl::open_card();
    ASSERT_GE(other, 0);
    Reply q = vbl::next(other, 0);
    uint32_t far = q.seq - kPassedWindow - 1;
    Reply r = vbl::queue_event(other, 0, far, false, 1);
    ASSERT_EQ(r.err, 0);
    EXPECT_EQ(r.seq, far);
    EXPECT_TRUE(vbl::read_events(other, 100).empty()) << "a target 2^23 + 1 behind counts as ahead";
    close(other); // drops the event
    // Relative and absolute targets ahead complete exactly at their vblank
    // (a reply further on means the program was late to ask: again).
    for (uint32_t ahead : {1u, 2u, 5u}) {
        SCOPED_TRACE(ahead);
        in_quiet_frame(L.fd, [&](const Reply &q) {
            Reply rel = vbl::wait_raw(L.fd, DRM_VBLANK_RELATIVE | vbl::pipe_bits(0), ahead);
            EXPECT_EQ(rel.err, 0);
            EXPECT_GE(rel.seq, q.seq + ahead);
            if (rel.seq != q.seq + ahead)
                return false;
            Reply abs = vbl::wait_raw(L.fd, vbl::pipe_bits(0), rel.seq + ahead);
            EXPECT_EQ(abs.err, 0);
            EXPECT_GE(abs.seq, rel.seq + ahead);
            if (abs.seq != rel.seq + ahead)
                return false;
            expect_spacing(rel, abs, L.a.mode);
            return true;
        });
    }
}

TEST(Waits, RefusedRequestsQueueNothing)
{
    NEED_LIT();
    int n = crtc_count(L.fd);
    ASSERT_EQ(n, 3) << "the default machine has three CRTCs";
    struct Case {
        const char *name;
        uint32_t type;
    };
    const Case cases[] = {
        {"bit 6", 0x40},
        {"next-on-miss", DRM_VBLANK_NEXTONMISS},
        {"signal", DRM_VBLANK_SIGNAL},
        {"flip", DRM_VBLANK_FLIP},
        {"no such CRTC", vbl::pipe_bits(3)},
        {"last high CRTC", vbl::pipe_bits(31)},
        {"CRTC 2, off", vbl::pipe_bits(2)},
        {"secondary, off", DRM_VBLANK_SECONDARY},
    };
    drain(L.fd);
    for (const Case &c : cases) {
        for (uint32_t extra : {0u, static_cast<uint32_t>(DRM_VBLANK_EVENT)}) {
            SCOPED_TRACE(std::string(c.name) + (extra ? " (event)" : " (blocking)"));
            Reply r = vbl::wait_raw(L.fd, c.type | extra | DRM_VBLANK_RELATIVE, 1, 5);
            EXPECT_EQ(r.err, EINVAL);
        }
    }
    EXPECT_TRUE(vbl::read_events(L.fd, 100).empty()) << "a refused request sent an event";
}

TEST(Waits, HighCrtcFieldAndSecondaryBitSelectTheCrtc)
{
    NEED_LIT();
    Output b;
    ASSERT_TRUE(vbl::light(L.fd, 1, b));
    Reply hi = vbl::next(L.fd, 1);
    EXPECT_EQ(hi.err, 0);
    Reply sec = vbl::wait_raw(L.fd, DRM_VBLANK_RELATIVE | DRM_VBLANK_SECONDARY, 1);
    EXPECT_EQ(sec.err, 0);
    EXPECT_GT(sec.seq, hi.seq);
    EXPECT_EQ(vbl::query(L.fd, 2).err, EINVAL) << "CRTC 2 stays off";
    // The field wins over the secondary bit.
    EXPECT_EQ(
        vbl::wait_raw(L.fd, DRM_VBLANK_RELATIVE | DRM_VBLANK_SECONDARY | vbl::pipe_bits(2), 0).err,
        EINVAL);
    ASSERT_EQ(vbl::disable(L.fd, b), 0);
    EXPECT_EQ(vbl::next(L.fd, 1).err, EINVAL);
    EXPECT_EQ(vbl::wait_raw(L.fd, DRM_VBLANK_RELATIVE | DRM_VBLANK_SECONDARY, 1).err, EINVAL);
    EXPECT_EQ(vbl::next(L.fd, 0).err, 0);
}

// ---- Flips --------------------------------------------------------------------

TEST(Flips, CompleteAtTheNextVblankWithItsVblankEvents)
{
    NEED_LIT();
    in_quiet_frame(L.fd, [&](const Reply &q) {
        uint32_t shown = fb_of(L.fd, L.a.crtc), to = other_fb(L.fd, L.a);
        // Two vblank events and the flip, all for the next vblank.
        EXPECT_EQ(vbl::queue_event(L.fd, 0, 1, true, 11).err, 0);
        EXPECT_EQ(vbl::flip(L.fd, L.a.crtc, to, DRM_MODE_PAGE_FLIP_EVENT, 0xabcdef), 0);
        EXPECT_EQ(vbl::flip(L.fd, L.a.crtc, shown, DRM_MODE_PAGE_FLIP_EVENT, 1), EBUSY)
            << "second flip while pending";
        EXPECT_EQ(vbl::queue_event(L.fd, 0, q.seq + 1, false, 12).err, 0);
        bool quiet = still_at(L.fd, q);
        std::vector<Event> e = vbl::collect(L.fd, 3, 1000);
        if (!quiet)
            return false;
        EXPECT_EQ(e.size(), 3u);
        if (e.size() != 3)
            return true;
        // One write: the flip first, then the vblank events.
        EXPECT_EQ(e[0].read_size, 96u);
        EXPECT_EQ(e[0].type, static_cast<uint32_t>(DRM_EVENT_FLIP_COMPLETE));
        EXPECT_EQ(e[0].user_data, 0xabcdefu);
        EXPECT_EQ(e[0].crtc, L.a.crtc);
        for (const Event &x : e) {
            EXPECT_EQ(x.seq, q.seq + 1);
            EXPECT_EQ(x.ts_us, e[0].ts_us);
            EXPECT_EQ(x.length, 32u);
        }
        EXPECT_EQ(e[1].type, static_cast<uint32_t>(DRM_EVENT_VBLANK));
        EXPECT_EQ(e[1].user_data, 11u);
        EXPECT_EQ(e[2].user_data, 12u);
        Reply r = vbl::query(L.fd, 0);
        EXPECT_EQ(r.seq, q.seq + 1);
        EXPECT_EQ(r.ts_us, e[0].ts_us);
        EXPECT_EQ(fb_of(L.fd, L.a.crtc), to);
        return true;
    });
}

TEST(Flips, WithoutEventOrToTheShownFramebuffer)
{
    NEED_LIT();
    drain(L.fd);
    uint32_t shown = fb_of(L.fd, L.a.crtc), to = other_fb(L.fd, L.a);
    ASSERT_EQ(vbl::flip(L.fd, L.a.crtc, to, 0, 0), 0);
    vbl::next(L.fd, 0);
    vbl::next(L.fd, 0);
    EXPECT_EQ(fb_of(L.fd, L.a.crtc), to);
    EXPECT_TRUE(vbl::read_events(L.fd, 50).empty()) << "a flip without the event flag sent one";
    ASSERT_EQ(vbl::flip(L.fd, L.a.crtc, to, DRM_MODE_PAGE_FLIP_EVENT, 3), 0)
        << "a flip to the shown framebuffer";
    EXPECT_EQ(one_event(L.fd, 3, 300).type, static_cast<uint32_t>(DRM_EVENT_FLIP_COMPLETE));
}

TEST(Flips, RefusedFlipsChangeNothing)
{
    NEED_LIT();
    drain(L.fd);
    // Framebuffers the CRTC cannot show: too small, or of another format.
    uint32_t small = 0, other_format = 0;
    {
        drm_zq70_gem_create c;
        memset(&c, 0, sizeof c);
        c.size = static_cast<uint64_t>(L.a.mode.hdisplay) * 4 * L.a.mode.vdisplay;
        ASSERT_EQ(drmIoctl(L.fd, DRM_IOCTL_ZQ70_GEM_CREATE, &c), 0);
        ASSERT_EQ(drmModeAddFB(L.fd, 64, 64, 24, 32, 256, c.handle, &small), 0);
        uint32_t pitch = (L.a.mode.hdisplay * 2u + 63) & ~63u;
        ASSERT_EQ(drmModeAddFB(L.fd, L.a.mode.hdisplay, L.a.mode.vdisplay, 16, 16, pitch, c.handle,
                               &other_format),
                  0);
    }
    drmModeRes *res = drmModeGetResources(L.fd);
    ASSERT_NE(res, nullptr);
    uint32_t crtc2 = res->crtcs[2];
    drmModeFreeResources(res);
    uint32_t shown = fb_of(L.fd, L.a.crtc);
    struct Case {
        const char *name;
        uint32_t crtc, fb, flags;
        int err;
    };
    const Case cases[] = {
        {"no such CRTC", 0xdead, L.a.fb[0], DRM_MODE_PAGE_FLIP_EVENT, ENOENT},
        {"no such framebuffer", L.a.crtc, 0xdead, DRM_MODE_PAGE_FLIP_EVENT, ENOENT},
        {"asynchronous", L.a.crtc, L.a.fb[0], DRM_MODE_PAGE_FLIP_EVENT | DRM_MODE_PAGE_FLIP_ASYNC,
         EINVAL},
        {"target flag", L.a.crtc, L.a.fb[0], DRM_MODE_PAGE_FLIP_TARGET_RELATIVE, EINVAL},
        {"unknown flag", L.a.crtc, L.a.fb[0], 0x80, EINVAL},
        {"smaller than the mode", L.a.crtc, small, DRM_MODE_PAGE_FLIP_EVENT, ENOSPC},
        {"another format", L.a.crtc, other_format, DRM_MODE_PAGE_FLIP_EVENT, EINVAL},
        {"CRTC without framebuffer", crtc2, L.a.fb[0], DRM_MODE_PAGE_FLIP_EVENT, EBUSY},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vbl::flip(L.fd, c.crtc, c.fb, c.flags, 9), c.err) << c.name;
    vbl::next(L.fd, 0);
    vbl::next(L.fd, 0);
    EXPECT_EQ(fb_of(L.fd, L.a.crtc), shown);
    EXPECT_TRUE(vbl::read_events(L.fd, 50).empty());
    drmModeRmFB(L.fd, small);
    drmModeRmFB(L.fd, other_format);
}

// ---- Power: DPMS and modeset rules ---------------------------------------------

TEST(Power, DpmsOffCompletesTheFlipThenSendsWaitingEventsUnstamped)
{
    NEED_LIT();
    drain(L.fd);
    uint32_t shown = fb_of(L.fd, L.a.crtc), to = other_fb(L.fd, L.a);
    Reply q = vbl::next(L.fd, 0);
    ASSERT_EQ(vbl::queue_event(L.fd, 0, 30, true, 21).err, 0);
    ASSERT_EQ(vbl::flip(L.fd, L.a.crtc, to, DRM_MODE_PAGE_FLIP_EVENT, 22), 0);
    ASSERT_EQ(vbl::set_dpms(L.fd, L.a, DRM_MODE_DPMS_OFF), 0);
    // Both events were sent before DPMS off returned.
    std::vector<Event> e = vbl::collect(L.fd, 2, 10);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].type, static_cast<uint32_t>(DRM_EVENT_FLIP_COMPLETE));
    EXPECT_EQ(e[0].user_data, 22u);
    EXPECT_GE(e[0].seq, q.seq + 1);
    EXPECT_NE(e[0].ts_us, 0) << "a flip completes at its vblank, stamped";
    EXPECT_EQ(e[1].type, static_cast<uint32_t>(DRM_EVENT_VBLANK));
    EXPECT_EQ(e[1].user_data, 21u);
    EXPECT_EQ(e[1].ts_us, 0) << "an event flushed at DPMS off";
    EXPECT_GE(e[1].seq, e[0].seq);
    EXPECT_LT(e[1].seq, q.seq + 30);
    EXPECT_EQ(fb_of(L.fd, L.a.crtc), to);
    // Off: flips and waits refused.
    EXPECT_EQ(vbl::flip(L.fd, L.a.crtc, shown, DRM_MODE_PAGE_FLIP_EVENT, 23), EINVAL);
    EXPECT_EQ(vbl::next(L.fd, 0).err, EINVAL);
    EXPECT_EQ(vbl::queue_event(L.fd, 0, 1, true, 24).err, EINVAL);
    EXPECT_TRUE(vbl::read_events(L.fd, 50).empty());
    ASSERT_EQ(vbl::set_dpms(L.fd, L.a, DRM_MODE_DPMS_ON), 0);
    EXPECT_EQ(vbl::next(L.fd, 0).err, 0);
}

// The counter runs on while the CRTC is dark, and switching it on returns
// only after a vblank of its own.
void expect_counter_runs_while_dark(Lit &L, int (*off)(Lit &), int (*on)(Lit &))
{
    Reply before = vbl::next(L.fd, 0);
    ASSERT_EQ(off(L), 0);
    usleep(100000);
    int64_t asked = now_us(CLOCK_MONOTONIC);
    ASSERT_EQ(on(L), 0);
    Reply after = vbl::query(L.fd, 0);
    ASSERT_EQ(after.err, 0);
    EXPECT_GE(after.seq - before.seq, 5u) << "100 ms dark at 60 Hz";
    EXPECT_LT(after.seq - before.seq, kPassedWindow) << "the counter went back";
    EXPECT_GE(after.ts_us, asked) << "switched on before a vblank came";
    expect_spacing(before, after, L.a.mode);
}

TEST(Power, CounterRunsThroughDpmsOff)
{
    NEED_LIT();
    expect_counter_runs_while_dark(
        L, [](Lit &l) { return vbl::set_dpms(l.fd, l.a, DRM_MODE_DPMS_OFF); },
        [](Lit &l) { return vbl::set_dpms(l.fd, l.a, DRM_MODE_DPMS_ON); });
}

TEST(Power, CounterRunsThroughDisable)
{
    NEED_LIT();
    expect_counter_runs_while_dark(
        L, [](Lit &l) { return vbl::disable(l.fd, l.a); },
        [](Lit &l) { return vbl::modeset(l.fd, l.a, 0); });
}

TEST(Power, DisableSendsWaitingEventsAndRefusesRequests)
{
    NEED_LIT();
    drain(L.fd);
    ASSERT_EQ(vbl::queue_event(L.fd, 0, 20, true, 31).err, 0);
    ASSERT_EQ(vbl::disable(L.fd, L.a), 0);
    EXPECT_EQ(one_event(L.fd, 31, 10).ts_us, 0) << "an event flushed at disable";
    // No framebuffer: a flip is busy; waits are refused.
    EXPECT_EQ(vbl::flip(L.fd, L.a.crtc, L.a.fb[0], DRM_MODE_PAGE_FLIP_EVENT, 0), EBUSY);
    EXPECT_EQ(vbl::next(L.fd, 0).err, EINVAL);
    ASSERT_EQ(vbl::modeset(L.fd, L.a, 0), 0);
    EXPECT_EQ(vbl::next(L.fd, 0).err, 0);
}

TEST(Power, BlockingWaitEndsWhenTheCrtcGoesDark)
{
    NEED_LIT();
    Reply q = vbl::next(L.fd, 0);
    Reply r;
    std::thread t([&] { r = vbl::wait_raw(L.fd, DRM_VBLANK_RELATIVE | vbl::pipe_bits(0), 60); });
    usleep(100000);
    ASSERT_EQ(vbl::set_dpms(L.fd, L.a, DRM_MODE_DPMS_OFF), 0);
    t.join();
    EXPECT_EQ(r.err, 0);
    EXPECT_GE(r.seq, q.seq + 5);
    EXPECT_LT(r.seq, q.seq + 60) << "the wait went on past DPMS off";
    EXPECT_NE(r.ts_us, 0);
    ASSERT_EQ(vbl::set_dpms(L.fd, L.a, DRM_MODE_DPMS_ON), 0);
}

// ---- Files: who gets events, and how ---------------------------------------------

TEST(Files, EventsGoOnlyToTheFileThatAsked)
{
    NEED_LIT();
    drain(L.fd);
    int other = vbl::open_card();
    ASSERT_GE(other, 0);
    Reply q = vbl::next(other, 0);
    ASSERT_EQ(vbl::queue_event(other, 0, q.seq + 3, false, 41).err, 0);
    ASSERT_EQ(vbl::queue_event(other, 0, q.seq + 4, false, 42).err, 0);
    std::vector<Event> e = vbl::collect(other, 2, 1000);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].user_data, 41u);
    EXPECT_EQ(e[1].user_data, 42u);
    EXPECT_EQ(e[1].seq, e[0].seq + 1);
    EXPECT_EQ(e[0].read_size, 32u) << "events of different vblanks in one read";
    EXPECT_TRUE(vbl::read_events(L.fd, 50).empty()) << "another file's event";
    close(other);
}

TEST(Files, AClosedFileLosesItsEventsAndNothingElse)
{
    NEED_LIT();
    drain(L.fd);
    int other = vbl::open_card();
    ASSERT_GE(other, 0);
    ASSERT_EQ(vbl::queue_event(other, 0, 2, true, 51).err, 0);
    ASSERT_EQ(vbl::queue_event(L.fd, 0, 3, true, 52).err, 0);
    close(other);
    one_event(L.fd, 52, 300);
}

TEST(Files, ManyEventsOfOneVblankInWholeRecords)
{
    NEED_LIT();
    drain(L.fd);
    // More than libdrm reads at once (1024 bytes, 32 records).
    Reply q = vbl::next(L.fd, 0);
    for (unsigned i = 0; i < 40; i++)
        ASSERT_EQ(vbl::queue_event(L.fd, 0, q.seq + 3, false, 100 + i).err, 0);
    std::vector<Event> e = vbl::collect(L.fd, 40, 1000);
    ASSERT_EQ(e.size(), 40u);
    for (unsigned i = 0; i < 40; i++) {
        EXPECT_EQ(e[i].user_data, 100 + i);
        EXPECT_EQ(e[i].seq, q.seq + 3);
        EXPECT_LE(e[i].read_size, 1024u);
    }
}

// ---- Limits: the file's event space and the blocking wait's time-out --------------

// The events a file may have on their way: 4 KiB of 32-byte records.
constexpr unsigned kEventRoom = 4096 / sizeof(drm_event_vblank);

// Immediate events (a passed target) fill the space until they are read;
// the request past it is refused with ENOMEM and queues nothing; every
// accepted event is read back, one read each; reading some makes room for
// as many.
TEST(Limits, ImmediateEventsFillTheEventSpaceAndNoneIsLost)
{
    NEED_LIT();
    drain(L.fd);
    int fd = vbl::open_card();
    ASSERT_GE(fd, 0);
    for (unsigned i = 0; i < kEventRoom; i++)
        ASSERT_EQ(vbl::queue_event(fd, 0, 0, true, 1000 + i).err, 0) << i;
    EXPECT_EQ(vbl::queue_event(fd, 0, 0, true, 1).err, ENOMEM);
    EXPECT_EQ(vbl::queue_event(fd, 0, 5, true, 2).err, ENOMEM) << "a wait ahead has no room either";
    // Ten read: room for ten more, and no more.
    std::vector<Event> first;
    for (int i = 0; i < 10; i++)
        for (const Event &e : vbl::read_events(fd, 1000))
            first.push_back(e);
    ASSERT_EQ(first.size(), 10u);
    for (unsigned i = 0; i < 10; i++)
        ASSERT_EQ(vbl::queue_event(fd, 0, 0, true, 2000 + i).err, 0) << i;
    EXPECT_EQ(vbl::queue_event(fd, 0, 0, true, 3).err, ENOMEM);
    std::vector<Event> rest = vbl::collect(fd, kEventRoom, 2000);
    ASSERT_EQ(rest.size(), kEventRoom);
    EXPECT_TRUE(vbl::read_events(fd, 50).empty()) << "an event of a refused request";
    for (unsigned i = 0; i < 10; i++)
        EXPECT_EQ(first[i].user_data, 1000 + i);
    for (unsigned i = 0; i < kEventRoom; i++)
        EXPECT_EQ(rest[i].user_data, i < kEventRoom - 10 ? 1010 + i : 2000 + i - (kEventRoom - 10)) << i;
    // All read: the whole space again.
    for (unsigned i = 0; i < kEventRoom; i++)
        ASSERT_EQ(vbl::queue_event(fd, 0, 0, true, i).err, 0) << i;
    EXPECT_EQ(vbl::queue_event(fd, 0, 0, true, 4).err, ENOMEM);
    close(fd);
}

// Events waiting for vblanks far ahead hold their room from the request
// on, flips' completion events too; the space is the file's own.
TEST(Limits, EventsAheadAndFlipEventsHoldTheirRoom)
{
    NEED_LIT();
    drain(L.fd);
    int fd = vbl::open_card();
    ASSERT_GE(fd, 0);
    for (unsigned i = 0; i < kEventRoom - 1; i++)
        ASSERT_EQ(vbl::queue_event(fd, 0, 100000, true, i).err, 0) << i;
    EXPECT_EQ(vbl::queue_event(L.fd, 0, 0, true, 7).err, 0) << "another file's space";
    EXPECT_EQ(vbl::collect(L.fd, 1, 1000).size(), 1u);
    // The master's space: one event left, which the flip takes.
    for (unsigned i = 0; i < kEventRoom - 1; i++)
        ASSERT_EQ(vbl::queue_event(L.fd, 0, 100000, true, i).err, 0) << i;
    uint32_t to = other_fb(L.fd, L.a);
    ASSERT_EQ(vbl::flip(L.fd, L.a.crtc, to, DRM_MODE_PAGE_FLIP_EVENT, 77), 0);
    EXPECT_EQ(vbl::queue_event(L.fd, 0, 100000, true, 8).err, ENOMEM);
    std::vector<Event> done = vbl::collect(L.fd, 1, 1000);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].user_data, 77u);
    // The flip event read: its room is back, for a flip or a wait.
    EXPECT_EQ(vbl::flip(L.fd, L.a.crtc, other_fb(L.fd, L.a), DRM_MODE_PAGE_FLIP_EVENT, 78), 0);
    EXPECT_EQ(vbl::flip(L.fd, L.a.crtc, to, DRM_MODE_PAGE_FLIP_EVENT, 79), ENOMEM);
    EXPECT_EQ(vbl::collect(L.fd, 1, 1000).size(), 1u);
    EXPECT_EQ(vbl::queue_event(fd, 0, 0, true, 9).err, 0) << "the last room of the other file";
    EXPECT_EQ(vbl::queue_event(fd, 0, 0, true, 9).err, ENOMEM);
    close(fd);
    // The master's waits ahead go when the CRTC is switched off and on
    // again, sent at once unstamped.
    ASSERT_EQ(vbl::disable(L.fd, L.a), 0);
    EXPECT_EQ(vbl::collect(L.fd, kEventRoom - 1, 2000).size(), kEventRoom - 1);
    ASSERT_TRUE(vbl::light(L.fd, 0, L.a, true));
    drain(L.fd);
}

// A blocking wait ends after 3 s with EBUSY, answering with the vblank
// reached; one whose vblank comes within them gets it.
TEST(Limits, BlockingWaitEndsAfterThreeSeconds)
{
    NEED_LIT();
    double frame = vbl::frame_us(L.a.mode);
    uint32_t within = static_cast<uint32_t>(2.5e6 / frame), beyond = static_cast<uint32_t>(4e6 / frame);
    Reply start = vbl::next(L.fd, 0);
    int64_t t0 = now_us(CLOCK_MONOTONIC);
    Reply r = vbl::wait_raw(L.fd, _DRM_VBLANK_RELATIVE, within);
    EXPECT_EQ(r.err, 0);
    EXPECT_EQ(r.seq, start.seq + within);
    Reply q = vbl::query(L.fd, 0);
    drm_wait_vblank v;
    memset(&v, 0, sizeof v);
    v.request.type = _DRM_VBLANK_RELATIVE;
    v.request.sequence = beyond;
    t0 = now_us(CLOCK_MONOTONIC);
    int ret = ioctl(L.fd, DRM_IOCTL_WAIT_VBLANK, &v);
    int err = ret ? errno : 0;
    int64_t waited = now_us(CLOCK_MONOTONIC) - t0;
    EXPECT_EQ(err, EBUSY);
    EXPECT_GE(waited, 2900000);
    EXPECT_GE(v.reply.sequence - q.seq, static_cast<uint32_t>(2.9e6 / frame)) << "the reply names the vblank reached";
    EXPECT_LT(v.reply.sequence - q.seq, beyond);
}

// A CRTC that goes dark at another file's release (its framebuffers go):
// the events waiting on it are sent as at a switch-off.
TEST(Release, EventsOnACrtcDarkenedByARelease)
{
    int master = vbl::open_card();
    ASSERT_GE(master, 0);
    Output b;
    ASSERT_TRUE(vbl::light(master, 1, b));
    int other = vbl::open_card();
    ASSERT_GE(other, 0);
    ASSERT_EQ(vbl::queue_event(other, 1, 60, true, 91).err, 0);
    close(master);
    Event e = one_event(other, 91, 300);
    EXPECT_EQ(e.ts_us, 0);
    EXPECT_EQ(vbl::next(other, 1).err, EINVAL) << "the CRTC is still lit";
    close(other);
}

// ---- Interrupt: signals during a blocking wait -----------------------------------

volatile sig_atomic_t g_alarms = 0;
void on_alarm(int)
{
    g_alarms = g_alarms + 1;
}

void arm(bool restart, int ms)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sa.sa_flags = restart ? SA_RESTART : 0;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval it;
    memset(&it, 0, sizeof it);
    it.it_value.tv_usec = ms * 1000;
    setitimer(ITIMER_REAL, &it, nullptr);
    g_alarms = 0;
}

TEST(Interrupt, WithoutRestartTheRequestNamesItsVblankAbsolutely)
{
    NEED_LIT();
    Reply q = vbl::next(L.fd, 0);
    drmVBlank v;
    memset(&v, 0, sizeof v);
    v.request.type = static_cast<drmVBlankSeqType>(DRM_VBLANK_RELATIVE | vbl::pipe_bits(0));
    v.request.sequence = 20;
    arm(false, 50);
    int r = ioctl(L.fd, DRM_IOCTL_WAIT_VBLANK, &v);
    int e = errno;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(e, EINTR);
    EXPECT_EQ(g_alarms, 1);
    EXPECT_EQ(static_cast<uint32_t>(v.request.type), 0u) << "relative bit cleared, CRTC 0";
    uint32_t target = v.request.sequence;
    EXPECT_GE(target, q.seq + 20);
    EXPECT_LE(target, vbl::query(L.fd, 0).seq + 20);
    // Made again, the request waits for the same vblank.
    ASSERT_EQ(ioctl(L.fd, DRM_IOCTL_WAIT_VBLANK, &v), 0);
    EXPECT_EQ(v.reply.sequence, target);
}

TEST(Interrupt, WithRestartTheWaitGoesOn)
{
    NEED_LIT();
    Reply q = vbl::next(L.fd, 0);
    arm(true, 50);
    Reply r = vbl::wait_raw(L.fd, DRM_VBLANK_RELATIVE | vbl::pipe_bits(0), 20);
    EXPECT_EQ(g_alarms, 1);
    ASSERT_EQ(r.err, 0);
    EXPECT_GE(r.seq, q.seq + 20);
    EXPECT_LT(r.seq, q.seq + 30);
}

TEST(Interrupt, LibdrmRetriesForTheSameVblank)
{
    NEED_LIT();
    Reply q = vbl::next(L.fd, 0);
    drmVBlank v;
    memset(&v, 0, sizeof v);
    v.request.type = DRM_VBLANK_RELATIVE;
    v.request.sequence = 20;
    arm(false, 50);
    ASSERT_EQ(drmWaitVBlank(L.fd, &v), 0);
    EXPECT_EQ(g_alarms, 1);
    EXPECT_GE(v.reply.sequence, q.seq + 20);
    EXPECT_LT(v.reply.sequence, q.seq + 30);
}

// ---- Wrap: a counter that starts near 2^32 ---------------------------------------

TEST(Wrap, CountsThroughTheWrapAndWaitsForFive)
{
    NEED_LIT();
    in_quiet_frame(L.fd, [&](const Reply &q) {
        EXPECT_GT(q.seq, 0xffffff00u) << "the machine's counter starts near the wrap";
        // Every vblank up to 5, the first absolute target of a program,
        // which lies ahead across the wrap.
        uint32_t n = 6 - (q.seq + 2);
        if (!queue_train(L.fd, q.seq + 2, n))
            return false;
        std::vector<Event> e = vbl::collect(L.fd, n, 3000);
        expect_train(e, q.seq + 2, n, L.a.mode);
        return true;
    });
    // Across the wrap, a target just before it has passed.
    answered_at_once(
        L.fd, [&](const Reply &) { return vbl::wait_raw(L.fd, vbl::pipe_bits(0), 0xfffffff0u); });
}

// ---- RealClock: a machine that stamps on the wall clock --------------------------

TEST(RealClock, StampsOnTheWallClock)
{
    NEED_LIT();
    uint64_t v = 7;
    ASSERT_EQ(drmGetCap(L.fd, DRM_CAP_TIMESTAMP_MONOTONIC, &v), 0);
    EXPECT_EQ(v, 0u);
    Reply a = vbl::next(L.fd, 0);
    Reply b = vbl::next(L.fd, 0);
    int64_t now = now_us(CLOCK_REALTIME);
    EXPECT_LE(b.ts_us, now);
    EXPECT_GT(b.ts_us, now - 1000000);
    expect_spacing(a, b, L.a.mode);
    drain(L.fd);
    ASSERT_EQ(vbl::queue_event(L.fd, 0, 1, true, 0).err, 0);
    std::vector<Event> e = vbl::collect(L.fd, 1, 1000);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_LE(e[0].ts_us, now_us(CLOCK_REALTIME));
    EXPECT_GT(e[0].ts_us, now - 1000000);
}

// ---- FaultSwitch: each fault changes what it names, nothing else ------------------

// Flip and vblank event of one step: the flip's sequence and timestamp,
// EBUSY for a second flip, the event's arrival.
TEST(FaultSwitch, FlipCompletion)
{
    NEED_LIT();
    in_quiet_frame(L.fd, [&](const Reply &q) {
        uint32_t to = other_fb(L.fd, L.a);
        EXPECT_EQ(vbl::queue_event(L.fd, 0, 1, true, 71).err, 0);
        EXPECT_EQ(vbl::flip(L.fd, L.a.crtc, to, DRM_MODE_PAGE_FLIP_EVENT, 72), 0);
        int second = vbl::flip(L.fd, L.a.crtc, to, DRM_MODE_PAGE_FLIP_EVENT, 73);
        bool quiet = still_at(L.fd, q);
        std::vector<Event> e = vbl::collect(L.fd, 3, 300);
        if (!quiet)
            return false;
        bool immediate = faulty("flip-immediate");
        EXPECT_EQ(second, immediate ? 0 : EBUSY);
        std::vector<Event> flips, vblanks;
        for (const Event &x : e)
            (x.type == DRM_EVENT_FLIP_COMPLETE ? flips : vblanks).push_back(x);
        EXPECT_EQ(flips.size(), faulty("flip-event-lost") ? 0u : immediate ? 2u : 1u);
        EXPECT_EQ(vblanks.size(), faulty("vblank-event-lost") ? 0u : 1u);
        uint32_t want = immediate             ? q.seq
                        : faulty("flip-late") ? seen_at_or_after(q.seq, q.seq + 2)
                                              : seen_after(q.seq);
        int64_t skew = faulty("timestamp-inconsistent") ? 1000 : 0;
        if (!flips.empty()) {
            EXPECT_EQ(flips[0].seq, want);
            EXPECT_EQ(flips[0].user_data, 72u);
            if (immediate)
                EXPECT_EQ(flips[0].ts_us, q.ts_us + skew)
                    << "an immediate flip carries the last vblank";
        }
        // The flip's timestamp against the vblank event's: equal for one
        // vblank, a frame apart for a late flip.
        if (!flips.empty() && !vblanks.empty() && !immediate) {
            Reply f{0, flips[0].seq, flips[0].ts_us - skew}, v{0, vblanks[0].seq, vblanks[0].ts_us};
            if (f.seq == v.seq)
                EXPECT_EQ(f.ts_us, v.ts_us);
            else
                expect_spacing(v, f, L.a.mode);
        }
        if (!vblanks.empty()) {
            EXPECT_EQ(vblanks[0].seq, seen_after(q.seq));
            EXPECT_EQ(vblanks[0].user_data, 71u);
        }
        vbl::next(L.fd, 0);
        vbl::next(L.fd, 0);
        EXPECT_EQ(fb_of(L.fd, L.a.crtc), to);
        return true;
    });
}

TEST(FaultSwitch, BlockingReplyAndEventOfOneVblank)
{
    NEED_LIT();
    drain(L.fd);
    Reply q = vbl::next(L.fd, 0);
    uint32_t target = q.seq + 3;
    ASSERT_EQ(vbl::queue_event(L.fd, 0, target, false, 81).err, 0);
    Reply r = vbl::wait_raw(L.fd, vbl::pipe_bits(0), target);
    ASSERT_EQ(r.err, 0);
    uint32_t want = absolute_done(q.seq, target);
    EXPECT_EQ(r.seq, want);
    std::vector<Event> e = vbl::collect(L.fd, 1, faulty("vblank-event-lost") ? 150 : 1000);
    if (faulty("vblank-event-lost")) {
        EXPECT_TRUE(e.empty());
        return;
    }
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].seq, want);
    EXPECT_EQ(e[0].ts_us, r.ts_us);
}

TEST(FaultSwitch, ConsecutiveVblanks)
{
    NEED_LIT();
    // Blocking replies: the clock.
    Reply prev = vbl::next(L.fd, 0);
    for (int i = 0; i < 4; i++) {
        Reply r = vbl::next(L.fd, 0);
        int64_t now = now_us(CLOCK_MONOTONIC);
        ASSERT_EQ(r.err, 0);
        expect_spacing(prev, r, L.a.mode);
        if (stamps_on_our_clock()) {
            EXPECT_LE(r.ts_us, now + stamped_ahead_us());
            EXPECT_GT(r.ts_us, now - 1000000);
        } else {
            EXPECT_GT(std::llabs(r.ts_us - now), 1000000);
        }
        prev = r;
    }
    // Events queued ahead: each vblank seen, one frame apart.
    in_quiet_frame(L.fd, [&](const Reply &q) {
        uint32_t first = q.seq + 2, n = 12;
        if (!queue_train(L.fd, first, n))
            return false;
        std::vector<Event> e = vbl::collect(L.fd, n, faulty("vblank-event-lost") ? 300 : 2000);
        if (faulty("vblank-event-lost")) {
            EXPECT_TRUE(e.empty());
            return true;
        }
        EXPECT_EQ(e.size(), n);
        for (size_t i = 0; i < e.size(); i++) {
            uint32_t target = first + static_cast<uint32_t>(i);
            EXPECT_EQ(e[i].user_data, target);
            EXPECT_EQ(e[i].seq, absolute_done(q.seq, target));
            if (i)
                expect_spacing(Reply{0, e[i - 1].seq, e[i - 1].ts_us},
                               Reply{0, e[i].seq, e[i].ts_us}, L.a.mode);
        }
        return true;
    });
}

TEST(FaultSwitch, ExpiredAbsoluteTarget)
{
    NEED_LIT();
    // An expired target is answered at once with the current vblank; a
    // faulty machine answers with the next one, every time.
    int at_once = 0;
    for (int attempt = 0; attempt < 8 && !at_once; attempt++) {
        Reply q = vbl::next(L.fd, 0);
        Reply r = vbl::wait_raw(L.fd, vbl::pipe_bits(0), q.seq - 1);
        ASSERT_EQ(r.err, 0);
        if (r.seq == q.seq) {
            EXPECT_EQ(r.ts_us, q.ts_us);
            at_once++;
        }
    }
    EXPECT_EQ(at_once, faulty("expired-wait-blocks") ? 0 : 1);
}

TEST(FaultSwitch, CounterAcrossDpmsAndModeset)
{
    NEED_LIT();
    for (int step = 0; step < 2; step++) {
        Reply before = vbl::next(L.fd, 0);
        if (step == 0) {
            ASSERT_EQ(vbl::set_dpms(L.fd, L.a, DRM_MODE_DPMS_OFF), 0);
            ASSERT_EQ(vbl::set_dpms(L.fd, L.a, DRM_MODE_DPMS_ON), 0);
        } else {
            ASSERT_EQ(vbl::disable(L.fd, L.a), 0);
            ASSERT_EQ(vbl::modeset(L.fd, L.a, 0), 0);
        }
        Reply after = vbl::query(L.fd, 0);
        ASSERT_EQ(after.err, 0);
        if (faulty("counter-reset-at-modeset")) {
            EXPECT_GT(after.seq - before.seq, kPassedWindow) << "the counter did not go back";
        } else {
            EXPECT_GE(after.seq - before.seq, 1u);
            EXPECT_LT(after.seq - before.seq, 60u);
        }
    }
}

TEST(FaultSwitch, RequestsOnDarkCrtcs)
{
    NEED_LIT();
    drain(L.fd);
    bool accepted = faulty("wait-on-off-crtc");
    // CRTC 2 is dark; the high-CRTC field names it, unless it is ignored
    // and the wait goes to CRTC 0.
    EXPECT_EQ(vbl::next(L.fd, 2).err, accepted || faulty("high-crtc-ignored") ? 0 : EINVAL);
    EXPECT_EQ(vbl::wait_raw(L.fd, DRM_VBLANK_RELATIVE | DRM_VBLANK_SECONDARY, 1).err,
              accepted ? 0 : EINVAL);
    EXPECT_EQ(vbl::next(L.fd, 0).err, 0);
    ASSERT_EQ(vbl::set_dpms(L.fd, L.a, DRM_MODE_DPMS_OFF), 0);
    EXPECT_EQ(vbl::next(L.fd, 0).err, accepted ? 0 : EINVAL);
    uint32_t shown = fb_of(L.fd, L.a.crtc);
    EXPECT_EQ(vbl::flip(L.fd, L.a.crtc, shown, 0, 0), accepted ? 0 : EINVAL);
    ASSERT_EQ(vbl::set_dpms(L.fd, L.a, DRM_MODE_DPMS_ON), 0);
    vbl::next(L.fd, 0);
    drain(L.fd);
}

// ---- Vbltest: libdrm's own vblank client ----------------------------------------

// Runs vbltest (its output line-buffered, so that what it printed before
// it is killed is there) for about two seconds and returns what it printed.
std::string run_vbltest(const std::vector<const char *> &args)
{
    int p[2];
    if (pipe(p) != 0)
        return "<no pipe>";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        std::vector<char *> argv;
        for (const char *a : {"stdbuf", "-oL", "vbltest"})
            argv.push_back(const_cast<char *>(a));
        for (const char *a : args)
            argv.push_back(const_cast<char *>(a));
        argv.push_back(nullptr);
        execvp("stdbuf", argv.data());
        _exit(127);
    }
    close(p[1]);
    std::string out;
    int64_t end = now_us(CLOCK_MONOTONIC) + 2500000;
    for (;;) {
        int64_t left = (end - now_us(CLOCK_MONOTONIC)) / 1000;
        struct pollfd pf = {p[0], POLLIN, 0};
        if (left <= 0 || poll(&pf, 1, static_cast<int>(left)) <= 0)
            break;
        char b[512];
        ssize_t n = read(p[0], b, sizeof b);
        if (n <= 0)
            break;
        out.append(b, static_cast<size_t>(n));
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(p[0]);
    return out;
}

TEST(Vbltest, CountsSixtyHertzOnBothPipes)
{
    NEED_LIT();
    Output b;
    ASSERT_TRUE(vbl::light(L.fd, 1, b));
    const std::regex freq("freq: ([0-9.]+)Hz");
    for (bool secondary : {false, true}) {
        SCOPED_TRACE(secondary ? "secondary" : "primary");
        std::vector<const char *> args = {"-M", "zq70"};
        if (secondary)
            args.push_back("-s");
        std::string out = run_vbltest(args);
        EXPECT_NE(out.find("starting count: "), std::string::npos) << out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, freq)) << out;
        double hz = std::stod(m[1]);
        EXPECT_GT(hz, 50.0) << out;
        EXPECT_LT(hz, 70.0) << out;
    }
}

} // namespace
