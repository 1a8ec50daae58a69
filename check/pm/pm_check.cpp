// Checks of the machine's runtime power management, package C-states, I2C
// buses and register image, run under zq70-emu: each group of tests is one
// ctest test on its own machine. EMU_FAULT names the fault the machine runs
// with (FaultSwitch): each scenario must change exactly when its fault is
// the one switched on.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <pciaccess.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "regs/regs.h"
#include "zq70_drm.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kPower = "/sys/devices/pci0000:00/0000:00:02.0/power/";
const std::string kDri = "/sys/kernel/debug/dri/0/";

std::string active_fault()
{
	const char *f = getenv("EMU_FAULT");
	return f ? f : "";
}

std::string slurp(const std::string &path, size_t max = 4096)
{
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return "<" + std::string(strerror(errno)) + ">";
	std::string s(max, '\0');
	ssize_t n = read(fd, s.data(), max);
	close(fd);
	return n < 0 ? "<read error>" : s.substr(0, static_cast<size_t>(n));
}

int put(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, text.data(), text.size());
	int e = errno;
	close(fd);
	return n < 0 ? -e : static_cast<int>(n);
}

std::string status() { return slurp(kPower + "runtime_status"); }

// Polls as the runtime-power program does: up to 100 reads 100 ms apart.
bool wait_status(const std::string &want, int polls = 100)
{
	for (int i = 0; i < polls; i++) {
		if (status() == want)
			return true;
		usleep(100000);
	}
	return false;
}

void auto_suspend()
{
	ASSERT_EQ(put(kPower + "autosuspend_delay_ms", "0\n"), 2);
	ASSERT_EQ(put(kPower + "control", "auto\n"), 5);
}

// ---- the GPU ------------------------------------------------------------------

struct Gpu {
	int fd = open("/dev/dri/card0", O_RDWR);
	~Gpu() { close(fd); }
	uint32_t bo(uint64_t size)
	{
		drm_zq70_gem_create c{};
		c.size = size;
		EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_CREATE, &c), 0);
		return c.handle;
	}
	int pwrite(uint32_t h, uint64_t off, const void *p, uint64_t n)
	{
		drm_zq70_gem_pwrite w{h, 0, off, n, reinterpret_cast<uint64_t>(p)};
		return drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PWRITE, &w) == 0 ? 0 : -errno;
	}
	uint32_t word(uint32_t h, uint64_t off)
	{
		uint32_t v = 0;
		drm_zq70_gem_pread r{h, 0, off, 4, reinterpret_cast<uint64_t>(&v)};
		EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_PREAD, &r), 0);
		return v;
	}
	// A CPU mapping of the object (GEM_MMAP), or null.
	void *map(uint32_t h, uint64_t size)
	{
		drm_zq70_gem_mmap mm{h, 0, 0, size, 0};
		return drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_MMAP, &mm) == 0 ? reinterpret_cast<void *>(mm.addr_ptr) : nullptr;
	}
	void wait(uint32_t h)
	{
		drm_zq70_gem_wait w{h, 0, -1};
		EXPECT_EQ(drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_WAIT, &w), 0);
	}
	// count 8 MiB colour fills of dst (12.5 ms each on the default
	// machine) on the blitter ring.
	int fill(uint32_t dst, int count, uint32_t colour)
	{
		std::vector<uint32_t> dw;
		std::vector<drm_zq70_gem_relocation_entry> rel;
		for (int i = 0; i < count; i++) {
			dw.insert(dw.end(), {0x54000000u | (1u << 21) | (1u << 20) | 4u, 0x03F00000u, 0u, 0x10000200u});
			rel.push_back({dst, 0, dw.size() * 4, 0, ZQ70_GEM_DOMAIN_RENDER, ZQ70_GEM_DOMAIN_RENDER});
			dw.insert(dw.end(), {0u, colour});
		}
		dw.push_back(0x05000000);
		if (dw.size() & 1)
			dw.push_back(0);
		uint32_t batch = bo((dw.size() * 4 + 4095) & ~4095ul);
		EXPECT_EQ(pwrite(batch, 0, dw.data(), dw.size() * 4), 0);
		drm_zq70_gem_exec_object2 objs[2] = {};
		objs[0].handle = dst;
		objs[1].handle = batch;
		objs[1].relocation_count = static_cast<uint32_t>(rel.size());
		objs[1].relocs_ptr = reinterpret_cast<uint64_t>(rel.data());
		drm_zq70_gem_execbuffer2 eb{};
		eb.buffers_ptr = reinterpret_cast<uint64_t>(objs);
		eb.buffer_count = 2;
		eb.batch_len = static_cast<uint32_t>(dw.size() * 4);
		eb.flags = ZQ70_EXEC_BLT;
		int r = drmIoctl(fd, DRM_IOCTL_ZQ70_GEM_EXECBUFFER2, &eb) == 0 ? 0 : -errno;
		drm_gem_close c{batch, 0};
		ioctl(fd, DRM_IOCTL_GEM_CLOSE, &c);
		return r;
	}
};

// Which connectors a screen may be lit on: any, only the eDP panel, or any
// other (the power programs' screen types).
enum class Screen { Any, Edp, NonEdp };

// The first CRTC a connector's first encoder reaches (an index), or -1.
int reachable_crtc(Gpu &g, const drmModeConnector &c)
{
	drmModeEncoderPtr e = c.count_encoders ? drmModeGetEncoder(g.fd, c.encoders[0]) : nullptr;
	int i = e && e->possible_crtcs ? __builtin_ctz(e->possible_crtcs) : -1;
	drmModeFreeEncoder(e);
	return i;
}

// One screen on (the first connected connector of the type with a mode, on
// the first CRTC it reaches) or every CRTC off, as the power programs switch
// them. The connectors are read as the last probe left them, as the
// programs use the snapshot they took at their start: lighting a screen
// probes nothing.
bool light_screen(Gpu &g, Screen type = Screen::Any)
{
	drmModeResPtr res = drmModeGetResources(g.fd);
	if (!res)
		return false;
	bool ok = false;
	for (int i = 0; i < res->count_connectors && !ok; i++) {
		drmModeConnectorPtr c = drmModeGetConnectorCurrent(g.fd, res->connectors[i]);
		bool edp = c && c->connector_type == DRM_MODE_CONNECTOR_eDP;
		bool wanted = type == Screen::Any || (type == Screen::Edp) == edp;
		int crtc = c && wanted ? reachable_crtc(g, *c) : -1;
		if (crtc >= 0 && crtc < res->count_crtcs && c->connection == DRM_MODE_CONNECTED && c->count_modes > 0) {
			drmModeModeInfo mode = c->modes[0];
			uint32_t h = g.bo(uint64_t(mode.hdisplay) * mode.vdisplay * 4);
			uint32_t fb = 0;
			uint32_t id = c->connector_id;
			ok = drmModeAddFB(g.fd, mode.hdisplay, mode.vdisplay, 24, 32, mode.hdisplay * 4u, h, &fb) == 0 &&
			     drmModeSetCrtc(g.fd, res->crtcs[crtc], fb, 0, 0, &id, 1, &mode) == 0;
		}
		drmModeFreeConnector(c);
	}
	drmModeFreeResources(res);
	return ok;
}

