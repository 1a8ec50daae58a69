// Pipe CRCs on a running machine, through the debugfs files and libdrm
// alone: the control file's commands and errors, the data file's lines and
// reads, the machines without CRCs, and the CRCs of pictures a program
// shows (equal for equal pictures, different when a pixel, the pan, the
// rotation or the cursor changes), each CRC fault changing what it names.
//
// Run on the machine: zq70-emu run [--machine M] [--fault F] -- crc_files_check
// --gtest_filter=Group.* (EMU_FAULT names the fault for FaultSwitch).
#include <drm_fourcc.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zq70_drm.h"

namespace {

const std::string kDri = "/sys/kernel/debug/dri/0/";
const std::string kCtl = kDri + "zq70_display_crc_ctl";
constexpr size_t kLine = 54;

std::string data_path(char pipe) { return kDri + "zq70_pipe_" + pipe + "_crc"; }

// One command on its own write: 0 or the errno.
int ctl(const std::string &cmd, int flags = O_WRONLY)
{
	int fd = open(kCtl.c_str(), flags);
	if (fd < 0)
		return -errno;
	ssize_t k = write(fd, cmd.data(), cmd.size());
	int e = k < 0 ? errno : (k == static_cast<ssize_t>(cmd.size()) ? 0 : -1);
	close(fd);
	return e;
}

std::string ctl_text()
{
	int fd = open(kCtl.c_str(), O_RDONLY);
	char buf[512];
	ssize_t k = fd < 0 ? -1 : read(fd, buf, sizeof buf);
	if (fd >= 0)
		close(fd);
	return k < 0 ? std::string("error ") + strerror(errno) : std::string(buf, static_cast<size_t>(k));
}

void on_alarm(int) {}

// A read that a timer signal interrupts after ms (no restart): the bytes,
// or -errno.
ssize_t read_within(int fd, char *buf, size_t n, int ms)
{
	struct sigaction sa = {};
	sa.sa_handler = on_alarm;
	sigaction(SIGALRM, &sa, nullptr);
	struct itimerval t = {};
	t.it_value.tv_sec = ms / 1000;
	t.it_value.tv_usec = (ms % 1000) * 1000;
	setitimer(ITIMER_REAL, &t, nullptr);
	ssize_t k = read(fd, buf, n);
	int e = errno;
	struct itimerval off = {};
	setitimer(ITIMER_REAL, &off, nullptr);
	return k < 0 ? -e : k;
}

using Words = std::array<uint32_t, 5>;
struct Line {
	bool parsed = false;
	uint32_t frame = 0;
	Words w{};
	std::string text;
};

Line parse(const char *p)
{
	Line l;
	l.text.assign(p, kLine);
	char buf[kLine + 1];
	memcpy(buf, p, kLine);
	buf[kLine] = 0;
	l.parsed = sscanf(buf, "%8u %8x %8x %8x %8x %8x", &l.frame, &l.w[0], &l.w[1], &l.w[2], &l.w[3], &l.w[4]) == 6;
	return l;
}

// ---- the control file ---------------------------------------------------------

TEST(Ctl, CommandsAndErrors)
{
	ASSERT_EQ(access(kCtl.c_str(), F_OK), 0);
	// One command a line, in the order they run.
	// clang-format off
	struct Case {
		const char *cmd;
		int err;
	} cases[] = {
		{"pipe A none", 0},
		{"pipe A none\n", 0},
		{"pipe D none", 0}, // a pipe the machine lacks: stopping it is harmless
		{"pipe A bogus", EINVAL},
		{"pipe a none", EINVAL},
		{"pipe 1 none", EINVAL},
		{"pipe AB none", EINVAL},
		{"pipe A", EINVAL},
		{"pipe A none extra", EINVAL},
		{"plane A none", EINVAL},
		{"pipe D pf", EINVAL},
		{"pipe A pipe", EINVAL},
		{"pipe A TV", EINVAL},
		{"pipe B DP-B", EINVAL},
		{"pipe B DP-C", EINVAL},
		{"pipe C DP-D", EINVAL},
		{"pipe C plane2", EINVAL}, // pipe C has no sprite
		{"pipe A plane1", 0},
		{"pipe A plane1", EBUSY},
		{"pipe A pf", EBUSY},
		{"pipe A none", 0},
		{"pipe A pf\n", 0},
		{"pipe B plane2", 0},
		{"pipe C auto", 0},
		{"pipe B none", 0},
		{"pipe B plane1", 0},
	};
	// clang-format on
	for (const Case &c : cases)
		EXPECT_EQ(ctl(c.cmd), c.err) << '"' << c.cmd << '"';
	EXPECT_EQ(ctl_text(), "pipe A pf\npipe B plane1\npipe C auto\n");
	for (const char *p : {"pipe A none", "pipe B none", "pipe C none"})
		EXPECT_EQ(ctl(p, O_RDWR), 0) << p;
	EXPECT_EQ(ctl_text(), "pipe A none\npipe B none\npipe C none\n");
}

TEST(Ctl, StdioReadWrite)
{
	// As the library's requirement probe: fopen "r+", fwrite, fflush.
	FILE *f = fopen(kCtl.c_str(), "r+");
	ASSERT_TRUE(f);
	EXPECT_EQ(fwrite("pipe A none", 1, 11, f), 11u);
	EXPECT_EQ(fflush(f), 0);
	fclose(f);
	// A shell's redirection truncates.
	int fd = open(kCtl.c_str(), O_WRONLY | O_TRUNC);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(write(fd, "pipe A plane1\n", 14), 14);
	close(fd);
	EXPECT_EQ(ctl_text().substr(0, 19), "pipe A plane1\npipe ");
	EXPECT_EQ(ctl("pipe A none"), 0);
}

// ---- the data files -------------------------------------------------------------

TEST(Data, ReadsWithoutCaptureOrTooShort)
{
	for (char p : {'A', 'B', 'C'})
		EXPECT_EQ(access(data_path(p).c_str(), R_OK), 0) << p;
	EXPECT_NE(access(data_path('D').c_str(), F_OK), 0);
	int fd = open(data_path('A').c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	char buf[4 * kLine];
	// Capture off: refused at once, for any size.
	EXPECT_EQ(read_within(fd, buf, kLine, 2000), -EINVAL);
	EXPECT_EQ(read_within(fd, buf, 1, 2000), -EINVAL);
	// Capture on, CRTC A off (nothing set): a read waits for a line that
	// never comes, until a signal ends it.
	ASSERT_EQ(ctl("pipe A pf"), 0);
	EXPECT_EQ(read_within(fd, buf, kLine - 1, 2000), -EINVAL);
	EXPECT_EQ(read_within(fd, buf, kLine, 300), -EINTR);
	// A non-blocking read does not wait: EAGAIN, whether the file was
	// opened so or made so later.
	int nb = open(data_path('A').c_str(), O_RDONLY | O_NONBLOCK);
	ASSERT_GE(nb, 0);
	EXPECT_EQ(read_within(nb, buf, kLine, 2000), -EAGAIN);
	close(nb);
	ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
	EXPECT_EQ(read_within(fd, buf, kLine, 2000), -EAGAIN);
	ASSERT_EQ(fcntl(fd, F_SETFL, 0), 0);
	// Stopping ends a read's wait with EINVAL; the file stays usable.
	ASSERT_EQ(ctl("pipe A none"), 0);
	EXPECT_EQ(read_within(fd, buf, kLine, 2000), -EINVAL);
	close(fd);
}

// ---- pictures on a lit CRTC -------------------------------------------------------

// The connected output with the smallest mode, lit on the first CRTC its
// encoder reaches, with the planes of that pipe.
struct Screen {
	int fd = -1;
	uint32_t crtc = 0, conn = 0;
	int pipe = -1;
	drmModeModeInfo mode{};
	uint32_t primary = 0, sprite = 0, rotation = 0; // plane ids, the primary's rotation property
	std::vector<uint32_t> fbs, bos;

	bool open_display()
	{
		fd = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
		if (fd < 0)
			return false;
		drmSetClientCap(fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1);
		drmModeRes *res = drmModeGetResources(fd);
		if (!res)
			return false;
		uint64_t best = UINT64_MAX;
		for (int i = 0; i < res->count_connectors; i++) {
			drmModeConnector *c = drmModeGetConnector(fd, res->connectors[i]);
			if (!c)
				continue;
			drmModeEncoder *e = c->count_encoders ? drmModeGetEncoder(fd, c->encoders[0]) : nullptr;
			for (int k = 0; e && c->connection == DRM_MODE_CONNECTED && k < c->count_modes; k++) {
				uint64_t area = static_cast<uint64_t>(c->modes[k].hdisplay) * c->modes[k].vdisplay;
				if (area >= best || (c->modes[k].flags & DRM_MODE_FLAG_INTERLACE))
					continue;
				for (int p = 0; p < res->count_crtcs; p++)
					if (e->possible_crtcs & (1u << p)) {
						best = area;
						mode = c->modes[k];
						conn = c->connector_id;
						pipe = p;
						crtc = res->crtcs[p];
						break;
					}
			}
			drmModeFreeEncoder(e);
			drmModeFreeConnector(c);
		}
		drmModeFreeResources(res);
		if (pipe < 0)
			return false;
		find_planes();
		return true;
	}

	void find_planes()
	{
		drmModePlaneRes *pr = drmModeGetPlaneResources(fd);
		for (uint32_t i = 0; pr && i < pr->count_planes; i++) {
			drmModePlane *p = drmModeGetPlane(fd, pr->planes[i]);
			if (!p || !(p->possible_crtcs & (1u << pipe))) {
				drmModeFreePlane(p);
				continue;
			}
			drmModeObjectProperties *props =
				drmModeObjectGetProperties(fd, p->plane_id, DRM_MODE_OBJECT_PLANE);
			uint64_t type = 0;
			uint32_t rot = 0;
			for (uint32_t k = 0; props && k < props->count_props; k++) {
				drmModePropertyRes *pp = drmModeGetProperty(fd, props->props[k]);
				if (pp && !strcmp(pp->name, "type"))
					type = props->prop_values[k];
				if (pp && !strcmp(pp->name, "rotation"))
					rot = pp->prop_id;
				drmModeFreeProperty(pp);
			}
			drmModeFreeObjectProperties(props);
			if (type == DRM_PLANE_TYPE_PRIMARY && !primary) {
				primary = p->plane_id;
				rotation = rot;
			}
			if (type == DRM_PLANE_TYPE_OVERLAY && !sprite)
				sprite = p->plane_id;
			drmModeFreePlane(p);
		}
		drmModeFreePlaneResources(pr);
	}

	uint32_t bo(uint64_t size)
	{
		drm_zq70_gem_create c{};
		c.size = size;
		EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CREATE, &c), 0);
		bos.push_back(c.handle);
		return c.handle;
	}

