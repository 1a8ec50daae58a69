/*
 * page_flip_check: page flips and vertical-blank waits on every usable
 * connector and CRTC pair, alone or mixed with DPMS cycles, mode sets,
 * panning and a blitter load, with every completion event checked against
 * the timing rules below.
 *
 * Failure codes: 1 an event wait timed out or failed, 2 a key was pressed
 * (on a terminal), 3 framebuffers or the first mode set failed or frames
 * were dropped, 4 the first flip failed, 5 no mode resources or an event
 * stamped more than 2 ms after its receipt, 6 an event stamped before the
 * previous receipt, 7 a mode restore, pan or disable failed, 10 a sequence
 * went backwards, 12 no event of a requested kind, 14 flip and vblank
 * timestamps disagree, 99 an assertion.
 */
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cairo.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include "drmtest.h"
#include "ioctl_wrappers.h"
#include "vrk_core.h"
#include "vrk_fb.h"
#include "vrk_kms.h"
#include "zelto_batchbuffer.h"
#include "zelto_chipset.h"
#include "zq70_drm.h"

/* What a subtest does in each step. */
#define STEP_DPMS 0x001
// Queues blitter copies on the framebuffer current at the start of the step, before that step
// flips or waits. It also raises the event timeout from 3 to 30 seconds.
#define STEP_DUMMY_LOAD 0x002
// Doubles the framebuffer width and moves the scanout origin to the right as the event count
// grows.
#define STEP_PAN 0x004
// Sets the mode at the start of each step and disables the CRTC at its end, so every step after
// the first begins with the CRTC off.
#define STEP_MODESET 0x008
// Makes dropped frames a failure at the end of the run. Jitter and skipped sequence numbers
// between two events are only printed. Analog TV connectors are exempt from both.
#define STEP_CHECK_TIMING 0x010
// A second flip issued while the first is still queued must return -16.
#define STEP_EXPECT_EBUSY 0x020
// Requests made while the output is off must be refused: vblank waits with -22, flips with the
// code run_test_step picks for the way the output was turned off.
#define STEP_EXPECT_REJECT 0x040
#define STEP_FLIP 0x080
#define STEP_VBLANK 0x100
// The wait returns the vblank in its reply instead of sending an event, so no pending bit is set
// for it.
#define STEP_VBLANK_BLOCKING 0x200
// The target is a counter value rather than a distance from the current vblank, and successive
// targets lie 5 apart instead of 1.
#define STEP_VBLANK_ABSOLUTE 0x400
// Waits for the sequence of the last completed flip, which has already passed, and expects the
// call to return at once.
#define STEP_EXPIRED_SEQ 0x800

/* Requests whose completion event has not arrived yet. */
#define PENDING_FLIP 0x1
#define PENDING_VBLANK 0x2

// Filled by __wait_for_vblank only when the call succeeds. run_test_step reads it only for
// blocking waits; otherwise the vblank handler supplies the values.
struct vblank_reply {
    unsigned int sequence;
    struct timeval ts;
};

// History of one kind of event. event_handler writes the current_ fields, check_state compares
// them with the last_ fields, and update_state then copies them over. Checking has to come before
// updating, or an event would be compared with itself.
struct event_state {
    const char *name;
    // Time of the vblank as the kernel stamped it; the received times below are read from the
    // clock when the event is handled.
    struct timeval last_ts;
    struct timeval last_received_ts;
    unsigned int last_seq;
    struct timeval current_ts;
    struct timeval current_received_ts;
    unsigned int current_seq;
    // Events that went through update_state. The warm-up flip and events flushed after the loop
    // are not counted, and 0 means there is no predecessor to compare with.
    int count;
    // Frames expected between two events: 1, or 5 for absolute vblank waits.
    int seq_step;
};

// Everything known about the connector and CRTC pair under test. Its address travels through the
// kernel as the event's user data, so it must stay valid until the last requested event has been
// read.
struct test_output {
    const char *test_name;
    uint32_t id;
    // Stays 0 when the pair cannot be used, which makes run_test_on_crtc return without counting
    // it.
    int mode_valid;
    drmModeModeInfo mode;
    // Owned by this record together with the connector once a pair is accepted; release_pair frees
    // both.
    drmModeEncoder *encoder;
    drmModeConnector *connector;
    // KMS object ID, used for flips and mode sets. The pipe below is a small index, used for
    // vblank waits; the two are not interchangeable.
    int crtc;
    int pipe;
    int flags;
    // Index (0 or 1) into fb_ids and fb_info, not a framebuffer ID.
    unsigned int current_fb_id;
    // Twice the mode's width when the subtest pans, otherwise equal to it.
    unsigned int fb_width;
    unsigned int fb_height;
    unsigned int fb_ids[2];
    struct kmstest_fb fb_info[2];
    struct event_state flip_state;
    struct event_state vblank_state;
    // PENDING_ bits, set after a request succeeds and cleared by the event handlers.
    unsigned int pending_events;
};

static int drm_fd = -1;
// Valid only while run_test walks the connectors; connector_find_preferred_mode reads the CRTC
// list from it.
static drmModeResPtr resources;
static drm_zelto_bufmgr *bufmgr;
static struct zelto_batchbuffer *batch;
static uint32_t devid;
// Tells event_handler which clock to read, so that receipt times and kernel timestamps can be
// subtracted from each other.
static bool monotonic_timestamp;
/* One record serves every pair; it outlives a failed pair's subtest. */
static struct test_output output;
/* Pairs run to their end in the running subtest. */
static int pairs_run;

/* The event waits watch standard input only where a key can be pressed. */
static bool watch_stdin;

// Used for durations and deadlines only. It reads the monotonic clock even when events carry
// wall-clock stamps, so its values must not be compared with event timestamps.
static unsigned long gettime_us(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);

    return ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

/*
 * Microseconds per frame. A mode without a refresh rate has one in its
 * clock and totals; a mode with neither has none (0).
 */
static double frame_time(struct test_output *o)
{
    // At 60 Hz this gives 16666.7 us. From the pixel clock in kHz, 2200 x 1125 pixels at 148500
    // give 1000 * 2475000 / 148500, also 16666.7 us.
    if (o->mode.vrefresh)
        return 1000000.0 / o->mode.vrefresh;
    if (o->mode.clock && o->mode.htotal && o->mode.vtotal)
        return 1000.0 * o->mode.htotal * o->mode.vtotal / o->mode.clock;
    return 0;
}