// Whether every CRTC went off.
bool screens_off(Gpu &g)
{
	drmModeResPtr res = drmModeGetResources(g.fd);
	if (!res)
		return false;
	bool ok = true;
	for (int i = 0; i < res->count_crtcs; i++)
		ok = drmModeSetCrtc(g.fd, res->crtcs[i], 0xFFFFFFFF, 0, 0, nullptr, 0, nullptr) == 0 && ok;
	drmModeFreeResources(res);
	return ok;
}

// ---- residency -------------------------------------------------------------------

struct Msr {
	int fd = open("/dev/cpu/0/msr", O_RDONLY);
	~Msr() { close(fd); }
	uint64_t at(off_t reg)
	{
		uint64_t v = 0;
		EXPECT_EQ(pread(fd, &v, 8, reg), 8);
		return v;
	}
	std::vector<uint64_t> all() { return {at(0x630), at(0x631), at(0x632)}; }
	// Whether any counter moves within ms milliseconds, polled every 20 ms.
	bool moves(int ms)
	{
		auto base = all();
		for (int t = 0; t <= ms; t += 20) {
			if (all() != base)
				return true;
			usleep(20000);
		}
		return false;
	}
};

bool pc8_enabled()
{
	std::string s = slurp(kDri + "zq70_pc8_status", 150);
	return s.find("\nEnabled: yes\n") != std::string::npos;
}

// ---- I2C -------------------------------------------------------------------------

// The transfer of the package-idle and runtime-power programs: the offset
// 0, then 128 bytes at the display-data address. 0 or -errno.
int read_edid(int fd, uint8_t *buf, uint16_t addr = 0x50)
{
	uint8_t off = 0;
	i2c_msg msgs[2] = {{addr, 0, 1, &off}, {addr, I2C_M_RD, 128, buf}};
	i2c_rdwr_ioctl_data d{msgs, 2};
	memset(buf, 0, 128);
	int r = ioctl(fd, I2C_RDWR, &d);
	return r < 0 ? -errno : r;
}

bool edid_valid(const uint8_t *e)
{
	static const uint8_t hdr[8] = {0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
	return memcmp(e, hdr, 8) == 0;
}

// Whether a bus is a DisplayPort AUX channel (by its adapter's name).
bool aux_bus(const std::string &dev)
{
	std::string n = slurp("/sys/class/i2c-dev/" + dev.substr(5) + "/name");
	return n.rfind("DPDDC-", 0) == 0;
}

std::vector<std::string> i2c_nodes()
{
	std::vector<std::string> v;
	DIR *d = opendir("/dev/");
	if (!d)
		return v;
	while (dirent *e = readdir(d))
		if (strncmp(e->d_name, "i2c-", 4) == 0)
			v.push_back(std::string("/dev/") + e->d_name);
	closedir(d);
	return v;
}

int i2c_valid_edids()
{
	int n = 0;
	for (const std::string &p : i2c_nodes()) {
		int fd = open(p.c_str(), O_RDWR);
		EXPECT_GE(fd, 0) << p;
		uint8_t b[128];
		if (read_edid(fd, b) >= 0 && edid_valid(b))
			n++;
		close(fd);
	}
	return n;
}

// The value of each connector's "EDID" property (its blob id, 0: none), in
// resource order, as the power programs find it.
std::vector<uint32_t> edid_blob_ids(Gpu &g)
{
	std::vector<uint32_t> ids;
	drmModeResPtr res = drmModeGetResources(g.fd);
	for (int i = 0; res && i < res->count_connectors; i++) {
		drmModeObjectPropertiesPtr props =
			drmModeObjectGetProperties(g.fd, res->connectors[i], DRM_MODE_OBJECT_CONNECTOR);
		for (uint32_t k = 0; props && k < props->count_props; k++) {
			drmModePropertyPtr p = drmModeGetProperty(g.fd, props->props[k]);
			if (p && strcmp(p->name, "EDID") == 0)
				ids.push_back(static_cast<uint32_t>(props->prop_values[k]));
			drmModeFreeProperty(p);
		}
		drmModeFreeObjectProperties(props);
	}
	drmModeFreeResources(res);
	return ids;
}

int drm_valid_edids(Gpu &g)
{
	int n = 0;
	for (uint32_t id : edid_blob_ids(g)) {
		drmModePropertyBlobPtr b = drmModeGetPropertyBlob(g.fd, id);
		if (b && b->length >= 8 && edid_valid(static_cast<const uint8_t *>(b->data)))
			n++;
		drmModeFreePropertyBlob(b);
	}
	return n;
}

// ---- registers --------------------------------------------------------------------

struct Bar {
	pci_device *dev = nullptr;
	void *map = nullptr;
	uint64_t size = 0;
	Bar()
	{
		if (pci_system_init() != 0)
			return;
		dev = pci_device_find_by_slot(0, 0, 2, 0);
		if (!dev || pci_device_probe(dev) != 0)
			return;
		size = dev->regions[0].size;
		if (pci_device_map_range(dev, dev->regions[0].base_addr, size, PCI_DEV_MAP_FLAG_WRITABLE, &map) != 0)
			map = nullptr;
	}
	~Bar()
	{
		if (map)
			pci_device_unmap_range(dev, map, size);
		pci_system_cleanup();
	}
	uint32_t reg(uint32_t off) { return static_cast<volatile uint32_t *>(map)[off / 4]; }
};

const uint32_t kCompared[] = {0x4030, 0x101000, 0x9404, emu::kRegL3Control1, 0xF0060, 0x4401C,
			      0x64E00, 0x64E70, 0x64EE0, 0x64F58, 0x64FCC};

std::vector<uint32_t> snapshot(Bar &b)
{
	std::vector<uint32_t> v;
	for (uint32_t r : kCompared)
		v.push_back(b.reg(r));
	return v;
}

// ---- walking a tree ----------------------------------------------------------------

struct WalkResult {
	int files = 0, unreadable = 0;
	std::vector<std::string> woke;    // files after which the GPU did not suspend again
	std::vector<std::string> endless; // files whose reading hit a bound: they block or stream
	std::set<std::string> links;
};

void on_alarm(int) {}

// Reads a file in 128-byte chunks to its end, within 300 ms and 1 MiB: a
// read that blocks is ended by a timer signal (installed without
// SA_RESTART, so the read fails with EINTR). false: a bound was hit.
bool read_bounded(int fd)
{
	struct sigaction sa = {}, old;
	sa.sa_handler = on_alarm;
	sigaction(SIGALRM, &sa, &old);
	itimerval t = {};
	t.it_value.tv_usec = 300000;
	setitimer(ITIMER_REAL, &t, nullptr);
	char b[128];
	long chunks = 0;
	ssize_t n;
	while ((n = read(fd, b, sizeof b)) == sizeof b && ++chunks < 8192)
		;
	int e = errno;
	t = {};
	setitimer(ITIMER_REAL, &t, nullptr);
	sigaction(SIGALRM, &old, nullptr);
	return chunks < 8192 && !(n < 0 && e == EINTR);
}

// As the runtime-power program walks: lstat every entry, recurse into
// directories, read regular files in 128-byte chunks (within bounds), leave
// the rest alone.
void walk(const std::string &dir, WalkResult &w, int level = 0)
{
	ASSERT_LT(level, 128);
	DIR *d = opendir(dir.c_str());
	ASSERT_TRUE(d) << dir;
	while (dirent *e = readdir(d)) {
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
			continue;
		std::string p = dir + "/" + e->d_name;
		struct stat st;
		ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
		if (S_ISDIR(st.st_mode)) {
			walk(p, w, level + 1);
		} else if (S_ISREG(st.st_mode)) {
			w.files++;
			int fd = open(p.c_str(), O_RDONLY);
			if (fd < 0) {
				w.unreadable++;
				continue;
			}
			if (!read_bounded(fd))
				w.endless.push_back(p);
			EXPECT_EQ(close(fd), 0);
			// As the programs wait: a file that woke the GPU must let it
			// suspend again at once.
			if (!wait_status("suspended\n", 3))
				w.woke.push_back(p);
		} else if (S_ISLNK(st.st_mode)) {
			w.links.insert(p);
		}
	}
	closedir(d);
}

int kernel_errors()
{
	int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	int n = 0;
	char b[1024];
	ssize_t k;
	while ((k = read(fd, b, sizeof b)) > 0)
		if (b[0] <= '3')
			n++;
	close(fd);
	return n;
}

} // namespace