	struct Fb {
		uint32_t bo, pitch, w, h;
	};
	std::map<uint32_t, Fb> fb_info;

	static std::vector<uint32_t> pixels(const Fb &f, const std::function<uint32_t(uint32_t, uint32_t)> &paint)
	{
		std::vector<uint32_t> px(static_cast<size_t>(f.pitch / 4) * f.h);
		for (uint32_t y = 0; y < f.h; y++)
			for (uint32_t x = 0; x < f.w; x++)
				px[y * (f.pitch / 4) + x] = paint(x, y) | 0xff000000u; // X as pixman writes it
		return px;
	}

	// Draws into a linear framebuffer's object with pwrite.
	void repaint(uint32_t fb_id, const std::function<uint32_t(uint32_t, uint32_t)> &paint)
	{
		const Fb &f = fb_info.at(fb_id);
		std::vector<uint32_t> px = pixels(f, paint);
		drm_zq70_gem_pwrite pw{f.bo, 0, 0, px.size() * 4, reinterpret_cast<uintptr_t>(px.data())};
		EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &pw), 0);
	}

	// An XR24 framebuffer of w x h from a function of (x, y), linear and
	// written with pwrite, or X-tiled and drawn through its GTT mapping.
	uint32_t fb(uint32_t w, uint32_t h, const std::function<uint32_t(uint32_t, uint32_t)> &paint,
		    bool tiled = false)
	{
		uint32_t pitch = tiled ? 512 : 64;
		while (pitch < w * 4)
			pitch += tiled ? 512 : 64;
		uint64_t size = (static_cast<uint64_t>(pitch) * ((h + 7) & ~7u) + 4095) & ~4095ull;
		Fb f{bo(size), pitch, w, h};
		if (tiled) {
			drm_zq70_gem_set_tiling st{f.bo, ZQ70_TILING_X, pitch, 0};
			EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_SET_TILING, &st), 0);
			drm_zq70_gem_mmap_gtt mg{f.bo, 0, 0};
			EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MMAP_GTT, &mg), 0);
			void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
				       static_cast<off_t>(mg.offset));
			EXPECT_NE(p, MAP_FAILED);
			drm_zq70_gem_set_domain sd{f.bo, ZQ70_GEM_DOMAIN_CPU, ZQ70_GEM_DOMAIN_CPU};
			EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_SET_DOMAIN, &sd), 0);
			if (p != MAP_FAILED) {
				std::vector<uint32_t> px = pixels(f, paint);
				memcpy(p, px.data(), px.size() * 4);
				munmap(p, size);
			}
		}
		uint32_t handles[4] = {f.bo}, pitches[4] = {pitch}, offsets[4] = {}, id = 0;
		EXPECT_EQ(drmModeAddFB2(fd, w, h, DRM_FORMAT_XRGB8888, handles, pitches, offsets, &id, 0), 0);
		fbs.push_back(id);
		fb_info[id] = f;
		if (!tiled)
			repaint(id, paint);
		return id;
	}

	int show(uint32_t fb_id, uint32_t x = 0, uint32_t y = 0)
	{
		return drmModeSetCrtc(fd, crtc, fb_id, x, y, &conn, 1, &mode);
	}

	// The current vblank sequence of the pipe.
	uint32_t sequence()
	{
		drmVBlank v = {};
		v.request.type = static_cast<drmVBlankSeqType>(
			DRM_VBLANK_RELATIVE | ((pipe << DRM_VBLANK_HIGH_CRTC_SHIFT) & DRM_VBLANK_HIGH_CRTC_MASK));
		EXPECT_EQ(drmWaitVBlank(fd, &v), 0);
		return v.reply.sequence;
	}

	~Screen()
	{
		if (fd < 0)
			return;
		drmModeSetCrtc(fd, crtc, 0, 0, 0, nullptr, 0, nullptr);
		for (uint32_t id : fbs)
			drmModeRmFB(fd, id);
		close(fd);
	}
};