// Timing rules are not applied to these connectors: check_state stops before its interval test and
// check_final_state does not count frames.
static bool analog_tv_connector(struct test_output *o)
{
    uint32_t connector_type = o->connector->connector_type;

    return connector_type == DRM_MODE_CONNECTOR_Composite ||
           connector_type == DRM_MODE_CONNECTOR_SVIDEO ||
           connector_type == DRM_MODE_CONNECTOR_9PinDIN || connector_type == DRM_MODE_CONNECTOR_TV;
}

static void set_flag(unsigned int *v, unsigned int flag)
{
    // One request of each kind may be outstanding. A second one accepted before the first
    // completed would set the bit twice and trips here.
    vrk_assert(!(*v & flag));
    *v |= flag;
}

static void clear_flag(unsigned int *v, unsigned int flag)
{
    // An event nobody asked for, or one delivered twice, trips here.
    vrk_assert(*v & flag);
    *v &= ~flag;
}

/* a - b, with 0 <= microseconds < 1000000. */
static void timersub_norm(const struct timeval *a, const struct timeval *b, struct timeval *d)
{
    d->tv_sec = a->tv_sec - b->tv_sec;
    d->tv_usec = a->tv_usec - b->tv_usec;
    // Borrow one second. 5.000100 - 4.999900 starts as 1 s, -999800 us and becomes 0 s, 200 us.
    // The reverse gives -1 s, 999800 us, so a negative difference shows in tv_sec alone.
    if (d->tv_usec < 0) {
        d->tv_sec--;
        d->tv_usec += 1000000;
    }
}

// Issues one vblank wait and returns 0 or a negative errno. It leaves pending_events alone, which
// lets the expired-sequence check call it directly; do_wait_for_vblank adds that bookkeeping.
static int __wait_for_vblank(unsigned int flags, int crtc_idx, int target_seq,
                             unsigned long ret_data, struct vblank_reply *reply)
{
    drmVBlank wait_vbl;
    int ret;
    unsigned crtc_idx_mask;
    bool event = !(flags & STEP_VBLANK_BLOCKING);

    memset(&wait_vbl, 0, sizeof(wait_vbl));

    // The CRTC index shares the request type word with the flag bits. The assertion catches an
    // index too large for its field, which would otherwise spill into those flags.
    crtc_idx_mask = crtc_idx << DRM_VBLANK_HIGH_CRTC_SHIFT;
    vrk_assert(!(crtc_idx_mask & ~DRM_VBLANK_HIGH_CRTC_MASK));

    wait_vbl.request.type = (drmVBlankSeqType)crtc_idx_mask;
    if (flags & STEP_VBLANK_ABSOLUTE)
        wait_vbl.request.type = (drmVBlankSeqType)(wait_vbl.request.type | DRM_VBLANK_ABSOLUTE);
    else
        wait_vbl.request.type = (drmVBlankSeqType)(wait_vbl.request.type | DRM_VBLANK_RELATIVE);
    if (event) {
        wait_vbl.request.type = (drmVBlankSeqType)(wait_vbl.request.type | DRM_VBLANK_EVENT);
        // Comes back as the data argument of vblank_handler, which casts it to the test_output
        // pointer.
        wait_vbl.request.signal = ret_data;
    }
    wait_vbl.request.sequence = target_seq;

    ret = drmWaitVBlank(drm_fd, &wait_vbl);

    if (ret == 0) {
        reply->ts.tv_sec = wait_vbl.reply.tval_sec;
        reply->ts.tv_usec = wait_vbl.reply.tval_usec;
        reply->sequence = wait_vbl.reply.sequence;
    } else {
        // The caller compares results with values such as -22, so the plain -1 from libdrm is
        // replaced by the errno it left.
        ret = -errno;
    }

    return ret;
}

// Marks the vblank as pending only when an event was really queued. A refused request or a
// blocking wait will send none, and waiting for it would run into the timeout.
static int do_wait_for_vblank(struct test_output *o, int pipe_id, int target_seq,
                              struct vblank_reply *reply)
{
    int ret;
    unsigned flags = o->flags;

    ret = __wait_for_vblank(flags, pipe_id, target_seq, (unsigned long)o, reply);
    if (ret == 0 && !(flags & STEP_VBLANK_BLOCKING))
        set_flag(&o->pending_events, PENDING_VBLANK);

    return ret;
}

// The flip event carries the record pointer for page_flip_handler. On failure the pending bits
// stay untouched, so the deliberate -16 and -22 attempts do not disturb a flip already under way.
static int do_page_flip(struct test_output *o, int fb_id)
{
    int ret;

    ret = drmModePageFlip(drm_fd, o->crtc, fb_id, DRM_MODE_PAGE_FLIP_EVENT, o);
    if (ret == 0)
        set_flag(&o->pending_events, PENDING_FLIP);

    return ret;
}

// Records an event without judging it. The receipt time is taken first, close to delivery, because
// check_state limits its distance from the kernel's stamp. Blocking waits call this directly with
// their reply.
static void event_handler(struct event_state *es, unsigned int frame, unsigned int sec,
                          unsigned int usec)
{
    struct timeval now;

    if (monotonic_timestamp) {
        struct timespec ts;

        clock_gettime(CLOCK_MONOTONIC, &ts);
        now.tv_sec = ts.tv_sec;
        now.tv_usec = ts.tv_nsec / 1000;
    } else {
        gettimeofday(&now, NULL);
    }
    es->current_received_ts = now;

    es->current_ts.tv_sec = sec;
    es->current_ts.tv_usec = usec;
    es->current_seq = frame;
}

static void page_flip_handler(int, unsigned int frame, unsigned int sec, unsigned int usec,
                              void *data)
{
    struct test_output *o = (struct test_output *)data;

    clear_flag(&o->pending_events, PENDING_FLIP);
    event_handler(&o->flip_state, frame, sec, usec);
}

/*
 * A vblank event completed while the CRTC was off carries no timestamp;
 * it is taken as received just after its vblank.
 */