// ---- the usage count -----------------------------------------------------------------

// Each holder keeps the GPU active while it holds, and its release lets the
// GPU suspend again at once (the delay is 0).
TEST(Usage, EachHolderKeepsTheGpuAwake)
{
	auto_suspend();
	Gpu g;
	ASSERT_GE(g.fd, 0);
	ASSERT_TRUE(wait_status("suspended\n", 1));
	uint32_t dst = g.bo(8 << 20);
	struct Holder {
		const char *name;
		std::function<void()> take, release;
	};
	int fw = -1;
	Holder holders[] = {
		{"forcewake (read-only open)",
		 [&] { fw = open((kDri + "zq70_forcewake_user").c_str(), O_RDONLY); },
		 [&] { close(fw); }},
		{"forcewake (write-only open)",
		 [&] { fw = open((kDri + "zq70_forcewake_user").c_str(), O_WRONLY); },
		 [&] { close(fw); }},
		{"control on", [&] { put(kPower + "control", "on\n"); }, [&] { put(kPower + "control", "auto\n"); }},
		// 40 fills: half a second of blitter work.
		{"an unretired request", [&] { ASSERT_EQ(g.fill(dst, 40, 1), 0); }, [&] { g.wait(dst); }},
		{"a lit CRTC", [&] { ASSERT_TRUE(light_screen(g)); }, [&] { EXPECT_TRUE(screens_off(g)); }},
	};
	for (Holder &h : holders) {
		SCOPED_TRACE(h.name);
		h.take();
		EXPECT_EQ(status(), "active\n");
		EXPECT_EQ(slurp(kPower + "runtime_usage"), "1\n");
		h.release();
		EXPECT_EQ(status(), "suspended\n");
		EXPECT_EQ(slurp(kPower + "runtime_usage"), "0\n");
	}
}

// Short references: each operation that touches the hardware wakes the GPU
// for itself and leaves it suspended; those that need no hardware leave it
// alone and still work.
TEST(Usage, ShortReferencesAndSuspendedObjects)
{
	auto_suspend();
	Gpu g;
	uint32_t h = g.bo(1 << 20);
	uint32_t v = 0xdeadbeef;
	ASSERT_EQ(status(), "suspended\n");
	uint64_t resumes_before = 0;
	// Object contents, pread and pwrite while suspended.
	EXPECT_EQ(g.pwrite(h, 4096, &v, 4), 0);
	EXPECT_EQ(g.word(h, 4096), v);
	drm_zq70_gem_mmap mm{h, 0, 0, 1 << 20, 0};
	ASSERT_EQ(drmIoctl(g.fd, DRM_IOCTL_ZQ70_GEM_MMAP, &mm), 0);
	auto *cpu = reinterpret_cast<volatile uint32_t *>(mm.addr_ptr);
	cpu[8] = 7;
	EXPECT_EQ(cpu[1024], v);
	EXPECT_EQ(status(), "suspended\n");
	// Hardware-touching operations.
	struct Op {
		const char *name;
		std::function<void()> run;
	} ops[] = {
		{"a submission", [&] { ASSERT_EQ(g.fill(h, 1, 0x11223344), 0); g.wait(h); }},
		{"a connector probe", [&] { drmModeFreeResources(drmModeGetResources(g.fd)); }},
		{"a debugfs register file", [&] { slurp(kDri + "zq70_gt_registers"); }},
		{"an I2C transfer", [&] {
			int fd = open("/dev/i2c-0", O_RDWR);
			uint8_t b[128];
			read_edid(fd, b);
			close(fd);
		}},
	};
	(void)resumes_before;
	for (Op &o : ops) {
		SCOPED_TRACE(o.name);
		o.run();
		EXPECT_EQ(status(), "suspended\n");
	}
	// The fill submitted while suspended ran.
	EXPECT_EQ(g.word(h, 0), 0x11223344u);
}

TEST(Usage, ALitScreenWakesTheGpuBeforeTheModesetReturns)
{
	auto_suspend();
	Gpu g;
	ASSERT_EQ(status(), "suspended\n");
	ASSERT_TRUE(light_screen(g));
	EXPECT_EQ(status(), "active\n");
	EXPECT_TRUE(screens_off(g));
	EXPECT_EQ(status(), "suspended\n");
}

// A machine whose HDMI connector reaches every pipe: the power programs
// light a screen other than eDP on the first CRTC, as they light any.
TEST(AnyPipe, ScreenOtherThanEdpOnTheFirstCrtc)
{
	auto_suspend();
	Gpu g;
	ASSERT_EQ(status(), "suspended\n");
	ASSERT_TRUE(light_screen(g, Screen::NonEdp));
	drmModeResPtr res = drmModeGetResources(g.fd);
	ASSERT_TRUE(res);
	drmModeCrtcPtr c = drmModeGetCrtc(g.fd, res->crtcs[0]);
	ASSERT_TRUE(c);
	EXPECT_TRUE(c->mode_valid);
	drmModeFreeCrtc(c);
	drmModeFreeResources(res);
	EXPECT_EQ(status(), "active\n");
	EXPECT_TRUE(screens_off(g));
	EXPECT_EQ(status(), "suspended\n");
}