char pipe_letter(const Screen &s) { return static_cast<char>('A' + s.pipe); }

// Lines of a capture of the screen's pipe.
struct Capture {
	const Screen &s;
	int fd;
	explicit Capture(const Screen &scr, const char *source = "pf") : s(scr)
	{
		fd = open(data_path(pipe_letter(s)).c_str(), O_RDONLY);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(ctl(std::string("pipe ") + pipe_letter(s) + " " + source), 0);
	}
	~Capture()
	{
		ctl(std::string("pipe ") + pipe_letter(s) + " none");
		close(fd);
	}
	Line next()
	{
		char buf[kLine];
		ssize_t k = read_within(fd, buf, kLine, 3000);
		EXPECT_EQ(k, static_cast<ssize_t>(kLine));
		return k == static_cast<ssize_t>(kLine) ? parse(buf) : Line{};
	}
};

// What the library's collect does: start, drop one line, read one, stop.
Line collect(const Screen &s, const char *source = "pf")
{
	Capture c(s, source);
	c.next();
	return c.next();
}

uint32_t pattern(uint32_t x, uint32_t y) { return (x * 3 + y) << 16 | (x ^ y) << 8 | ((x + y * 5) & 0xff); }

class Pictures : public ::testing::Test {
      protected:
	Screen s;
	void SetUp() override { ASSERT_TRUE(s.open_display()) << "no connected output"; }
	uint32_t w() const { return s.mode.hdisplay; }
	uint32_t h() const { return s.mode.vdisplay; }
};