static void fixup_premature_vblank_ts(struct test_output *o, struct event_state *es)
{
    // Only these subtests turn the CRTC off. In the others a zero timestamp is left as it is and
    // goes on to the checks.
    if (!(o->flags & (STEP_DPMS | STEP_MODESET)))
        return;

    // Left at zero, the stamp would lie before the previous receipt and check_state would end the
    // test with code 6.
    if (es->current_ts.tv_sec == 0 && es->current_ts.tv_usec == 0) {
        struct timeval tv;

        tv.tv_sec = 0;
        tv.tv_usec = 1;
        timersub(&es->current_received_ts, &tv, &es->current_ts);
    }
}

static void vblank_handler(int, unsigned int frame, unsigned int sec, unsigned int usec,
                           void *data)
{
    struct test_output *o = (struct test_output *)data;

    clear_flag(&o->pending_events, PENDING_VBLANK);
    // The state must be filled before the fixup, which derives the missing stamp from the receipt
    // time just stored.
    event_handler(&o->vblank_state, frame, sec, usec);
    fixup_premature_vblank_ts(o, &o->vblank_state);
}

static bool timeval_after(const struct timeval *a, const struct timeval *b)
{
    return a->tv_sec > b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_usec > b->tv_usec);
}

// Also right for negative differences in normalized form: -1 s, 999800 us gives -200.
static double timeval_us(const struct timeval *tv)
{
    return tv->tv_sec * 1000000.0 + tv->tv_usec;
}

// Applies the rules for one kind of event, from absolute to relative: stamp against receipt, stamp
// against the previous receipt, sequence against the previous sequence, then the interval. Only
// the first applies to the first counted event.
static void check_state(struct test_output *o, struct event_state *es)
{
    struct timeval diff;
    double usec_interflip;

    // Stamp minus receipt. A stamp 200 us before its receipt gives -1 s, 999800 us and passes on
    // the negative seconds; one 3000 us after it gives 0 s, 3000 us and fails.
    timersub_norm(&es->current_ts, &es->current_received_ts, &diff);
    if (diff.tv_sec > 0 || (diff.tv_sec == 0 && diff.tv_usec > 2000)) {
        fprintf(stderr, "%s ts delayed for too long: %is, %iusec\n", es->name,
                (int)diff.tv_sec, (int)diff.tv_usec);
        vrk_fail(5);
    }

    if (es->count == 0)
        return;

    // The request behind this event was issued after the previous event had been received, so its
    // vblank has to be later than that receipt.
    if (!timeval_after(&es->current_ts, &es->last_received_ts)) {
        fprintf(stderr, "%s ts before the %s was issued!\n", es->name, es->name);

        timersub_norm(&es->current_ts, &es->last_received_ts, &diff);
        fprintf(stderr, "timerdiff %is, %ius\n", (int)diff.tv_sec, (int)diff.tv_usec);
        vrk_fail(6);
    }

    /* The counter may wrap: only a step back or a jump past 2^23 fails. */
    if (es->current_seq - (es->last_seq + es->seq_step) > 1U << 23) {
        fprintf(stderr, "unexpected %s seq %u, should be >= %u\n", es->name, es->current_seq,
                es->last_seq + es->seq_step);
        vrk_fail(10);
    }

    if ((o->flags & STEP_CHECK_TIMING) == 0 || analog_tv_connector(o))
        return;

    timersub_norm(&es->current_ts, &es->last_ts, &diff);
    usec_interflip = (double)es->seq_step * frame_time(o);
    // Half a percent of the expected interval: about 83 us for one frame at 60 Hz, about 417 us
    // for the 5 frames between absolute waits.
    if (fabs((timeval_us(&diff) - usec_interflip) / usec_interflip) > 0.005) {
        fprintf(stderr, "inter-%s ts jitter: %is, %ius\n", es->name, (int)diff.tv_sec,
                (int)diff.tv_usec);
    }

    if (es->current_seq != es->last_seq + es->seq_step)
        fprintf(stderr, "unexpected %s seq %u, expected %u\n", es->name, es->current_seq,
                es->last_seq + es->seq_step);
}

// Projects both events onto the same frame. If the vblank is one sequence after the flip and 16667
// us later at 60 Hz, subtracting one frame time leaves about 0; more than half a percent of a
// frame left over fails.
static void check_state_correlation(struct test_output *o, struct event_state *es1,
                                    struct event_state *es2)
{
    struct timeval tv_diff;
    double usec_diff;
    int seq_diff;
    double ftime = frame_time(o);

    timersub_norm(&es2->current_ts, &es1->current_ts, &tv_diff);
    usec_diff = timeval_us(&tv_diff);

    // The unsigned subtraction is read as signed, so either event may be the earlier one and a
    // counter wrap between them does no harm.
    seq_diff = (int)(es2->current_seq - es1->current_seq);
    usec_diff -= seq_diff * ftime;

    if (fabs(usec_diff) / ftime > 0.005) {
        fprintf(stderr, "timestamp mismatch between %s and %s (diff %.4f sec)\n", es1->name,
                es2->name, usec_diff / 1000 / 1000);
        vrk_fail(14);
    }
}

static void check_all_state(struct test_output *o, unsigned completed_events)
{
    bool flip, vblank;

    flip = completed_events & PENDING_FLIP;
    vblank = completed_events & PENDING_VBLANK;

    if (flip)
        check_state(o, &o->flip_state);
    if (vblank)
        check_state(o, &o->vblank_state);

    // Stamps are compared only when both kinds completed in the same step, and each needs an
    // earlier counted event. The counts are read before update_all_state raises them.
    if (flip && vblank && o->flip_state.count > 0 && o->vblank_state.count > 0)
        check_state_correlation(o, &o->flip_state, &o->vblank_state);
}

static void update_state(struct event_state *es)
{
    es->last_received_ts = es->current_received_ts;
    es->last_ts = es->current_ts;
    es->last_seq = es->current_seq;
    es->count++;
}

static void update_all_state(struct test_output *o, unsigned completed_events)
{
    if (completed_events & PENDING_FLIP)
        update_state(&o->flip_state);

    if (completed_events & PENDING_VBLANK)
        update_state(&o->vblank_state);
}

