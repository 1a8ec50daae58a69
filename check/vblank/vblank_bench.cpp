// How late vblank events and blocking replies reach a program against the
// nominal time of their vblank, idle and with busy processes beside it:
//
//     zq70-emu run -- build/check/vblank/vblank_bench [FRAMES] [BUSY]
//
// lights CRTC 0, then for FRAMES vblanks (600) queues an event for the next
// vblank and reads it, then makes FRAMES blocking waits, then FRAMES times
// flips, reads the flip's event and at once makes a blocking absolute wait
// for the event's sequence, which has passed; with BUSY processes (0)
// spinning on the CPUs the whole time. Prints the median, 99th percentile
// and maximum lateness of each, in microseconds: of the events as the
// machine sent them (the socket's stamp of the packet) and as the program
// read them, of the blocking replies as the program got them, of the flip
// events as read; and the round trip of the waits for a passed sequence,
// with how many took 500 us or more and how many saw a later vblank than
// the event's (the program was too slow to ask within the frame).
// Not a test: the figures depend on the machine it runs on.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "vblank_client.h"

namespace {

void report(const char *what, std::vector<int64_t> v)
{
    if (v.empty()) {
        printf("%-16s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
    };
    printf("%-16s %5zu samples  median %6lld us  p99 %6lld us  max %6lld us  min %6lld us\n", what,
           v.size(), static_cast<long long>(at(0.5)), static_cast<long long>(at(0.99)),
           static_cast<long long>(v.back()), static_cast<long long>(v.front()));
}

// Reads one event packet, with the time the machine sent it (real time,
// turned into monotonic); false when none came within a second.
bool read_stamped(int fd, vbl::Event &e, int64_t &sent_us)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0)
        return false;
    drm_event_vblank rec;
    char ctl[CMSG_SPACE(sizeof(struct timespec))];
    struct iovec iov = {&rec, sizeof rec};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    if (recvmsg(fd, &mh, 0) != static_cast<ssize_t>(sizeof rec))
        return false;
    e.ts_us = static_cast<int64_t>(rec.tv_sec) * 1000000 + rec.tv_usec;
    sent_us = 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            struct timespec t;
            memcpy(&t, CMSG_DATA(c), sizeof t);
            int64_t real = static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
            sent_us = real - vbl::now_us(CLOCK_REALTIME) + vbl::now_us(CLOCK_MONOTONIC);
        }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int frames = argc > 1 ? atoi(argv[1]) : 600;
    int busy = argc > 2 ? atoi(argv[2]) : 0;
    int fd = vbl::open_card();
    vbl::Output o;
    if (fd < 0 || !vbl::light(fd, 0, o, true)) {
        fprintf(stderr, "vblank_bench: cannot light CRTC 0\n");
        return 1;
    }
    std::vector<pid_t> spinners;
    for (int i = 0; i < busy; i++) {
        pid_t p = fork();
        if (p == 0) {
            for (volatile unsigned long n = 0;; n++) {
            }
        }
        spinners.push_back(p);
    }
    std::vector<int64_t> sent, events, replies;
    int on = 1;
    bool stamped = setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
    vbl::next(fd, 0);
    for (int i = 0; i < frames; i++) {
        if (vbl::queue_event(fd, 0, 1, true, 0).err)
            break;
        vbl::Event e;
        int64_t at = 0;
        if (!read_stamped(fd, e, at))
            continue;
        int64_t now = vbl::now_us(CLOCK_MONOTONIC);
        events.push_back(now - e.ts_us);
        if (stamped && at)
            sent.push_back(at - e.ts_us);
    }
    for (int i = 0; i < frames; i++) {
        vbl::Reply r = vbl::next(fd, 0);
        int64_t now = vbl::now_us(CLOCK_MONOTONIC);
        if (r.err)
            break;
        replies.push_back(now - r.ts_us);
    }
    // A flip, its event, and the wait for the vblank it completed at: the
    // request a program makes in answer to an event, answered at once.
    std::vector<int64_t> flips, expired;
    int slow = 0, missed = 0;
    for (int i = 0; i < frames; i++) {
        if (vbl::flip(fd, o.crtc, o.fb[(i + 1) % 2], DRM_MODE_PAGE_FLIP_EVENT, 0))
            break;
        std::vector<vbl::Event> ev = vbl::read_events(fd, 1000);
        if (ev.empty())
            continue;
        int64_t read_at = vbl::now_us(CLOCK_MONOTONIC);
        flips.push_back(read_at - ev.back().ts_us);
        int64_t start = vbl::now_us(CLOCK_MONOTONIC);
        vbl::Reply r = vbl::wait_raw(fd, vbl::pipe_bits(o.pipe), ev.back().seq);
        int64_t took = vbl::now_us(CLOCK_MONOTONIC) - start;
        if (r.err)
            break;
        expired.push_back(took);
        slow += took >= 500;
        missed += r.seq != ev.back().seq;
    }
    for (pid_t p : spinners) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    printf("%d busy processes, %ld CPUs\n", busy, sysconf(_SC_NPROCESSORS_ONLN));
    report("event sent", sent);
    report("event read", events);
    report("blocking reply", replies);
    report("flip event read", flips);
    report("passed-seq wait", expired);
    printf("passed-seq waits of 500 us or more: %d, answered with a later vblank: %d\n", slow, missed);
    return 0;
}