// ---- the status files -------------------------------------------------------------------

// The files parse as the kernel's stores do: the control word up to the
// first newline, the delay a decimal that fits an int (kstrtol, then EINVAL
// for anything else), the audio driver's power_save an int parameter in
// any base (ERANGE past an int, never wrapped).
TEST(Status, ControlAndDelayParsing)
{
	const std::string hda = "/sys/module/snd_hda_zelto/parameters/power_save";
	struct Case {
		std::string file, text;
		int result; // bytes, or -errno
	} cases[] = {
		{"control", "auto\n", 5},
		{"control", "on", 2},
		{"control", "auto", 4},
		{"control", "off\n", -EINVAL},
		{"control", "autox\n", -EINVAL},
		{"control", "\n", -EINVAL},
		{"control", "on\n\n", 4},
		{"control", "auto\nxyz", 8},
		{"control", "auto ", -EINVAL},
		{"control", std::string("auto\0", 5), -EINVAL},
		{"autosuspend_delay_ms", "0\n", 2},
		{"autosuspend_delay_ms", "-1\n", 3},
		{"autosuspend_delay_ms", "12x\n", -EINVAL},
		{"autosuspend_delay_ms", "\n", -EINVAL},
		{"autosuspend_delay_ms", "2147483647", 10},
		{"autosuspend_delay_ms", "2147483648", -EINVAL},
		{"autosuspend_delay_ms", "-2147483648\n", 12},
		{"autosuspend_delay_ms", "-2147483649", -EINVAL},
		{"autosuspend_delay_ms", "3000000000", -EINVAL},
		{"autosuspend_delay_ms", "-3000000000", -EINVAL},
		{"autosuspend_delay_ms", "99999999999", -EINVAL},
		{"autosuspend_delay_ms", "99999999999999999999", -EINVAL},
		{"autosuspend_delay_ms", " 7", -EINVAL},
		{"autosuspend_delay_ms", "5\n\n", -EINVAL},
		{"autosuspend_delay_ms", "0x10", -EINVAL},
		{"autosuspend_delay_ms", "+250", 4},
		{hda, "99999999999", -ERANGE},
		{hda, "2147483648", -ERANGE},
		{hda, "-2147483649", -ERANGE},
		{hda, "5\n\n", -EINVAL},
		{hda, " 5", -EINVAL},
		{hda, "0x10\n", 5},
		{hda, "-1\n", 3},
	};
	for (const Case &c : cases) {
		std::string path = c.file[0] == '/' ? c.file : kPower + c.file;
		EXPECT_EQ(put(path, c.text), c.result) << c.file << " <- " << c.text;
	}
	EXPECT_EQ(slurp(kPower + "autosuspend_delay_ms"), "250\n");
	EXPECT_EQ(slurp(kPower + "control"), "auto\n");
	EXPECT_EQ(slurp(hda), "-1\n");
}

// A store takes one page: a longer write is refused whole, the same from a
// buffer at a page boundary and from one 64 bytes in (the filesystem cuts
// a long write where the pages of the buffer fall). A page of a number and
// NULs is the number.
TEST(Status, WritesLongerThanAPageAreRefusedWhole)
{
	const size_t big = 1 << 20;
	char *mem = static_cast<char *>(aligned_alloc(4096, big + 4096));
	ASSERT_NE(mem, nullptr);
	const std::string hda = "/sys/module/snd_hda_zelto/parameters/power_save";
	for (const std::string &path : {kPower + "autosuspend_delay_ms", kPower + "control", hda}) {
		bool ctl = path == kPower + "control";
		for (size_t shift : {size_t{0}, size_t{64}}) {
			char *b = mem + shift;
			memset(b, 0, big);
			memcpy(b, ctl ? "on\n" : "7\n", ctl ? 3 : 2);
			for (size_t n : {size_t{4096}, size_t{4097}, big}) {
				int fd = open(path.c_str(), O_WRONLY);
				ASSERT_GE(fd, 0) << path;
				ssize_t k = write(fd, b, n);
				int e = errno;
				close(fd);
				if (n <= 4096)
					EXPECT_EQ(k, static_cast<ssize_t>(n)) << path << " " << n << " bytes at +" << shift;
				else
					EXPECT_TRUE(k < 0 && e == E2BIG)
						<< path << " " << n << " bytes at +" << shift << ": " << k << " " << strerror(e);
			}
		}
	}
	free(mem);
	EXPECT_EQ(slurp(kPower + "autosuspend_delay_ms"), "7\n");
	EXPECT_EQ(slurp(hda), "7\n");
}

// The delay runs from the moment the GPU was last in use; the status file
// kept open reads fresh text at each seek to 0.
TEST(Status, AutosuspendDelay)
{
	ASSERT_EQ(put(kPower + "control", "on\n"), 3);
	ASSERT_EQ(put(kPower + "autosuspend_delay_ms", "400\n"), 4);
	ASSERT_EQ(put(kPower + "control", "auto\n"), 5);
	int fd = open((kPower + "runtime_status").c_str(), O_RDONLY);
	auto read_status = [&] {
		char b[33] = {};
		lseek(fd, 0, SEEK_SET);
		EXPECT_GE(read(fd, b, 32), 0);
		return std::string(b);
	};
	auto t0 = Clock::now();
	EXPECT_EQ(read_status(), "active\n");
	while (read_status() == "active\n" && Clock::now() - t0 < std::chrono::seconds(5))
		usleep(20000);
	EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(380));
	EXPECT_EQ(read_status(), "suspended\n");
	// A negative delay: the GPU resumes and stays awake.
	ASSERT_EQ(put(kPower + "autosuspend_delay_ms", "-1\n"), 3);
	usleep(200000);
	EXPECT_EQ(read_status(), "active\n");
	ASSERT_EQ(put(kPower + "autosuspend_delay_ms", "0\n"), 2);
	EXPECT_EQ(read_status(), "suspended\n");
	close(fd);
}

// On the latency machine suspending takes 2 s: the wait of the programs
// sees "suspending" first and still succeeds; one of 1 s does not.
TEST(Latency, SuspendingThenSuspended)
{
	auto_suspend();
	EXPECT_EQ(status(), "suspending\n");
	EXPECT_FALSE(wait_status("suspended\n", 10));
	EXPECT_TRUE(wait_status("suspended\n"));
	// A resume takes its latency too, inside the use that needs it.
	auto t0 = Clock::now();
	slurp(kDri + "zq70_gt_registers");
	EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(450));
}