TEST_F(Pictures, LinesAndReads)
{
	ASSERT_EQ(s.show(s.fb(w(), h(), pattern)), 0);
	Capture c(s);
	Line first = c.next();
	ASSERT_TRUE(first.parsed) << first.text;
	EXPECT_EQ(first.text[53], '\n');
	for (size_t i : {8u, 17u, 26u, 35u, 44u})
		EXPECT_EQ(first.text[i], ' ') << first.text;
	// Whole lines as many as fit and are there, at least one: wait a few
	// frames and ask for more than the pipe keeps. Lines come a frame
	// apart, a timer running late leaving single frames out.
	usleep(100 * 1000);
	std::vector<char> buf(200 * kLine + 10);
	ssize_t k = read_within(c.fd, buf.data(), buf.size(), 3000);
	ASSERT_GT(k, 0);
	EXPECT_EQ(k % kLine, 0u);
	EXPECT_GE(k / kLine, 3u);
	uint32_t frame = first.frame;
	for (ssize_t i = 0; i < k / static_cast<ssize_t>(kLine); i++) {
		Line l = parse(buf.data() + i * kLine);
		EXPECT_TRUE(l.parsed) << l.text;
		EXPECT_TRUE(l.frame - frame == 1 || l.frame - frame == 2) << l.frame << " after " << frame;
		EXPECT_EQ(l.w, first.w) << "a still picture";
		frame = l.frame;
	}
	// A read of 2.5 lines takes two once they are there; so does a
	// non-blocking one.
	usleep(100 * 1000);
	EXPECT_EQ(read_within(c.fd, buf.data(), 2 * kLine + 27, 3000), static_cast<ssize_t>(2 * kLine));
	usleep(100 * 1000);
	ASSERT_EQ(fcntl(c.fd, F_SETFL, O_NONBLOCK), 0);
	EXPECT_EQ(read_within(c.fd, buf.data(), 2 * kLine, 3000), static_cast<ssize_t>(2 * kLine));
	ASSERT_EQ(fcntl(c.fd, F_SETFL, 0), 0);
	// Stopping drops the lines left: after a restart the first line is of
	// a frame after it.
	usleep(100 * 1000);
	std::string letter(1, pipe_letter(s));
	ASSERT_EQ(ctl("pipe " + letter + " none"), 0);
	uint32_t stopped = s.sequence();
	ASSERT_EQ(ctl("pipe " + letter + " pf"), 0);
	Line l = c.next();
	EXPECT_GT(l.frame, stopped % 100000000u);
}

