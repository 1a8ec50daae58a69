// The machine's /sys: a FUSE tree that holds exactly what the machine has.
//
// Subsystems register their own nodes while the tree is built (the board's
// sysfs list calls each subsystem's add function). A file's handlers run
// under the model lock with a request context, so a read may wait (Ctx::block)
// with the lock released; each open of a file has its own handle, holding
// what the first read produced (later reads at an offset continue it, as
// the kernel's sysfs buffers a file per open).
#ifndef ZQ70_EMU_SYSFS_TREE_H
#define ZQ70_EMU_SYSFS_TREE_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/request.h"

namespace emu {

class Model;

struct SysfsFile {
	// The whole contents; null: the file cannot be read.
	std::function<std::string(Ctx &)> show;
	// A read that takes what it returns, as a kernel stream file's (a
	// queue of records): at most n bytes into buf, or -errno, called for
	// every read whatever its offset. It serves in place of show. A wait in
	// it ends with -EINTR when the caller is interrupted by a signal; the
	// context's nonblock says that the caller's file is non-blocking.
	std::function<ssize_t(Ctx &, char *buf, size_t n)> read;
	// A write of the given bytes: 0 or -errno; null: the file cannot be written.
	std::function<int(Ctx &, const std::string &)> store;
	// Called at each open and at its release (for files whose opening
	// itself means something, such as a forcewake hold): 0 or -errno.
	std::function<int(Ctx &, int flags)> open;
	std::function<void(Ctx &)> release;
	mode_t mode = 0;      // 0: 0444 / 0644 / 0200 from show (or read) and store
	uint64_t size = 4096; // what stat shows
};

void sysfs_add_file(const std::string &path, SysfsFile f);
void sysfs_add_link(const std::string &path, const std::string &target);
void sysfs_add_dir(const std::string &path);
// A read-only pass-through of the host's /sys/<host_path> at path.
void sysfs_add_host_dir(const std::string &path, const std::string &host_path);

// A uniform file as one row: its name under a directory, its mode (0: from
// the handlers), and what reading shows and writing stores.
struct SysfsAttr {
	const char *name;
	mode_t mode;
	std::function<std::string(Model &)> show;
	std::function<int(Model &, const std::string &)> store;
};
void sysfs_add_attrs(const std::string &dir, std::initializer_list<SysfsAttr> rows);

// Parsing what programs write, as the kernel's attribute stores do.
std::string sysfs_trim(const std::string &s);
int sysfs_parse_bool(const std::string &s, bool &out);
int sysfs_parse_u64(const std::string &s, uint64_t &out);
// A signed number as the kernel's kstrtoll reads it: an optional sign, the
// digits of base (0: by its prefix), one optional newline and nothing
// after; 0, -EINVAL, or -ERANGE when it does not fit.
int sysfs_kstrtoll(const std::string &s, unsigned base, long long &out);
std::string sysfs_hex(uint32_t v, int digits); // "0x%0*x\n"

// A character device's directory (devices/...): its `dev` and `uevent`
// (DEVNAME under /dev, DEVTYPE where the kind has one) and its
// /sys/dev/char link (devices.cpp).
void sysfs_add_chardev(const std::string &dir, unsigned major, unsigned minor, const std::string &devname,
		       const std::string &devtype = "");
// The virtual character devices: the console, the kernel log, the MSR device.
void sysfs_add_virtual_chardevs(bool msr);

// Builds the tree (every subsystem adds its nodes) and mounts it over /sys.
bool sysfs_mount(Model &m, int host_sys_fd, std::string &err);
void sysfs_unmount();

// The GPU's PCI function as the bus shows it: its identity and BAR sizes,
// taken from the GPU's description by the board.
struct PciGpu {
	uint16_t vendor, device;
	uint8_t revision;
	uint64_t mmio_size, aperture_size;
	bool gen2; // generation 2: the aperture is BAR 0 and the registers BAR 1
};
// The GPU's register BAR's resource file name in its directory.
std::string pci_gpu_mmio_resource(const PciGpu &gpu);

// The PCI functions (pci.cpp): their attribute files, and the mappable
// resource files, tmpfs files bound over their place in the tree.
void pci_add_sysfs(Model &m, const PciGpu &gpu);
bool pci_bind_resources(std::string &err);

} // namespace emu

#endif
