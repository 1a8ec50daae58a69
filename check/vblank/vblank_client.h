// A raw-ioctl and libdrm client of the machine's display timing, shared by
// the vblank checks and the delivery benchmark: lighting a CRTC, vblank
// waits, page flips, DPMS, and reading the events a descriptor gets.
#pragma once

#include <stdint.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <string>
#include <vector>

namespace vbl {

// A vblank reply, or the error of the request.
struct Reply {
    int err = 0; // errno, 0 on success
    uint32_t seq = 0;
    int64_t ts_us = 0;
};

// One event record as a read returned it, and the size of that read.
struct Event {
    uint32_t type = 0, length = 0;
    uint64_t user_data = 0;
    int64_t ts_us = 0;
    uint32_t seq = 0, crtc = 0;
    size_t read_size = 0; // bytes of the read() that carried it
};

// A connector driving a CRTC, with two framebuffers of its mode's size.
struct Output {
    int pipe = -1;
    uint32_t crtc = 0, conn = 0, dpms_prop = 0;
    drmModeModeInfo mode{};
    uint32_t fb[2] = {0, 0};
    uint32_t handle[2] = {0, 0};
};

int64_t now_us(int clock);
// Microseconds per frame of the mode.
double frame_us(const drmModeModeInfo &m);

// Opens the machine's primary node.
int open_card();

// The request type bits naming CRTC index pipe in the high-CRTC field.
uint32_t pipe_bits(int pipe);
// WAIT_VBLANK through a raw ioctl (no retry on EINTR).
Reply wait_raw(int fd, uint32_t type, uint32_t seq, unsigned long signal = 0);
// The counter of pipe and its last vblank (a relative wait for 0).
Reply query(int fd, int pipe);
// A blocking relative wait for the next vblank.
Reply next(int fd, int pipe);
// Queues an event for `seq` (absolute or relative).
Reply queue_event(int fd, int pipe, uint32_t seq, bool relative, unsigned long user_data);

// PAGE_FLIP; errno or 0.
int flip(int fd, uint32_t crtc, uint32_t fb, uint32_t flags, uint64_t user_data);

// Lights CRTC index pipe with a connected connector that reaches it, in its
// smallest mode (or its preferred one); false when the machine has none.
bool light(int fd, int pipe, Output &o, bool preferred = false);
// Sets DPMS of the output's connector; errno or 0.
int set_dpms(int fd, const Output &o, uint64_t mode);
// Sets the output's mode again with framebuffer fb (index 0 or 1); errno or 0.
int modeset(int fd, const Output &o, int fb);
// Switches the output's CRTC off; errno or 0.
int disable(int fd, const Output &o);

// Waits up to timeout_ms for the descriptor to be readable and reads what
// came (one read of up to 4096 bytes); empty when nothing came.
std::vector<Event> read_events(int fd, int timeout_ms);
// Reads events until n have come or timeout_ms passed.
std::vector<Event> collect(int fd, size_t n, int timeout_ms);

} // namespace vbl