TEST_F(Pictures, FrameIsTheCounterInEightDigits)
{
	// On a machine whose counter has more digits, the line keeps its
	// length and shows the low 8.
	ASSERT_EQ(s.show(s.fb(w(), h(), pattern)), 0);
	Capture c(s);
	uint32_t before = s.sequence();
	Line l = c.next();
	uint32_t after = s.sequence();
	ASSERT_TRUE(l.parsed) << l.text;
	EXPECT_EQ(l.text[53], '\n') << l.text;
	bool within = false;
	for (uint32_t seq = before; seq != after + 1; seq++)
		within |= l.frame == seq % 100000000u;
	EXPECT_TRUE(within) << l.frame << " not of " << before << ".." << after;
}

TEST_F(Pictures, ChangesShowInTheCrc)
{
	uint32_t a = s.fb(w(), h(), pattern), b = s.fb(w(), h(), pattern);
	uint32_t pixel = s.fb(w(), h(), [&](uint32_t x, uint32_t y) {
		return x == w() / 2 && y == h() / 3 ? pattern(x, y) ^ 1 : pattern(x, y);
	});
	uint32_t tiled = s.fb(w(), h(), pattern, true);
	uint32_t wide = s.fb(w() + 16, h(), [](uint32_t x, uint32_t y) { return pattern(x > 16 ? x - 16 : 0, y); });
	ASSERT_EQ(s.show(a), 0);
	Line la = collect(s);
	ASSERT_TRUE(la.parsed);
	ASSERT_EQ(s.show(b), 0);
	EXPECT_EQ(collect(s).w, la.w) << "equal pictures";
	ASSERT_EQ(s.show(tiled), 0);
	EXPECT_EQ(collect(s).w, la.w) << "the picture in an X-tiled framebuffer";
	ASSERT_EQ(s.show(pixel), 0);
	EXPECT_NE(collect(s).w, la.w) << "one pixel changed";
	ASSERT_EQ(s.show(wide, 16, 0), 0);
	EXPECT_EQ(collect(s).w, la.w) << "the picture at the pan offset";
	ASSERT_EQ(s.show(wide, 15, 0), 0);
	EXPECT_NE(collect(s).w, la.w) << "another pan offset";
}