static void check_final_state(struct test_output *o, struct event_state *es,
                              unsigned int ellapsed)
{
    // Catches a subtest whose requested events never reached update_state, before the count is
    // used for the frame rate.
    if (es->count == 0) {
        fprintf(stderr, "no %s event received\n", es->name);
        vrk_fail(12);
    }

    /* Verify we drop no frames, but only if it's not a TV encoder. */
    if (o->flags & STEP_CHECK_TIMING && !analog_tv_connector(o)) {
        int64_t expected;
        // Each event stands for seq_step frames: 180 absolute waits with a step of 5 cover 900
        // frames.
        int64_t count = (int64_t)es->count * es->seq_step;

        /* 64 bits: a fast mode over a long run overflows 32. */
        if (o->mode.vrefresh)
            expected = (int64_t)o->mode.vrefresh * ellapsed / 1000000;
        else
            expected = (int64_t)(ellapsed / frame_time(o));
        // One percent may be missing. At 60 Hz over 15 s, 900 frames are expected and 891 are
        // enough.
        if (count < expected * 99 / 100) {
            fprintf(stderr, "dropped frames, expected %d, counted %d, encoder type %d\n",
                    (int)expected, (int)count, o->encoder->encoder_type);
            vrk_fail(3);
        }
    }
}

// Blocks until the DRM descriptor is readable, dispatches what is there and returns the PENDING_
// bits that completed. With two requests outstanding it may return after only one, leaving the
// other bit set for a later step.
static unsigned int wait_for_events(struct test_output *o)
{
    drmEventContext evctx;
    struct timeval timeout;
    fd_set fds;
    unsigned int event_mask;
    int ret;

    event_mask = o->pending_events;
    vrk_assert(event_mask);

    memset(&evctx, 0, sizeof evctx);
    // libdrm calls page_flip_handler only for context version 2 or later.
    evctx.version = 2;
    evctx.vblank_handler = vblank_handler;
    evctx.page_flip_handler = page_flip_handler;

    /* The load may take a while to retire before the event comes. */
    if (o->flags & STEP_DUMMY_LOAD)
        timeout.tv_sec = 30;
    else
        timeout.tv_sec = 3;
    timeout.tv_usec = 0;

    FD_ZERO(&fds);
    if (watch_stdin)
        FD_SET(0, &fds);
    FD_SET(drm_fd, &fds);
    // Descriptor 0 needs no separate maximum, since drm_fd + 1 covers it.
    ret = select(drm_fd + 1, &fds, NULL, NULL, &timeout);

    if (ret <= 0) {
        fprintf(stderr, "select timed out or error (ret %d)\n", ret);
        vrk_fail(1);
    } else if (watch_stdin && FD_ISSET(0, &fds)) {
        fprintf(stderr, "no fds active, breaking\n");
        vrk_fail(2);
    }

    do_or_die(drmHandleEvent(drm_fd, &evctx));

    // The handlers cleared the bits of completed events, so XOR leaves exactly those: 0x3 before
    // and 0x2 after give 0x1, the flip. A result of 0 means the descriptor was readable but
    // nothing requested had completed.
    event_mask ^= o->pending_events;
    vrk_assert(event_mask);

    return event_mask;
}

/*
 * What a failed pair left behind: events still on their way and the
 * framebuffers and records it held. They go before the next pair starts,
 * so that one fault is reported once and not again by the pairs after it.
 */
static void drain_flip(int, unsigned int, unsigned int, unsigned int, void *data)
{
    ((struct test_output *)data)->pending_events &= ~PENDING_FLIP;
}

// Unlike vblank_handler it neither asserts that the bit is set nor records the event, because a
// late event of a failed pair is no fault of its own.
static void drain_vblank(int, unsigned int, unsigned int, unsigned int, void *data)
{
    ((struct test_output *)data)->pending_events &= ~PENDING_VBLANK;
}

// Works on a zeroed record and may run twice for one pair: IDs and pointers are cleared once
// released. Events are drained first because they point at the record that run_test is about to
// wipe.
static void release_pair(struct test_output *o)
{
    /* A flip or an event wait completes within a few frames: 1 s bounds it. */
    unsigned long deadline = gettime_us() + 1000000;

    while (o->pending_events && gettime_us() < deadline) {
        drmEventContext evctx;
        struct timeval timeout = {0, 100000};
        fd_set fds;

        FD_ZERO(&fds);
        FD_SET(drm_fd, &fds);
        // Waits in slices of 100 ms. A timeout or an error just goes round again until the
        // deadline ends the loop.
        if (select(drm_fd + 1, &fds, NULL, NULL, &timeout) <= 0)
            continue;
        memset(&evctx, 0, sizeof evctx);
        evctx.version = 2;
        evctx.vblank_handler = drain_vblank;
        evctx.page_flip_handler = drain_flip;
        drmHandleEvent(drm_fd, &evctx);
    }
    /* What did not come in time is not waited for again. */
    o->pending_events = 0;

    for (int i = 1; i >= 0; i--) {
        if (o->fb_ids[i])
            kmstest_remove_fb(drm_fd, &o->fb_info[i]);
        o->fb_ids[i] = 0;
    }
    if (o->encoder)
        drmModeFreeEncoder(o->encoder);
    if (o->connector)
        drmModeFreeConnector(o->connector);
    o->encoder = NULL;
    o->connector = NULL;
}

// Translates a CRTC object ID into the driver's pipe number, which the vblank calls take as their
// CRTC index.
static int get_pipe_from_crtc_id(int crtc_id)
{
    struct drm_zq70_get_pipe_from_crtc_id pfci;
    int ret;

    memset(&pfci, 0, sizeof(pfci));
    pfci.crtc_id = crtc_id;
    ret = drmIoctl(drm_fd, DRM_IOCTL_ZQ70_GET_PIPE_FROM_CRTC_ID, &pfci);
    vrk_assert(ret == 0);

    return pfci.pipe;
}