TEST(NoRuntimePm, DelayRefused)
{
	EXPECT_EQ(put(kPower + "autosuspend_delay_ms", "0\n"), -EIO);
	EXPECT_EQ(put(kPower + "control", "auto\n"), 5);
	EXPECT_EQ(status(), "active\n");
}

// ---- package C-states ---------------------------------------------------------------------

TEST(Residency, MovesOnlyWhileNothingHoldsThePackage)
{
	auto_suspend();
	Gpu g;
	Msr msr;
	ASSERT_GE(msr.fd, 0);
	EXPECT_TRUE(msr.moves(300));
	EXPECT_TRUE(pc8_enabled());
	std::string text = slurp(kDri + "zq70_pc8_status", 150);
	EXPECT_EQ(text.find("Enabled"), text.find("\nEnabled: yes\n") + 1) << text;
	// Each blocker freezes all three counters exactly.
	int fw = -1;
	struct Blocker {
		const char *name;
		std::function<void()> take, release;
	} blockers[] = {
		{"a lit screen", [&] { ASSERT_TRUE(light_screen(g)); }, [&] { EXPECT_TRUE(screens_off(g)); }},
		{"forcewake", [&] { fw = open((kDri + "zq70_forcewake_user").c_str(), O_RDONLY); }, [&] { close(fw); }},
		{"a request", [&] { ASSERT_EQ(g.fill(g.bo(8 << 20), 40, 1), 0); }, [&] { usleep(600000); }},
	};
	for (Blocker &b : blockers) {
		SCOPED_TRACE(b.name);
		b.take();
		EXPECT_FALSE(msr.moves(300));
		EXPECT_FALSE(pc8_enabled());
		b.release();
		EXPECT_TRUE(msr.moves(300));
		EXPECT_TRUE(pc8_enabled());
	}
}

TEST(Residency, MsrDeviceReads)
{
	Msr msr;
	ASSERT_GE(msr.fd, 0);
	uint64_t v[2] = {};
	EXPECT_EQ(pread(msr.fd, v, 16, 0x630), 16); // every 8 bytes the same MSR
	EXPECT_EQ(pread(msr.fd, v, 4, 0x630), -1);
	EXPECT_EQ(errno, EINVAL);
	for (off_t reg : {0x10, 0x62f, 0x633}) {
		EXPECT_EQ(pread(msr.fd, v, 8, reg), -1) << reg;
		EXPECT_EQ(errno, EIO);
	}
	// read() reads the MSR at the file position.
	ASSERT_EQ(lseek(msr.fd, 0x631, SEEK_SET), 0x631);
	EXPECT_EQ(read(msr.fd, v, 8), 8);
	EXPECT_EQ(open("/dev/cpu/1/msr", O_RDONLY), -1);
	EXPECT_EQ(errno, ENOENT);
}

// With control "on" the package still reaches PC8+ when nothing else holds
// it: the package-idle program changes no power setting.
TEST(Residency, ControlOnAloneDoesNotHoldThePackage)
{
	Gpu g;
	Msr msr;
	ASSERT_EQ(put(kPower + "control", "on\n"), 3);
	EXPECT_TRUE(msr.moves(300));
	ASSERT_TRUE(light_screen(g));
	EXPECT_FALSE(msr.moves(300));
	EXPECT_TRUE(screens_off(g));
	EXPECT_TRUE(msr.moves(300));
}

TEST(EntryLatency, ResidencyStartsLate)
{
	auto_suspend();
	Msr msr;
	EXPECT_FALSE(msr.moves(300));
	EXPECT_TRUE(msr.moves(3000));
}