TEST_F(Pictures, RotationAndCursor)
{
	uint32_t a = s.fb(w(), h(), pattern);
	uint32_t turned = s.fb(w(), h(), [&](uint32_t x, uint32_t y) { return pattern(w() - 1 - x, h() - 1 - y); });
	ASSERT_EQ(s.show(a), 0);
	Line la = collect(s);
	ASSERT_NE(s.rotation, 0u) << "the primary plane rotates";
	ASSERT_EQ(drmModeObjectSetProperty(s.fd, s.primary, DRM_MODE_OBJECT_PLANE, s.rotation, DRM_MODE_ROTATE_180), 0);
	Line rot = collect(s);
	EXPECT_NE(rot.w, la.w) << "rotated";
	ASSERT_EQ(drmModeObjectSetProperty(s.fd, s.primary, DRM_MODE_OBJECT_PLANE, s.rotation, DRM_MODE_ROTATE_0), 0);
	ASSERT_EQ(s.show(turned), 0);
	EXPECT_EQ(collect(s).w, rot.w) << "rotated is the picture turned";
	ASSERT_EQ(s.show(a), 0);
	// An opaque cursor changes the picture, and moving it again; the plane
	// source leaves it out.
	uint32_t cur = s.bo(64 * 64 * 4);
	std::vector<uint32_t> argb(64 * 64, 0xff00ff00u);
	drm_zq70_gem_pwrite pw{cur, 0, 0, argb.size() * 4, reinterpret_cast<uintptr_t>(argb.data())};
	ASSERT_EQ(drmIoctl(s.fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &pw), 0);
	ASSERT_EQ(drmModeSetCursor(s.fd, s.crtc, cur, 64, 64), 0);
	ASSERT_EQ(drmModeMoveCursor(s.fd, s.crtc, 10, 10), 0);
	Line c1 = collect(s);
	EXPECT_NE(c1.w, la.w) << "cursor shown";
	EXPECT_EQ(collect(s, "plane1").w, la.w) << "the primary alone leaves the cursor out";
	ASSERT_EQ(drmModeMoveCursor(s.fd, s.crtc, 11, 10), 0);
	EXPECT_NE(collect(s).w, c1.w) << "cursor moved";
	ASSERT_EQ(drmModeMoveCursor(s.fd, s.crtc, -64, 0), 0);
	EXPECT_EQ(collect(s).w, la.w) << "cursor off the screen";
	ASSERT_EQ(drmModeSetCursor(s.fd, s.crtc, 0, 0, 0), 0);
	EXPECT_EQ(collect(s).w, la.w) << "cursor gone";
	EXPECT_EQ(collect(s, "plane1").w, la.w) << "a lone primary";
}