// Fills in mode, encoder, connector and CRTC, or leaves mode_valid at 0 when the pair cannot be
// used. Each early return frees what it fetched; only the last two assignments hand ownership to
// the record, so release_pair never sees half a result.
static void connector_find_preferred_mode(struct test_output *o, int crtc_id)
{
    drmModeConnector *connector;
    drmModeEncoder *encoder = NULL;
    int i, j;

    o->mode_valid = 0;
    o->crtc = 0;
    connector = drmModeGetConnector(drm_fd, o->id);
    vrk_assert(connector);

    if (connector->connection != DRM_MODE_CONNECTED) {
        drmModeFreeConnector(connector);
        return;
    }

    if (!connector->count_modes) {
        fprintf(stderr, "connector %d has no modes\n", o->id);
        drmModeFreeConnector(connector);
        return;
    }

    if (connector->connector_id != o->id) {
        fprintf(stderr, "connector id doesn't match (%d != %d)\n", connector->connector_id, o->id);
        drmModeFreeConnector(connector);
        return;
    }

    for (j = 0; j < connector->count_modes; j++) {
        if (connector->modes[j].type & DRM_MODE_TYPE_PREFERRED) {
            o->mode = connector->modes[j];
            break;
        }
    }
    // No mode is marked preferred: take the first. The list is known not to be empty here.
    if (j == connector->count_modes)
        o->mode = connector->modes[0];
    o->mode_valid = 1;

    // Stops at the first encoder that can be read; the CRTC test below looks at that one alone.
    for (j = 0; j < connector->count_encoders; j++) {
        encoder = drmModeGetEncoder(drm_fd, connector->encoders[j]);
        if (encoder)
            break;
        fprintf(stderr, "could not get encoder %i: %s\n", connector->encoders[j],
                strerror(errno));
    }
    if (!encoder) {
        fprintf(stderr, "failed to find encoder\n");
        o->mode_valid = 0;
        drmModeFreeConnector(connector);
        return;
    }

    /* Find first CRTC not in use */
    for (i = 0; i < resources->count_crtcs; i++) {
        if (resources->crtcs[i] != (uint32_t)crtc_id || !crtc_id)
            continue;
        // possible_crtcs is a mask over positions in the resource list, not over IDs. With CRTCs
        // 21 and 26, ID 26 sits at position 1 and needs bit 0x2.
        if (encoder->possible_crtcs & (1 << i)) {
            o->crtc = crtc_id;
            break;
        }
    }
    if (!o->crtc) {
        fprintf(stderr, "could not find requested crtc %d\n", crtc_id);
        o->mode_valid = 0;
        drmModeFreeEncoder(encoder);
        drmModeFreeConnector(connector);
        return;
    }

    o->encoder = encoder;
    o->connector = connector;
}

