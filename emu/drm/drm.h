// The DRM core: the machine's DRM nodes and devices, the files on them,
// master and authentication, and the ioctl dispatch (dispatch.cpp) through
// the request tables of the DRM core (core.cpp) and the zq70 driver
// (gem/requests.cpp, with the display's row, machine/board.cpp).
#ifndef ZQ70_EMU_DRM_DRM_H
#define ZQ70_EMU_DRM_DRM_H

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/request.h"
#include "shim/protocol.h"

namespace emu {

struct NodeKind;
struct DrmReq;
struct DrmIoctl;
struct DrmObject;
using DrmObjectRef = std::shared_ptr<DrmObject>;

// A DRM node of the machine as the model serves it.
struct DrmNode {
	int minor;
	bool render;
	bool ours; // false: another driver's node
	std::string driver;
	int device; // index of the DRM device the node belongs to
};

// A buffer object as the DRM core holds it in the files' handle tables and
// the device's names: the driver's object (GEM's) extends it and answers
// what the core asks of it.
struct DrmObject {
	uint32_t name = 0;        // flink name, 0 = none
	uint64_t fake_offset = 0; // the mmap offset of the node that maps it, 0 = none
	virtual ~DrmObject() = default;
	// The object's size in bytes (the driver's object keeps it).
	virtual uint64_t object_size() const = 0;
	// PRIME export: a new descriptor of the object's memory, or a negative
	// errno when it has none to share.
	virtual int export_fd() = 0;
	// An mmap of the object's fake offset: a descriptor of what the mapping
	// shows, or a negative errno.
	virtual long map_fd(Model &m, uint64_t len, int &out_fd) = 0;
};

// A file of a DRM node as the DRM core keeps it, in the file's private
// slot from its open: who it is (its node, master, authentication), the
// client capabilities it set, and its handle table (drm/handles.cpp writes
// the table; the driver's requests go through the functions below).
struct DrmFile {
	int node = -1; // index into DrmState::nodes
	int minor = 0;
	bool render = false;
	bool master = false;
	bool auth = false;
	uint32_t magic = 0;
	uint64_t iocs = 0;
	bool cap_stereo = false, cap_universal = false;
	std::map<uint32_t, DrmObjectRef> handles;
	std::set<uint32_t> free_handles;
	uint32_t next_handle = 1;
	std::map<DrmObject *, uint32_t> prime; // objects that came or went through PRIME
	// The driver's own state of the file (GEM's contexts), made by the
	// open_file hook on the driver's nodes; the DRM core never looks
	// inside (the kernel's driver_priv).
	std::shared_ptr<void> driver_priv;
};

// The DRM core's part of a file of a DRM node (f.ops is kDrmNode).
inline DrmFile &drm_file(File &f) { return *static_cast<DrmFile *>(f.priv.get()); }
inline const DrmFile &drm_file(const File &f) { return *static_cast<const DrmFile *>(f.priv.get()); }

struct DrmState {
	std::vector<DrmNode> nodes;
	std::vector<uint64_t> device_master;                // per DRM device: master file id, 0 = none
	std::map<uint32_t, std::weak_ptr<DrmObject>> names; // flink names
	uint32_t next_name = 1;
	uint32_t next_magic = 1;
	// What the parts above the DRM core do, filled by the board: when a
	// file of the driver's nodes opens (the driver's per-file state, with
	// its default context) and goes (its framebuffers and pending events),
	// and at each open and request (runtime power sees activity).
	void (*open_file)(Model &m, File &f) = nullptr;
	void (*release_file)(Model &m, File &f) = nullptr;
	void (*activity)(Model &m) = nullptr;
	// The display's answers that the DRM core gives (the board sets them):
	// the blocking vblank wait, and the features GET_CAP and
	// SET_CLIENT_CAP report.
	long (*wait_vblank)(DrmReq &r) = nullptr;
	bool timestamp_monotonic = true;
	bool universal_planes = true;
	// The request tables of the parts above, registered by the board at
	// start: the driver's (from DRM_COMMAND_BASE, kDrmDriverRequests rows)
	// and the display's mode-setting table (from kDrmModeFirst,
	// kDrmModeRequests rows).
	const DrmIoctl *driver_table = nullptr;
	const DrmIoctl *mode_table = nullptr;
	// PRIME import: the driver's object whose memory file is this inode
	// (null when none is), filled by the board.
	DrmObjectRef (*prime_find)(Model &m, ino_t ino) = nullptr;
};

// A file's handle table and the device's names (drm/handles.cpp), as the
// driver's requests use them. Creating gives the lowest free handle.
uint32_t drm_handle_create(File &f, DrmObjectRef o);
DrmObjectRef drm_handle_lookup(File &f, uint32_t handle);
// False when the file has no such handle.
bool drm_handle_delete(File &f, uint32_t handle);
// The object's flink name, given at the first flink.
uint32_t drm_flink(DrmState &drm, const DrmObjectRef &o);
// The object a name stands for (null when it is gone or never was).
DrmObjectRef drm_open_name(DrmState &drm, uint32_t name);
// A file's release drops all its handles.
void drm_release_handles(File &f);
// Any file's handle table, for walks over every file's objects: empty for
// a file of another kind of node.
const std::map<uint32_t, DrmObjectRef> &drm_handles(const File &f);

// Who may make a request, as columns of the request tables.
enum DrmPerm : unsigned {
	DRM_AUTH = 1,   // an authenticated file on a primary node
	DRM_MASTER = 2, // the master file
	DRM_RENDER = 4, // allowed on render nodes
	DRM_ROOT = 8,   // root only (or the master itself, for SET_MASTER)
	DRM_GEM = 16,   // needs a driver with GEM: refused on another driver's node
};

// What a request handler gets: the request context, the DRM file, the
// kernel's copy of the caller's record, and the reply (for a descriptor it
// passes back).
struct DrmReq {
	Ctx &x;
	Model &m;
	File &f;
	char *k;
	proto::Reply &rp;
	int &out_fd;
	template <typename T>
	T &rec()
	{
		return *reinterpret_cast<T *>(k);
	}
};

using DrmHandler = long (*)(DrmReq &);

// One row of a request table, indexed by request number.
struct DrmIoctl {
	const char *name = nullptr; // for debug output and the error state
	uint32_t size = 0;          // the kernel's record size
	unsigned perm = 0;
	DrmHandler fn = nullptr;
};

// The request tables: the DRM core's (numbers below DRM_COMMAND_BASE) and
// the driver's (numbers from DRM_COMMAND_BASE: GEM's rows and the
// display's, put together by the board and registered in DrmState), each
// an array indexed by request number.
inline constexpr uint32_t kDrmCoreRequests = 0x40;
inline constexpr uint32_t kDrmDriverRequests = 0x60;
extern const std::array<DrmIoctl, kDrmCoreRequests> kDrmCoreTable;
// The mode-setting requests, numbers DRM_IOCTL_MODE_GETRESOURCES (0xA0) on:
// the display's table (display/kms.cpp), registered in DrmState too.
inline constexpr uint32_t kDrmModeFirst = 0xA0;
inline constexpr uint32_t kDrmModeRequests = 0x30;

// Builds the nodes and devices the machine description lists.
void drm_init(Model &m);
// The nodes' class/drm entries, device directories and debugfs directories.
void drm_add_sysfs(Model &m);
// The sysfs directory (under /sys) of a DRM node of the machine.
std::string drm_node_dir(const DrmNode &n);
// Blocks a request until ready() holds; the file may be released while the
// request sleeps (another thread closed the last descriptor): the request
// then ends with EBADF and touches nothing of the file.
int drm_block(DrmReq &r, const std::function<bool()> &ready, const Clock::time_point *deadline = nullptr);

extern const NodeKind kDrmNode;

} // namespace emu

#endif
