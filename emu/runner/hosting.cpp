// Hosting a run: the fresh /dev with the machine's nodes, the suspend
// stand-in over the host's rtcwake, standard input, and what the command
// leaves running.
#include "runner/hosting.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <set>

#include "machine/board.h"
#include "power/i2c.h"

namespace emu {

namespace {

bool bind_node(int src_fd, const std::string &target, bool dir)
{
	if (dir)
		mkdir(target.c_str(), 0755);
	else {
		int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
		if (fd >= 0)
			close(fd);
	}
	std::string src = "/proc/self/fd/" + std::to_string(src_fd);
	return mount(src.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

} // namespace

bool setup_dev(Model &m, std::string &err)
{
	// The host's ordinary nodes, taken before the fresh /dev hides them.
	const char *plain[] = {"null", "zero", "full", "random", "urandom", "tty", "ptmx"};
	std::vector<std::pair<std::string, int>> keep;
	for (const char *n : plain) {
		int fd = open((std::string("/dev/") + n).c_str(), O_PATH | O_CLOEXEC);
		if (fd >= 0)
			keep.push_back({n, fd});
	}
	int pts = open("/dev/pts", O_PATH | O_DIRECTORY | O_CLOEXEC);
	int shm = open("/dev/shm", O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (mount("zq70-dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) {
		err = std::string("cannot mount /dev: ") + strerror(errno);
		return false;
	}
	for (auto &[n, fd] : keep) {
		bind_node(fd, "/dev/" + n, false);
		close(fd);
	}
	if (pts >= 0) {
		bind_node(pts, "/dev/pts", true);
		close(pts);
	}
	if (shm >= 0) {
		bind_node(shm, "/dev/shm", true);
		close(shm);
	}
	symlink("/proc/self/fd", "/dev/fd");
	symlink("/proc/self/fd/0", "/dev/stdin");
	symlink("/proc/self/fd/1", "/dev/stdout");
	symlink("/proc/self/fd/2", "/dev/stderr");
	// The machine's own nodes. The DRM nodes are character devices of the
	// DRM major; the others are plain files, so that a program that slips
	// past the shim reaches nothing of the host.
	mkdir("/dev/dri", 0755);
	for (const DrmNode &n : m.drm.nodes) {
		std::string p = "/dev/dri/" + std::string(n.render ? "renderD" : "card") + std::to_string(n.minor);
		if (mknod(p.c_str(), S_IFCHR | 0666, makedev(226, n.minor)) != 0) {
			int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
			if (fd >= 0)
				close(fd);
		}
	}
	std::vector<std::string> plain_nodes = {"/dev/kmsg", "/dev/tty0"};
	for (const std::string &p : power_dev_nodes(m))
		plain_nodes.push_back(p);
	if (m.machine.power.msr) {
		mkdir("/dev/cpu", 0755);
		mkdir("/dev/cpu/0", 0755);
	}
	for (const std::string &plain_node : plain_nodes) {
		int fd = open(plain_node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
		if (fd >= 0)
			close(fd);
	}
	if (mkdir(m.run_dir.c_str(), 0700) != 0) {
		err = "cannot create the run directory";
		return false;
	}
	return true;
}

void bind_rtcwake(Model &m, std::vector<std::string> &extra_path, const std::string &run_dir)
{
	const char *candidates[] = {"/usr/sbin/rtcwake", "/sbin/rtcwake", "/usr/bin/rtcwake", "/bin/rtcwake"};
	std::set<std::string> done;
	char self[PATH_MAX];
	ssize_t sk = readlink("/proc/self/exe", self, sizeof self - 1);
	if (sk <= 0)
		return;
	self[sk] = 0;
	// A machine without the suspend command: every copy of it is covered by
	// an empty file that cannot be executed, and nothing is put on the PATH.
	std::string source = self;
	bool none = m.faults.inject(Fault::NoRtcwake);
	if (none) {
		source = run_dir + "/no-rtcwake";
		int fd = open(source.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
		if (fd >= 0)
			close(fd);
	}
	for (const char *c : candidates) {
		char real[PATH_MAX];
		if (!realpath(c, real) || done.count(real))
			continue;
		done.insert(real);
		if (mount(source.c_str(), real, nullptr, MS_BIND, nullptr) != 0)
			std::cerr << "zq70-emu: cannot replace " << real << ": " << strerror(errno) << "\n";
	}
	if (done.empty() && !none) {
		// No rtcwake on this host: the stand-in comes first on the PATH.
		std::string bin = run_dir + "/bin";
		mkdir(bin.c_str(), 0755);
		symlink(self, (bin + "/rtcwake").c_str());
		extra_path.push_back(bin);
	}
}

bool stdin_is_empty()
{
	struct stat st;
	if (fstat(0, &st) != 0)
		return true;
	if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3))
		return true;
	if (S_ISREG(st.st_mode) && st.st_size == 0)
		return true;
	return false;
}

} // namespace emu