static void paint_flip_mode(cairo_t *cr, int width, int height, void *priv)
{
    double x, y, w, h;

    // The two framebuffers get boxes side by side, so flips are visible. At a width of 1920 a null
    // priv puts the box at x = 960 and any other at 480, each 480 wide.
    x = priv ? width / 4 : width / 2;
    y = height / 2;
    w = width / 4;
    h = height / 8;

    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

// Returns the framebuffer ID, or 0 if creation failed, in which case nothing is drawn. The fb
// record is filled for later use by the dummy load and release_pair.
static unsigned int create_painted_fb(struct test_output *o, struct kmstest_fb *fb, void *priv)
{
    unsigned int id = kmstest_create_fb(drm_fd, o->fb_width, o->fb_height, 32, 24, false, fb);
    cairo_t *cr;

    if (!id)
        return 0;
    cr = kmstest_get_cairo_ctx(drm_fd, fb);
    kmstest_paint_test_pattern(cr, o->fb_width, o->fb_height);
    paint_flip_mode(cr, o->fb_width, o->fb_height, priv);
    cairo_destroy(cr);

    return id;
}

// Asks the kernel what the CRTC scans out instead of relying on the success of the mode set. A
// failed query counts as not bound.
static int fb_is_bound(struct test_output *o, int fb)
{
    struct drm_mode_crtc mode;
    int ret;

    memset(&mode, 0, sizeof(mode));
    mode.crtc_id = o->crtc;
    ret = drmIoctl(drm_fd, DRM_IOCTL_MODE_GETCRTC, &mode);
    if (ret)
        return false;

    return mode.mode_valid && mode.fb_id == (uint32_t)fb;
}

/*
 * The connector a DPMS step switched off, with its DPMS property: a failure
 * or a signal between the off and on steps would leave the output dark, so
 * the exit handler switches it on again.
 */
static volatile sig_atomic_t dpms_off_connector;
static volatile sig_atomic_t dpms_off_prop;

static void restore_dpms(int sig)
{
    (void)sig;
    if (!dpms_off_connector)
        return;
    drmModeConnectorSetProperty(drm_fd, dpms_off_connector, dpms_off_prop, DRM_MODE_DPMS_ON);
    dpms_off_connector = 0;
}

static int set_dpms(struct test_output *o, int mode)
{
    int i, dpms = 0;

    for (i = 0; i < o->connector->count_props; i++) {
        struct drm_mode_get_property prop;

        memset(&prop, 0, sizeof(prop));
        prop.prop_id = o->connector->props[i];
        if (drmIoctl(drm_fd, DRM_IOCTL_MODE_GETPROPERTY, &prop))
            continue;

        if (strcmp(prop.name, "DPMS"))
            continue;

        dpms = prop.prop_id;
        break;
    }
    if (!dpms) {
        fprintf(stderr, "DPMS property not found on %d\n", o->id);
        errno = ENOENT;
        return -1;
    }

    if (mode != DRM_MODE_DPMS_ON) {
        vrk_install_exit_handler(restore_dpms);
        dpms_off_prop = dpms;
        dpms_off_connector = o->id;
        return drmModeConnectorSetProperty(drm_fd, o->id, dpms, mode);
    }
    int ret = drmModeConnectorSetProperty(drm_fd, o->id, dpms, mode);
    if (ret == 0 && dpms_off_connector == (sig_atomic_t)o->id)
        dpms_off_connector = 0;
    return ret;
}

/*
 * The blitter's pitch is a signed 16-bit field: a framebuffer wider than
 * that (a double-width one on a wide mode) cannot be copied by it.
 */
#define BLT_PITCH_MAX 32767

// Keeps the blitter busy with a long chain of copies between a scratch buffer and the current
// framebuffer. Source and destination swap after each copy, so each one reads what the one before
// it wrote.
static void emit_dummy_load(struct test_output *o)
{
    int i, limit;
    drm_zelto_bo *dummy_bo, *target_bo, *tmp_bo;
    struct kmstest_fb *fb_info = &o->fb_info[o->current_fb_id];
    unsigned pitch = fb_info->stride;
    int gen = zelto_gen(devid);
    static bool warned;

    // A 4096-pixel mode doubled for panning needs at least 4096 * 2 * 4 = 32768 bytes per row, one
    // too many. The subtest then goes on without load, and the warning is printed only once.
    if (pitch > BLT_PITCH_MAX) {
        if (!warned)
            vrk_warn("stride %u is beyond the blitter's pitch: no load\n", pitch);
        warned = true;
        return;
    }

    // Both limits are even, so the swaps cancel out and the two pointers end where they started.
    limit = gen <= 5 ? 500 : 5000;

    dummy_bo = drm_zelto_bo_alloc(bufmgr, "dummy_bo", fb_info->size, 4096);
    vrk_assert(dummy_bo);
    target_bo = gem_handle_to_libdrm_bo(bufmgr, drm_fd, "imported", fb_info->gem_handle);
    vrk_assert(target_bo);

    for (i = 0; i < limit; i++) {
        /* From generation 8 each address takes two dwords. */
        if (gen >= 8) {
            BEGIN_BATCH(10);
            OUT_BATCH(XY_SRC_COPY_BLT_CMD | XY_SRC_COPY_BLT_WRITE_ALPHA |
                      XY_SRC_COPY_BLT_WRITE_RGB | 8);
        } else {
            BEGIN_BATCH(8);
            OUT_BATCH(XY_SRC_COPY_BLT_CMD | XY_SRC_COPY_BLT_WRITE_ALPHA |
                      XY_SRC_COPY_BLT_WRITE_RGB | 6);
        }
        OUT_BATCH((3 << 24) | /* 32 bits */
                  (0xcc << 16) | /* copy ROP */
                  pitch);
        OUT_BATCH(0 << 16 | 0);
        // Lower right corner of the copied area. It uses the mode's size, so with a double-width
        // framebuffer only the left half is copied.
        OUT_BATCH((o->mode.vdisplay) << 16 | (o->mode.hdisplay));
        OUT_RELOC_FENCED(dummy_bo, ZQ70_GEM_DOMAIN_RENDER, ZQ70_GEM_DOMAIN_RENDER, 0);
        OUT_BATCH(0 << 16 | 0);
        OUT_BATCH(pitch);
        OUT_RELOC_FENCED(target_bo, ZQ70_GEM_DOMAIN_RENDER, 0, 0);
        ADVANCE_BATCH();

        if (gen == 6 || gen == 7) {
            BEGIN_BATCH(3);
            OUT_BATCH(XY_SETUP_CLIP_BLT_CMD);
            OUT_BATCH(0);
            OUT_BATCH(0);
            ADVANCE_BATCH();
        }

        tmp_bo = dummy_bo;
        dummy_bo = target_bo;
        target_bo = tmp_bo;
    }
    zelto_batchbuffer_flush(batch);

    drm_zelto_bo_unreference(dummy_bo);
    drm_zelto_bo_unreference(target_bo);
}

// One round: probe the output as the previous round left it, switch it on, issue the requests,
// switch it off again and collect events. The order matters, since each refusal check relies on
// the output being off at that point. Returns the PENDING_ bits completed in this round, which
// event_loop passes on for checking and bookkeeping.
static unsigned int run_test_step(struct test_output *o)
{
    unsigned int new_fb_id;
    /* for funny reasons page_flip returns -EBUSY on disabled crtcs ... */
    int expected_einval = o->flags & STEP_MODESET ? -16 : -22;
    unsigned int completed_events = 0;
    bool do_flip;
    bool do_vblank;
    struct vblank_reply vbl_reply;
    unsigned int target_seq;

    // A relative wait asks for the next vblank. An absolute one adds the last sequence seen: 1000
    // leads to a target of 1005.
    target_seq = o->vblank_state.seq_step;
    if (o->flags & STEP_VBLANK_ABSOLUTE)
        target_seq += o->vblank_state.last_seq;

    // When both kinds are requested, one may still be outstanding from the previous round. It is
    // not issued again until its event has come.
    do_flip = (o->flags & STEP_FLIP) && !(o->pending_events & PENDING_FLIP);
    do_vblank = (o->flags & STEP_VBLANK) && !(o->pending_events & PENDING_VBLANK);

    if (o->flags & STEP_DUMMY_LOAD)
        emit_dummy_load(o);

    o->current_fb_id = !o->current_fb_id;
    new_fb_id = o->fb_ids[o->current_fb_id];

    if ((o->flags & STEP_EXPIRED_SEQ) && !(o->pending_events & PENDING_VBLANK) &&
        o->flip_state.count > 0) {
        struct vblank_reply reply;
        unsigned int exp_seq;
        unsigned long start;

        // The vblank of the last flip has passed, so the wait must return within 500 us and report
        // that same sequence and timestamp.
        exp_seq = o->flip_state.current_seq;
        start = gettime_us();
        do_or_die(__wait_for_vblank(STEP_VBLANK_BLOCKING | STEP_VBLANK_ABSOLUTE, o->pipe, exp_seq,
                                    0, &reply));
        vrk_assert(gettime_us() - start < 500);
        vrk_assert(reply.sequence == exp_seq);
        vrk_assert(timercmp(&reply.ts, &o->flip_state.last_ts, ==));
    }

    // The round before left the output off. In the first round it is still on from
    // run_test_on_crtc, hence the test for an earlier event.
    if (do_flip && (o->flags & STEP_EXPECT_REJECT) && o->flip_state.count > 0)
        vrk_assert(do_page_flip(o, new_fb_id) == expected_einval);

    if (do_vblank && (o->flags & STEP_EXPECT_REJECT) && o->vblank_state.count > 0)
        vrk_assert(do_wait_for_vblank(o, o->pipe, target_seq, &vbl_reply) == -22);

    if (o->flags & STEP_MODESET) {
        if (drmModeSetCrtc(drm_fd, o->crtc, o->fb_ids[o->current_fb_id], 0, 0, &o->id, 1,
                           &o->mode)) {
            fprintf(stderr, "failed to restore output mode: %s\n", strerror(errno));
            vrk_fail(7);
        }
    }

    // Has to come before the flip and the vblank wait, which are refused while the output is off.
    if (o->flags & STEP_DPMS)
        do_or_die(set_dpms(o, DRM_MODE_DPMS_ON));

    printf(".");
    fflush(stdout);

    if (do_flip)
        do_or_die(do_page_flip(o, new_fb_id));

    if (do_vblank) {
        do_or_die(do_wait_for_vblank(o, o->pipe, target_seq, &vbl_reply));
        // No event will follow a blocking wait, so its reply is recorded here and reported as
        // completed. vblank_handler cannot be used for this, as no pending bit was set for it to
        // clear.
        if (o->flags & STEP_VBLANK_BLOCKING) {
            event_handler(&o->vblank_state, vbl_reply.sequence, vbl_reply.ts.tv_sec,
                          vbl_reply.ts.tv_usec);
            completed_events = PENDING_VBLANK;
        }
    }

    // The flip just queued has not been collected yet, so another one must be turned away as busy.
    if (do_flip && (o->flags & STEP_EXPECT_EBUSY))
        vrk_assert(do_page_flip(o, new_fb_id) == -16);

    if (o->flags & STEP_PAN) {
        int count = do_flip ? o->flip_state.count : o->vblank_state.count;
        // Moves 10 pixels per event and stops at one screen width. At 1920 pixels, event 193 would
        // give 1930 and is held at 1920, where the view ends exactly at the right edge of the
        // double-width framebuffer.
        int x_ofs = count * 10 > o->mode.hdisplay ? o->mode.hdisplay : count * 10;

        if (drmModeSetCrtc(drm_fd, o->crtc, o->fb_ids[o->current_fb_id], x_ofs, 0, &o->id, 1,
                           &o->mode)) {
            fprintf(stderr, "failed to pan (%dx%d@%dHz): %s\n", o->fb_width, o->fb_height,
                    o->mode.vrefresh, strerror(errno));
            vrk_fail(7);
        }
    }

    if (o->flags & STEP_DPMS)
        do_or_die(set_dpms(o, DRM_MODE_DPMS_OFF));

    if (o->flags & STEP_MODESET) {
        if (drmModeSetCrtc(drm_fd, o->crtc, 0, 0, 0, NULL, 0, NULL)) {
            fprintf(stderr, "failed to disable output: %s\n", strerror(errno));
            vrk_fail(7);
        }
    }

    if (do_vblank && (o->flags & STEP_EXPECT_REJECT) && o->vblank_state.count > 0)
        vrk_assert(do_wait_for_vblank(o, o->pipe, target_seq, &vbl_reply) == -22);

    // No count test is needed here: these subtests have just switched the output off in this same
    // round.
    if (do_flip && (o->flags & STEP_EXPECT_REJECT))
        vrk_assert(do_page_flip(o, new_fb_id) == expected_einval);

    // Comes after the output was switched off, so the DPMS and mode-set subtests also require that
    // events already requested still arrive.
    if (o->pending_events)
        completed_events |= wait_for_events(o);

    return completed_events;
}

// Runs at least one round and returns the elapsed microseconds; the longest run in the table, 30
// s, is 30000000. The duration is tested only between rounds, so a slow round can exceed it.
static unsigned event_loop(struct test_output *o, unsigned duration_sec)
{
    unsigned long start, end;

    start = gettime_us();

    while (1) {
        unsigned int completed_events;

        completed_events = run_test_step(o);
        check_all_state(o, completed_events);
        update_all_state(o, completed_events);

        if ((gettime_us() - start) / 1000000 >= duration_sec)
            break;
    }

    // Taken before the flush, so waiting for leftover events, which are not counted, does not
    // lower the measured frame rate.
    end = gettime_us();

    /* Flush any remaining events */
    if (o->pending_events)
        wait_for_events(o);

    return end - start;
}

// Prepares one pair, runs the loop and judges the totals. A pair that cannot be used returns early
// without being counted in pairs_run; a failure leaves its resources in the record for the next
// release_pair call.
static void run_test_on_crtc(struct test_output *o, int crtc, int duration)
{
    unsigned ellapsed;

    o->pipe = get_pipe_from_crtc_id(crtc);

    connector_find_preferred_mode(o, crtc);
    if (!o->mode_valid)
        return;

    /* Without a frame time no timing rule can be judged. */
    vrk_skip_on_f(frame_time(o) == 0, "mode %s has no refresh rate\n", o->mode.name);

    fprintf(stdout, "Beginning %s on crtc %d, connector %d\n", o->test_name, crtc, o->id);

    o->fb_width = o->mode.hdisplay;
    o->fb_height = o->mode.vdisplay;

    // Leaves a second screen width for the scanout origin to move into.
    if (o->flags & STEP_PAN)
        o->fb_width *= 2;

    // The last argument is only a marker that selects the position of the white box; it is never
    // dereferenced.
    o->fb_ids[0] = create_painted_fb(o, &o->fb_info[0], (void *)0);
    o->fb_ids[1] = create_painted_fb(o, &o->fb_info[1], (void *)1);
    if (!o->fb_ids[0] || !o->fb_ids[1]) {
        fprintf(stderr, "failed to create fbs\n");
        vrk_fail(3);
    }

    kmstest_dump_mode(&o->mode);
    if (drmModeSetCrtc(drm_fd, o->crtc, o->fb_ids[0], 0, 0, &o->id, 1, &o->mode)) {
        fprintf(stderr, "failed to set mode (%dx%d@%dHz): %s\n", o->fb_width, o->fb_height,
                o->mode.vrefresh, strerror(errno));
        vrk_fail(3);
    }
    vrk_assert(fb_is_bound(o, o->fb_ids[0]));

    /* quiescent the hw a bit so ensure we don't miss a single frame */
    if (o->flags & STEP_CHECK_TIMING)
        sleep(1);

    if (do_page_flip(o, o->fb_ids[1])) {
        fprintf(stderr, "failed to page flip: %s\n", strerror(errno));
        vrk_fail(4);
    }
    // Completes the first flip outside the loop. Its event fills current_seq but is not counted,
    // so the loop starts with no flip pending and a count of 0.
    wait_for_events(o);

    o->current_fb_id = 1;
    o->flip_state.seq_step = 1;
    if (o->flags & STEP_VBLANK_ABSOLUTE)
        o->vblank_state.seq_step = 5;
    else
        o->vblank_state.seq_step = 1;
    /*
     * Absolute targets count from where the CRTC's counter is now, not
     * from 0: on a machine that has scanned out for long, 5 lies behind.
     */
    o->vblank_state.last_seq = o->flip_state.current_seq;

    ellapsed = event_loop(o, duration);

    if (o->flags & STEP_FLIP)
        check_final_state(o, &o->flip_state, ellapsed);
    if (o->flags & STEP_VBLANK)
        check_final_state(o, &o->vblank_state, ellapsed);

    fprintf(stdout, "\n%s on crtc %d, connector %d: PASSED\n\n", o->test_name, crtc, o->id);
    pairs_run++;

    release_pair(o);
}

static void run_test(int duration, int flags, const char *test_name)
{
    struct test_output *o = &output;
    int i, c;

    /* A failed subtest leaves by a long jump and keeps its resources here:
     * they go when the next subtest starts, or at the closing fixture. */
    drmModeFreeResources(resources);
    resources = drmModeGetResources(drm_fd);
    if (!resources) {
        fprintf(stderr, "drmModeGetResources failed: %s\n", strerror(errno));
        vrk_fail(5);
    }

    pairs_run = 0;
    /* Find any connected displays */
    for (c = 0; c < resources->count_connectors; c++) {
        for (i = 0; i < resources->count_crtcs; i++) {
            release_pair(o);
            memset(o, 0, sizeof(*o));
            o->test_name = test_name;
            o->id = resources->connectors[c];
            o->flags = flags;
            o->flip_state.name = "flip";
            o->vblank_state.name = "vblank";

            run_test_on_crtc(o, resources->crtcs[i], duration);
        }
    }

    drmModeFreeResources(resources);
    resources = NULL;

    vrk_skip_on_f(pairs_run == 0, "no usable connector and CRTC pair\n");
}

static void get_timestamp_format(void)
{
    uint64_t cap_mono;
    int ret;

    ret = drmGetCap(drm_fd, DRM_CAP_TIMESTAMP_MONOTONIC, &cap_mono);
    // EINVAL is accepted as the answer of a kernel that does not know this capability; the wall
    // clock is used then. cap_mono is read only when the query succeeded.
    vrk_assert(ret == 0 || errno == EINVAL);
    monotonic_timestamp = ret == 0 && cap_mono == 1;
    printf("Using %s timestamps\n", monotonic_timestamp ? "monotonic" : "real");
}

// The duration is in seconds and holds for each pair: a 15 s entry with four usable pairs takes
// about a minute. The name serves as subtest name and as label in the output.
static const struct {
    int duration;
    int flags;
    const char *name;
} tests[] = {
    {15, STEP_VBLANK | STEP_CHECK_TIMING, "wf_vblank"},
    {15, STEP_VBLANK | STEP_VBLANK_BLOCKING | STEP_CHECK_TIMING, "blocking-wf_vblank"},
    {5, STEP_VBLANK | STEP_VBLANK_ABSOLUTE, "absolute-wf_vblank"},
    {5, STEP_VBLANK | STEP_VBLANK_BLOCKING | STEP_VBLANK_ABSOLUTE, "blocking-absolute-wf_vblank"},
    {30, STEP_VBLANK | STEP_EXPECT_REJECT | STEP_DPMS, "wf_vblank-vs-dpms"},
    {30, STEP_VBLANK | STEP_DUMMY_LOAD | STEP_DPMS, "delayed-wf_vblank-vs-dpms"},
    {30, STEP_VBLANK | STEP_EXPECT_REJECT | STEP_MODESET, "wf_vblank-vs-modeset"},
    {30, STEP_VBLANK | STEP_DUMMY_LOAD | STEP_MODESET, "delayed-wf_vblank-vs-modeset"},

    {15, STEP_FLIP | STEP_EXPECT_EBUSY | STEP_CHECK_TIMING, "plain-flip"},
    {30, STEP_FLIP | STEP_EXPECT_REJECT | STEP_DPMS, "flip-vs-dpms"},
    {30, STEP_FLIP | STEP_DUMMY_LOAD | STEP_DPMS, "delayed-flip-vs-dpms"},
    {5, STEP_FLIP | STEP_PAN, "flip-vs-panning"},
    {30, STEP_FLIP | STEP_DUMMY_LOAD | STEP_PAN, "delayed-flip-vs-panning"},
    {30, STEP_FLIP | STEP_EXPECT_REJECT | STEP_MODESET, "flip-vs-modeset"},
    {30, STEP_FLIP | STEP_DUMMY_LOAD | STEP_MODESET, "delayed-flip-vs-modeset"},
    {5, STEP_FLIP | STEP_EXPIRED_SEQ, "flip-vs-expired-vblank"},

    {15, STEP_FLIP | STEP_VBLANK | STEP_VBLANK_ABSOLUTE | STEP_CHECK_TIMING,
     "flip-vs-absolute-wf_vblank"},
    {15, STEP_FLIP | STEP_VBLANK | STEP_CHECK_TIMING, "flip-vs-wf_vblank"},
    {15, STEP_FLIP | STEP_VBLANK | STEP_VBLANK_BLOCKING | STEP_CHECK_TIMING,
     "flip-vs-blocking-wf-vblank"},
};

vrk_main
{
    vrk_fixture
    {
        /* A key press stops a run only where there is someone to press one. */
        watch_stdin = isatty(0);
        drm_fd = drm_open_any();

        get_timestamp_format();

        bufmgr = drm_zelto_bufmgr_gem_init(drm_fd, 4096);
        devid = zelto_get_drm_devid(drm_fd);
        batch = zelto_batchbuffer_alloc(bufmgr, devid);
    }

    for (unsigned i = 0; i < sizeof(tests) / sizeof(tests[0]); i++) {
        // Each table row becomes a subtest of its own, so a new combination of steps needs only a
        // new row.
        vrk_subtest(tests[i].name)
        {
            printf("running testcase: %s\n", tests[i].name);
            run_test(tests[i].duration, tests[i].flags, tests[i].name);
        }
    }

    vrk_fixture
    {
        release_pair(&output);
        /* The exit handler comes too late for a failed subtest's output:
         * the descriptor is closed by then. */
        restore_dpms(0);
        drmModeFreeResources(resources);
        resources = NULL;
        close(drm_fd);
    }
}