TEST_F(Pictures, Sprite)
{
	ASSERT_NE(s.sprite, 0u) << "the pipe has a sprite";
	uint32_t black = s.fb(w(), h(), [](uint32_t, uint32_t) { return 0u; });
	uint32_t a = s.fb(w(), h(), pattern);
	auto spr = [](uint32_t x, uint32_t y) { return 0x203040u * (x / 4 + 1) + y; };
	uint32_t small = s.fb(32, 16, spr);
	// The sprite scaled 2x at (8, 6), drawn into the primary instead.
	uint32_t drawn = s.fb(w(), h(), [&](uint32_t x, uint32_t y) {
		return x >= 8 && x < 72 && y >= 6 && y < 38 ? spr((x - 8) / 2, (y - 6) / 2) : pattern(x, y);
	});
	uint32_t alone = s.fb(w(), h(), [&](uint32_t x, uint32_t y) {
		return x >= 8 && x < 72 && y >= 6 && y < 38 ? spr((x - 8) / 2, (y - 6) / 2) : 0u;
	});
	ASSERT_EQ(s.show(drawn), 0);
	Words want = collect(s).w;
	ASSERT_EQ(s.show(alone), 0);
	Words want_alone = collect(s).w;
	ASSERT_EQ(s.show(black), 0);
	Words none = collect(s).w;
	ASSERT_EQ(s.show(a), 0);
	Words primary = collect(s).w;
	ASSERT_EQ(drmModeSetPlane(s.fd, s.sprite, s.crtc, small, 0, 8, 6, 64, 32, 0, 0, 32 << 16, 16 << 16), 0);
	EXPECT_EQ(collect(s).w, want) << "the blended pipe";
	EXPECT_EQ(collect(s, "plane1").w, primary) << "the primary alone";
	EXPECT_EQ(collect(s, "plane2").w, want_alone) << "the sprite alone";
	ASSERT_EQ(drmModeSetPlane(s.fd, s.sprite, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
	EXPECT_EQ(collect(s).w, primary) << "the sprite off";
	EXPECT_EQ(collect(s, "plane2").w, none) << "no sprite: black";
}

// Each fault of the CRCs changes what it names and nothing else: the same
// scenario under every fault, judged by which one is on.
TEST_F(Pictures, FaultSwitch)
{
	const char *env = getenv("EMU_FAULT");
	std::string fault = env ? env : "";
	uint32_t a = s.fb(w(), h(), pattern);
	uint32_t b = s.fb(w(), h(), [](uint32_t x, uint32_t y) { return pattern(x, y) ^ 0x10101; });
	ASSERT_EQ(s.show(a), 0);
	Line la = collect(s);
	ASSERT_EQ(s.show(b), 0);
	Line lb = collect(s);
	ASSERT_EQ(s.show(a), 0);
	Line la2 = collect(s);
	ASSERT_EQ(drmModeObjectSetProperty(s.fd, s.primary, DRM_MODE_OBJECT_PLANE, s.rotation, DRM_MODE_ROTATE_180), 0);
	Line rot = collect(s);
	ASSERT_EQ(drmModeObjectSetProperty(s.fd, s.primary, DRM_MODE_OBJECT_PLANE, s.rotation, DRM_MODE_ROTATE_0), 0);
	// While capturing: the line of the frame a flip completes at shows the
	// new picture (or, if the timer left that frame out, the next line).
	Line before, after;
	{
		Capture c(s);
		before = c.next();
		ASSERT_EQ(drmModePageFlip(s.fd, s.crtc, b, DRM_MODE_PAGE_FLIP_EVENT, nullptr), 0);
		struct pollfd p = {s.fd, POLLIN, 0};
		ASSERT_EQ(poll(&p, 1, 3000), 1);
		drm_event_vblank ev{};
		ASSERT_EQ(read(s.fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
		ASSERT_EQ(ev.base.type, DRM_EVENT_FLIP_COMPLETE);
		do
			after = c.next();
		while (after.parsed && after.frame < ev.sequence);
	}
	const Words ones{~0u, ~0u, ~0u, ~0u, ~0u};
	bool unparsable = fault == "crc-unparsable";
	for (const Line *l : {&la, &lb, &la2, &rot, &before})
		EXPECT_EQ(l->parsed, !unparsable) << l->text;
	if (unparsable)
		return;
	EXPECT_EQ(la.w == ones, fault == "crc-all-ones");
	EXPECT_EQ(la.w == la2.w, true) << "the same picture";
	bool all_same = fault == "crc-constant" || fault == "crc-all-ones";
	EXPECT_EQ(la.w == lb.w, all_same) << "another picture";
	EXPECT_EQ(la.w == rot.w, all_same || fault == "rotation-ignored") << "rotated";
	EXPECT_EQ(after.w == lb.w, fault != "crc-stale") << "the first frame after the change";
	if (fault == "crc-stale") {
		EXPECT_EQ(after.w, la.w);
	}
}

// ---- machines without CRCs ------------------------------------------------------

TEST(NoCrc, EveryWriteIsRefused)
{
	ASSERT_EQ(access(kCtl.c_str(), F_OK), 0);
	for (const char *cmd : {"pipe A none", "pipe A pf", "pipe B plane1", "bogus"})
		EXPECT_EQ(ctl(cmd), ENODEV) << cmd;
	FILE *f = fopen(kCtl.c_str(), "r+");
	ASSERT_TRUE(f);
	fwrite("pipe A none", 1, 11, f);
	EXPECT_NE(fflush(f), 0);
	EXPECT_EQ(errno, ENODEV);
	fclose(f);
}

TEST(NoControl, NoCrcFiles)
{
	errno = 0;
	EXPECT_EQ(access(kCtl.c_str(), F_OK), -1);
	EXPECT_EQ(errno, ENOENT);
	for (char p : {'A', 'B', 'C'})
		EXPECT_NE(access(data_path(p).c_str(), F_OK), 0) << p;
	EXPECT_EQ(access((kDri + "zq70_error_state").c_str(), F_OK), 0);
}

} // namespace