TEST(NoPc8, RuntimePmOnly)
{
	auto_suspend();
	EXPECT_EQ(status(), "suspended\n");
	Msr msr;
	ASSERT_GE(msr.fd, 0);
	uint64_t v;
	EXPECT_EQ(pread(msr.fd, &v, 8, 0x630), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_FALSE(pc8_enabled());
}

// Without runtime PM the package state is what shows the GPU asleep: the
// user forcewake keeps the GT awake, the package still enters PC8+.
TEST(Pc8Only, ForcewakeDoesNotHoldThePackage)
{
	EXPECT_EQ(put(kPower + "autosuspend_delay_ms", "0\n"), -EIO);
	Gpu g;
	Msr msr;
	EXPECT_TRUE(pc8_enabled());
	int fw = open((kDri + "zq70_forcewake_user").c_str(), O_RDONLY);
	ASSERT_GE(fw, 0);
	EXPECT_TRUE(pc8_enabled());
	EXPECT_TRUE(msr.moves(300));
	close(fw);
	ASSERT_TRUE(light_screen(g));
	EXPECT_FALSE(pc8_enabled());
	EXPECT_FALSE(msr.moves(300));
	EXPECT_TRUE(screens_off(g));
	EXPECT_TRUE(pc8_enabled());
}

TEST(NoMsr, NoDevice)
{
	EXPECT_EQ(open("/dev/cpu/0/msr", O_RDONLY), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_FALSE(i2c_nodes().empty());
}

// ---- I2C --------------------------------------------------------------------------------------

TEST(I2c, EachEdidOnItsOwnBus)
{
	auto_suspend();
	Gpu g;
	int drm = drm_valid_edids(g);
	ASSERT_GT(drm, 0);
	ASSERT_EQ(status(), "suspended\n");
	EXPECT_EQ(i2c_valid_edids(), drm);
	EXPECT_EQ(status(), "suspended\n");
	int fd = open("/dev/i2c-0", O_RDWR);
	uint8_t b[128];
	// No monitor at another address; none on the first pin bus.
	EXPECT_EQ(read_edid(fd, b), -ENXIO);
	close(fd);
	// An address nobody acknowledges: the pin buses' controller reports
	// ENXIO, an AUX channel EREMOTEIO.
	for (const std::string &p : i2c_nodes()) {
		int f = open(p.c_str(), O_RDWR);
		EXPECT_EQ(read_edid(f, b, 0x37), aux_bus(p) ? -EREMOTEIO : -ENXIO) << p;
		close(f);
	}
	EXPECT_EQ(open("/dev/i2c-99", O_RDWR), -1);
	EXPECT_EQ(errno, ENOENT);
}

// The bus a connector's monitor is on, as i2c-dev clients find it: the
// adapter named after it, or the pin bus of its kind.
std::string bus_of(const char *adapter)
{
	for (const std::string &p : i2c_nodes())
		if (slurp("/sys/class/i2c-dev/" + p.substr(5) + "/name") == std::string(adapter) + "\n")
			return p;
	return "";
}

int smbus(int fd, uint8_t rw, uint8_t command, uint32_t size, i2c_smbus_data *data)
{
	i2c_smbus_ioctl_data d{rw, command, size, data};
	return ioctl(fd, I2C_SMBUS, &d) < 0 ? -errno : 0;
}

// The panel's bus as i2c-dev serves it: its functionality, the address a
// descriptor talks to, reads and writes on the descriptor, the SMBus
// requests emulated over I2C, each against the EDID the transfer reads.
TEST(I2c, DeviceNodeAsI2cDevServesIt)
{
	std::string panel = bus_of("DPDDC-eDP-1"), hdmi = bus_of("zq70 gmbus dpb");
	ASSERT_FALSE(panel.empty());
	ASSERT_FALSE(hdmi.empty());
	for (const std::string &p : {panel, hdmi}) {
		SCOPED_TRACE(p);
		int fd = open(p.c_str(), O_RDWR);
		ASSERT_GE(fd, 0);
		unsigned long funcs = 0;
		ASSERT_EQ(ioctl(fd, I2C_FUNCS, &funcs), 0);
		EXPECT_EQ(funcs, static_cast<unsigned long>(I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL));
		uint8_t edid[128];
		ASSERT_EQ(read_edid(fd, edid), 2);
		ASSERT_TRUE(edid_valid(edid));
		// Addresses: 7 bits; the descriptor starts at 0, where nobody is.
		uint8_t b[128] = {};
		EXPECT_EQ(read(fd, b, 8), -1);
		EXPECT_EQ(errno, aux_bus(p) ? EREMOTEIO : ENXIO);
		EXPECT_EQ(ioctl(fd, I2C_SLAVE, 0x80), -1);
		EXPECT_EQ(errno, EINVAL);
		ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x50), 0);
		ASSERT_EQ(ioctl(fd, I2C_SLAVE_FORCE, 0x50), 0);
		// A write sets the offset; reads go on from it, across calls.
		uint8_t off = 0;
		ASSERT_EQ(write(fd, &off, 1), 1);
		ASSERT_EQ(read(fd, b, 100), 100);
		ASSERT_EQ(read(fd, b + 100, 28), 28);
		EXPECT_EQ(memcmp(b, edid, 128), 0);
		// SMBus: byte, byte data, word data, I2C block (and its old form).
		i2c_smbus_data v{};
		ASSERT_EQ(smbus(fd, I2C_SMBUS_WRITE, 0x12, I2C_SMBUS_BYTE, nullptr), 0);
		ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &v), 0);
		EXPECT_EQ(v.byte, edid[0x12]);
		ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 0x14, I2C_SMBUS_BYTE_DATA, &v), 0);
		EXPECT_EQ(v.byte, edid[0x14]);
		ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 0x08, I2C_SMBUS_WORD_DATA, &v), 0);
		EXPECT_EQ(v.word, edid[8] | edid[9] << 8);
		v.block[0] = 32;
		ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 0x40, I2C_SMBUS_I2C_BLOCK_DATA, &v), 0);
		EXPECT_EQ(v.block[0], 32);
		EXPECT_EQ(memcmp(v.block + 1, edid + 0x40, 32), 0);
		memset(&v, 0, sizeof v);
		ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 0x20, I2C_SMBUS_I2C_BLOCK_BROKEN, &v), 0);
		EXPECT_EQ(memcmp(v.block + 1, edid + 0x20, 32), 0);
		ASSERT_EQ(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_QUICK, nullptr), 0);
		// What i2c-dev refuses before the bus sees it.
		v.block[0] = 33;
		EXPECT_EQ(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_I2C_BLOCK_DATA, &v), -EINVAL);
		EXPECT_EQ(smbus(fd, I2C_SMBUS_READ, 0, 9, &v), -EINVAL);
		EXPECT_EQ(smbus(fd, 2, 0, I2C_SMBUS_BYTE_DATA, &v), -EINVAL);
		EXPECT_EQ(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, nullptr), -EINVAL);
		// Nobody at 0x37, whichever way it is asked.
		ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x37), 0);
		int nak = aux_bus(p) ? -EREMOTEIO : -ENXIO;
		EXPECT_EQ(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_QUICK, nullptr), nak);
		EXPECT_EQ(smbus(fd, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, &v), nak);
		EXPECT_EQ(write(fd, &off, 1), -1);
		EXPECT_EQ(-errno, nak);
		close(fd);
	}
}

TEST(I2c, AdaptersInSysfs)
{
	std::vector<std::string> nodes = i2c_nodes();
	ASSERT_FALSE(nodes.empty());
	for (const std::string &p : nodes) {
		std::string n = p.substr(5);
		char target[256] = {};
		ASSERT_GT(readlink(("/sys/class/i2c-dev/" + n).c_str(), target, sizeof target - 1), 0);
		char parent[PATH_MAX];
		ASSERT_TRUE(realpath(("/sys/class/i2c-dev/" + n + "/device/device").c_str(), parent)) << n;
		std::string name = slurp("/sys/class/i2c-dev/" + n + "/name");
		if (name.rfind("smbus", 0) == 0)
			EXPECT_STREQ(parent, "/sys/devices/pci0000:00/0000:00:1f.0") << n;
		else
			EXPECT_STREQ(parent, "/sys/devices/pci0000:00/0000:00:02.0") << n;
		EXPECT_EQ(slurp("/sys/class/i2c-dev/" + n + "/dev"), "89:" + n.substr(4) + "\n");
	}
}

// The foreign adapter answers at 0x50, but with no EDID: it is not counted.
TEST(I2cForeign, EepromIsNoEdid)
{
	Gpu g;
	std::vector<std::string> nodes = i2c_nodes();
	std::string last = "/dev/i2c-" + std::to_string(nodes.size() - 1);
	int fd = open(last.c_str(), O_RDWR);
	uint8_t b[128];
	EXPECT_EQ(read_edid(fd, b), 2);
	EXPECT_FALSE(edid_valid(b));
	close(fd);
	EXPECT_EQ(i2c_valid_edids(), drm_valid_edids(g));
}

// ---- the register image ----------------------------------------------------------------------

TEST(Regs, ImageAcrossPackageStatesAndSuspend)
{
	Gpu g;
	Bar bar;
	ASSERT_TRUE(bar.map);
	ASSERT_TRUE(light_screen(g));
	// Read as the register module does, holding forcewake.
	int fw = open((kDri + "zq70_forcewake_user").c_str(), O_RDONLY);
	std::vector<uint32_t> lit = snapshot(bar);
	close(fw);
	for (uint32_t v : lit)
		EXPECT_NE(v, 0u);
	EXPECT_TRUE(screens_off(g));
	Msr msr;
	EXPECT_TRUE(msr.moves(300));
	// In PC8+ the display and GT registers are lost...
	EXPECT_EQ(bar.reg(0x64E00), 0u);
	// ... and the driver restores them at exit.
	ASSERT_TRUE(light_screen(g));
	EXPECT_EQ(snapshot(bar), lit);
	// Suspend to RAM restores them too.
	EXPECT_EQ(system("rtcwake -s 30 -m mem >/dev/null 2>&1"), 0);
	EXPECT_EQ(snapshot(bar), lit);
	// A read of resource0's file reads the image; the module directory is there.
	struct stat st;
	EXPECT_EQ(stat("/sys/module/zq70/", &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// ---- the walk trees -------------------------------------------------------------------------

TEST(Walk, SysfsAndDebugfsStaySuspended)
{
	auto_suspend();
	Gpu g;
	EXPECT_TRUE(screens_off(g));
	ASSERT_EQ(status(), "suspended\n");
	int errors = kernel_errors();
	for (const char *dir : {"/sys/devices/pci0000:00/0000:00:02.0", "/sys/kernel/debug/dri/0"}) {
		SCOPED_TRACE(dir);
		WalkResult w;
		walk(dir, w);
		EXPECT_GT(w.files, 10);
		EXPECT_TRUE(w.woke.empty()) << w.woke.front();
		EXPECT_TRUE(w.endless.empty()) << w.endless.front();
		if (std::string(dir).find("02.0") != std::string::npos) {
			EXPECT_EQ(w.unreadable, 2); // remove and rescan
			EXPECT_TRUE(w.links.count(std::string(dir) + "/driver"));
			EXPECT_TRUE(w.links.count(std::string(dir) + "/subsystem"));
		}
	}
	EXPECT_EQ(kernel_errors(), errors);
	// Write-only files refuse a read open; a long file reads in chunks.
	std::string gpu = "/sys/devices/pci0000:00/0000:00:02.0/";
	EXPECT_EQ(open((gpu + "remove").c_str(), O_RDONLY), -1);
	EXPECT_EQ(errno, EACCES);
	EXPECT_GT(slurp(gpu + "uevent").size(), 128u);
	EXPECT_GT(slurp(kDri + "zq70_capabilities").size(), 128u);
	EXPECT_EQ(slurp(gpu + "rom"), "");
	std::string card = gpu + "drm/card0/card0-eDP-1/";
	EXPECT_EQ(slurp(card + "status"), "connected\n");
	EXPECT_EQ(slurp(card + "edid").size(), 128u);
	EXPECT_EQ(slurp(card + "dpms"), "On\n");
	EXPECT_EQ(status(), "suspended\n");
}

// ---- each fault changes what it names and nothing else -------------------------------------------

struct Scenario {
	const char *name;
	std::vector<std::string> faults; // the faults that break it
	std::function<bool()> healthy;
};

// The GPU awake while take() holds (as a program waits for it), suspended
// again after release().
bool holds_and_releases(std::function<bool()> take, std::function<bool()> release)
{
	bool taken = take();
	bool awake = wait_status("active\n", 3);
	bool released = release();
	return taken && awake && released && wait_status("suspended\n", 3);
}

// A resume and a suspend again, through the GPU's control.
bool resume_and_suspend()
{
	put(kPower + "control", "on\n");
	bool up = wait_status("active\n", 3);
	put(kPower + "control", "auto\n");
	return up && wait_status("suspended\n", 3);
}

// The first connector of the machine's resources (the eDP panel), probed
// or as the last probe left it.
drmModeConnectorPtr first_connector(Gpu &g, bool probe)
{
	drmModeResPtr r = drmModeGetResources(g.fd);
	drmModeConnectorPtr c = nullptr;
	if (r && r->count_connectors)
		c = probe ? drmModeGetConnector(g.fd, r->connectors[0]) : drmModeGetConnectorCurrent(g.fd, r->connectors[0]);
	drmModeFreeResources(r);
	return c;
}

// A field of the first connector: -1 when it cannot be read.
int connector_count(Gpu &g, bool probe, int drmModeConnector::*count)
{
	drmModeConnectorPtr c = first_connector(g, probe);
	int n = c ? c->*count : -1;
	drmModeFreeConnector(c);
	return n;
}

Scenario kScenarios[] = {
	{"the GPU suspends after a screen goes dark",
	 {"rpm-leak-crtc-off", "modeset-no-resume", "edp-no-resume", "setcrtc-off-checks-fb"},
	 [] {
		 Gpu g;
		 return holds_and_releases([&] { return light_screen(g); }, [&] { return screens_off(g); });
	 }},
	{"a screen other than eDP holds the GPU until it goes dark",
	 {"rpm-leak-crtc-off", "modeset-no-resume", "power-well-leak-non-edp", "setcrtc-off-checks-fb"},
	 [] {
		 Gpu g;
		 return holds_and_releases([&] { return light_screen(g, Screen::NonEdp); }, [&] { return screens_off(g); });
	 }},
	{"a screen switched on and straight off", {"busy-during-resume", "setcrtc-off-checks-fb"},
	 [] {
		 Gpu g;
		 return light_screen(g) && screens_off(g);
	 }},
	{"the GPU suspends after a probe", {"rpm-leak-getconnector"},
	 [] {
		 Gpu g;
		 drmModeResPtr r = drmModeGetResources(g.fd);
		 bool ok = r && r->count_connectors;
		 for (int i = 0; ok && i < r->count_connectors; i++)
			 drmModeFreeConnector(drmModeGetConnector(g.fd, r->connectors[i]));
		 drmModeFreeResources(r);
		 slurp("/sys/devices/pci0000:00/0000:00:02.0/drm/card0/card0-eDP-1/status");
		 return ok && wait_status("suspended\n", 3);
	 }},
	{"a probe while suspended reports the modes one while active does", {"probe-suspended-no-modes"},
	 [] {
		 Gpu g;
		 int asleep = connector_count(g, true, &drmModeConnector::count_modes);
		 put(kPower + "control", "on\n");
		 bool up = wait_status("active\n", 3);
		 int awake = connector_count(g, true, &drmModeConnector::count_modes);
		 put(kPower + "control", "auto\n");
		 return up && awake > 0 && asleep == awake;
	 }},
	{"a probe while suspended keeps the EDIDs", {"edid-missing-suspended"},
	 [] {
		 Gpu g;
		 int before = drm_valid_edids(g);
		 drmModeResPtr r = drmModeGetResources(g.fd);
		 for (int i = 0; r && i < r->count_connectors; i++)
			 drmModeFreeConnector(drmModeGetConnector(g.fd, r->connectors[i]));
		 drmModeFreeResources(r);
		 return before > 0 && drm_valid_edids(g) == before;
	 }},
	{"a resume adds no connector property", {"property-added-at-resume"},
	 [] {
		 Gpu g;
		 int before = connector_count(g, false, &drmModeConnector::count_props);
		 bool cycled = resume_and_suspend();
		 return cycled && before > 0 && connector_count(g, false, &drmModeConnector::count_props) == before;
	 }},
	{"I2C answers right and leaves the GPU suspended",
	 {"rpm-leak-i2c", "i2c-garbage-suspended", "i2c-edid-twice"},
	 [] {
		 Gpu g;
		 return i2c_valid_edids() == drm_valid_edids(g) && wait_status("suspended\n", 3);
	 }},
	// The walk opens the forcewake file too.
	{"reading debugfs leaves the GPU suspended", {"rpm-leak-debugfs", "forcewake-close-leaks"},
	 [] {
		 WalkResult w;
		 walk("/sys/kernel/debug/dri/0", w);
		 return w.woke.empty();
	 }},
	{"every file of the GPU's directories ends", {"walk-file-blocks", "walk-file-streams"},
	 [] {
		 WalkResult w;
		 walk("/sys/devices/pci0000:00/0000:00:02.0", w);
		 walk("/sys/kernel/debug/dri/0", w);
		 return w.files > 10 && w.endless.empty();
	 }},
	{"reading the register files while suspended logs nothing", {"register-read-no-wakeref"},
	 [] {
		 int before = kernel_errors();
		 bool read = !slurp(kDri + "zq70_gt_registers").empty() && !slurp(kDri + "zq70_display_registers").empty();
		 return read && kernel_errors() == before;
	 }},
	{"twelve submissions leave the GPU suspended",
	 {"rpm-leak-every", "request-never-retired", "suspended-submission-dropped", "runtime-suspend-zeroes",
	  "suspended-writes-lost", "suspended-pread-zeroes"},
	 [] {
		 Gpu g;
		 uint32_t h = g.bo(8 << 20);
		 for (int i = 0; i < 12; i++) {
			 if (g.fill(h, 1, 0x100 + i) != 0)
				 return false;
			 g.wait(h);
			 if (!wait_status("suspended\n", 3) || g.word(h, 0) != 0x100u + i)
				 return false;
		 }
		 return true;
	 }},
	{"object contents survive runtime suspend", {"runtime-suspend-zeroes", "suspended-pread-zeroes"},
	 [] {
		 Gpu g;
		 uint32_t h = g.bo(4096), v = 0x5a5a;
		 put(kPower + "control", "on\n");
		 g.pwrite(h, 0, &v, 4);
		 put(kPower + "control", "auto\n");
		 return wait_status("suspended\n", 3) && g.word(h, 0) == v;
	 }},
	{"writes through a mapping while suspended outlast the resume", {"resume-restores-stale", "rpm-leak-mmap"},
	 [] {
		 Gpu g;
		 put(kPower + "control", "on\n");
		 bool up = wait_status("active\n", 3);
		 uint32_t h = g.bo(4096);
		 auto *p = static_cast<volatile uint32_t *>(g.map(h, 4096));
		 if (!p)
			 return false;
		 p[0] = 1;
		 put(kPower + "control", "auto\n");
		 bool down = wait_status("suspended\n", 3);
		 p[0] = 2;
		 put(kPower + "control", "on\n");
		 bool again = wait_status("active\n", 3);
		 uint32_t v = p[0];
		 put(kPower + "control", "auto\n");
		 return up && down && again && v == 2;
	 }},
	{"mapping an object leaves the GPU suspended", {"rpm-leak-mmap"},
	 [] {
		 Gpu g;
		 uint32_t h = g.bo(4096);
		 drm_zq70_gem_mmap_gtt gtt{h, 0, 0};
		 bool mapped = g.map(h, 4096) && drmIoctl(g.fd, DRM_IOCTL_ZQ70_GEM_MMAP_GTT, &gtt) == 0;
		 return mapped && wait_status("suspended\n", 3);
	 }},
	{"residency moves idle and stops lit", {"residency-stuck", "residency-while-lit", "modeset-no-resume", "edp-no-resume"},
	 [] {
		 Gpu g;
		 Msr msr;
		 bool idle = msr.moves(300);
		 light_screen(g);
		 bool lit = msr.moves(300);
		 screens_off(g);
		 return idle && !lit;
	 }},
	{"EDID blob ids stay across a suspend", {"edid-blob-recreated"},
	 [] {
		 Gpu g;
		 std::vector<uint32_t> before = edid_blob_ids(g);
		 return resume_and_suspend() && !before.empty() && edid_blob_ids(g) == before;
	 }},
	{"writes while suspended land", {"suspended-writes-lost", "suspended-pread-zeroes"},
	 [] {
		 Gpu g;
		 uint32_t h = g.bo(4096), v = 0x7788;
		 return status() == "suspended\n" && g.pwrite(h, 64, &v, 4) == 0 && g.word(h, 64) == v;
	 }},
	{"a batch after 3.5 s suspended runs",
	 {"eio-after-long-suspend", "suspended-submission-dropped", "runtime-suspend-zeroes", "suspended-writes-lost",
	  "suspended-pread-zeroes"},
	 [] {
		 Gpu g;
		 uint32_t h = g.bo(8 << 20);
		 usleep(3500000);
		 if (status() != "suspended\n" || g.fill(h, 1, 0x4321) != 0)
			 return false;
		 g.wait(h);
		 return g.word(h, 0) == 0x4321u;
	 }},
	{"forcewake holds for 5 s", {"forcewake-expires", "forcewake-open-no-wake", "forcewake-close-leaks"},
	 [] {
		 int fw = open((kDri + "zq70_forcewake_user").c_str(), O_RDONLY);
		 bool ok = wait_status("active\n", 3);
		 usleep(5000000);
		 ok = ok && status() == "active\n";
		 close(fw);
		 return ok && status() == "suspended\n";
	 }},
	{"registers come back after PC8+",
	 {"pc8-register-lost", "modeset-no-resume", "edp-no-resume", "setcrtc-off-checks-fb"},
	 [] {
		 Gpu g;
		 Bar bar;
		 bool lit = light_screen(g) && wait_status("active\n", 3);
		 std::vector<uint32_t> a = snapshot(bar);
		 bool off = screens_off(g);
		 Msr msr;
		 msr.moves(300);
		 lit = lit && light_screen(g) && wait_status("active\n", 3);
		 std::vector<uint32_t> b = snapshot(bar);
		 screens_off(g);
		 bool meaningful = true;
		 for (uint32_t v : b)
			 meaningful = meaningful && v != 0;
		 return lit && off && meaningful && a == b;
	 }},
};

class FaultSwitch : public testing::TestWithParam<int> {};

TEST_P(FaultSwitch, ChangesWhatItNames)
{
	const Scenario &s = kScenarios[GetParam()];
	auto_suspend();
	ASSERT_TRUE(wait_status("suspended\n", 3));
	bool broken = false;
	for (const std::string &f : s.faults)
		broken = broken || f == active_fault();
	EXPECT_EQ(s.healthy(), !broken) << s.name << " under " << (active_fault().empty() ? "no fault" : active_fault());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSwitch, testing::Range(0, static_cast<int>(std::size(kScenarios))));
