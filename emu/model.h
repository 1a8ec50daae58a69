// The emulated machine's model: every piece of state behind one lock.
#ifndef ZQ70_EMU_MODEL_H
#define ZQ70_EMU_MODEL_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "machine.h"
#include "protocol.h"

namespace emu {

using Clock = std::chrono::steady_clock;

class Model;
struct GpuRequest;
using GpuRequestRef = std::shared_ptr<GpuRequest>;

// Where the kernel last moved an object.
enum class Domain { CPU, GTT, GPU };

// One GEM object. Shmem-backed objects live in a memfd; user-memory objects
// alias the registering process's pages.
//
// Stores: `map` holds the pages as the CPU mapping shows them (tiles as the
// hardware lays them out). An object the GPU does not snoop has a second
// store, `gpu_map`, that the GPU and the aperture use, copied to and from
// the pages at domain changes, so that a CPU mapping read without a domain
// change shows what the CPU last saw. A tiled object mapped through the GTT
// has a third, `view_map`: the detiled view the aperture shows, kept in step
// with the GPU's store at domain changes.
struct Obj {
	Model *owner = nullptr;
	uint64_t id = 0;
	uint64_t size = 0;
	int memfd = -1;
	char *map = nullptr; // the model's own mapping of memfd
	ino_t ino = 0;
	bool userptr = false;
	pid_t upid = 0;
	uint64_t uaddr = 0;
	bool ureadonly = false;
	uint32_t tiling = 0, stride = 0;
	uint32_t caching = 0;
	uint32_t madv = 0;
	bool has_pages = false;
	bool purged = false;
	uint32_t name = 0;
	uint64_t fake_offset = 0;
	uint64_t gtt_offset = 0; // 0 = not bound
	uint64_t last_use = 0;   // execbuffer serial of the last use (eviction order)
	bool snooped = true;     // the GPU keeps this object coherent with the CPU cache
	int gpu_fd = -1;
	char *gpu_map = nullptr;
	int view_fd = -1;
	char *view_map = nullptr;
	Domain domain = Domain::CPU;
	// Outstanding GPU access: the last request that writes the object and
	// every request since that reads it.
	GpuRequestRef last_write;
	std::vector<GpuRequestRef> readers;
	~Obj();
};
using ObjRef = std::shared_ptr<Obj>;

struct Context {
	uint64_t ban_period = 12; // seconds; 0 never bans
	bool hung = false;
	Clock::time_point last_hang;
	bool banned = false;
};

// One execbuffer on its way through a ring.
struct GpuRequest {
	uint64_t serial = 0; // per ring, from 1
	int ring = 0;        // 0 render, 1 video, 2 blitter, 3 video enhancement
	Clock::time_point submit, start, end;
	bool started = false; // start, end and the effects are in place
	bool hang = false;    // ends by the reset at `end`
	bool finished = false; // the reset (if any) is done
	bool error = false;   // cut short by a GPU fault or reset
	bool effects_pending = false; // reported done, effects still to come: not retired yet
	std::vector<ObjRef> objs; // kept alive until retired
	uint64_t batch_addr = 0;
	uint32_t batch_len = 0;
	std::vector<GpuRequestRef> deps; // other rings' work that must end first
	uint64_t file_id = 0;
	uint32_t ctx = 0;
	pid_t pid = 0;
};

struct Ring {
	const char *name = "";
	bool present = false;
	std::deque<GpuRequestRef> queue; // submitted, not yet started
	std::deque<GpuRequestRef> active; // started, not yet retired
	Clock::time_point last_end{};
	uint64_t submitted = 0;
	std::condition_variable cv; // the engine's: submissions, and what its next request waits for
	// Blitter state that survives commands: the clip rectangle.
	int32_t clip_x1 = 0, clip_y1 = 0, clip_x2 = 0, clip_y2 = 0;
};

// One open file of an owned node (an open file description in the kernel).
struct File {
	uint64_t id = 0;
	proto::Kind kind = proto::KIND_NONE;
	int sock = -1; // the model's end of the node socket
	pid_t pid = 0;
	uid_t uid = 0;
	uint64_t order = 0;
	// DRM
	int node = -1; // index into Model::nodes
	int minor = 0;
	bool render = false;
	bool master = false;
	bool auth = false;
	uint32_t magic = 0;
	uint64_t iocs = 0;
	std::map<uint32_t, ObjRef> handles;
	std::set<uint32_t> free_handles;
	uint32_t next_handle = 1;
	std::map<Obj *, uint32_t> prime; // objects that came or went through PRIME
	std::map<uint32_t, Context> contexts;
	uint32_t next_ctx = 1;
	bool cap_stereo = false, cap_universal = false;
	// kernel log
	uint64_t kmsg_seq = 0;
};

struct KmsgRecord {
	uint64_t seq;
	int prio;
	uint64_t usec;
	std::string text;
};

// A DRM node of the machine as the model serves it.
struct DrmNode {
	int minor;
	bool render;
	bool ours; // false: another driver's node
	std::string driver;
	int device; // index of the DRM device the node belongs to
};

struct Conn;

class Model {
public:
	explicit Model(Machine m);

	Machine machine;
	std::mutex mu;
	std::condition_variable changed; // any state change a waiter may want
	Clock::time_point start = Clock::now();

	// Nodes
	std::vector<DrmNode> nodes;
	std::vector<uint64_t> device_master; // per DRM device: master file id, 0 = none

	// Files and objects
	std::map<uint64_t, std::unique_ptr<File>> files;
	uint64_t next_file = 1, next_order = 1;
	uint64_t next_obj = 1;
	std::map<uint32_t, std::weak_ptr<Obj>> names;
	uint32_t next_name = 1;
	uint32_t next_magic = 1;
	uint64_t next_fake = 1ull << 32;
	uint64_t gtt_mappings_granted = 0;
	uint64_t next_gtt = 1 << 20;
	std::map<ino_t, std::weak_ptr<Obj>> by_ino;
	uint64_t live_objects = 0;

	// Kernel log
	std::deque<KmsgRecord> kmsg;
	uint64_t kmsg_next = 0;
	uint64_t kmsg_user_records = 0, kmsg_kernel_warnings = 0;

	// Controls
	uint32_t ring_stop = 0;
	uint64_t drop_caches_writes = 0;
	bool prefault_disabled = false;
	int forcewake_user = 0;
	std::string lmk_adj = "0,1,6,12";
	int hda_power_save = 0;
	std::string gpu_pm_control = "on", audio_pm_control = "on";
	long autosuspend_delay_ms = 10000;
	Clock::time_point last_gpu_activity = Clock::now();
	// GPU frequency limits (MHz), as the driver holds them.
	uint32_t freq_min = 0, freq_max = 0;
	// GPU busy time, for the render C-state residency: the union of the
	// requests' [start, end) intervals. busy_until may lie ahead of now.
	Clock::duration gpu_busy_total{};
	Clock::time_point gpu_busy_until{};
	uint64_t rc6_shown[3] = {0, 0, 0}; // what each counter last read: they never go back
	std::string error_state;
	uint64_t suspends = 0;
	uint64_t ban_period_writes = 0;
	std::map<std::string, uint64_t> faults_hit;
	std::map<std::string, std::string> settings_changed;

	// Paths of the run's private files.
	std::string run_dir;

	// GPU
	Ring rings[4];
	std::map<uint64_t, Obj *> gtt_space; // bound objects by GTT address
	uint64_t exec_serial = 0;
	uint64_t hangs = 0, gpu_faults = 0;
	std::map<uint32_t, uint32_t> registers; // written by load-register commands
	bool stopping = false;

	void start_engines();
	void stop_engines();
	// Wakes the engines whose next request waits for another ring (all of
	// them when `all`).
	void kick_engines(bool all = false);
	bool done(const GpuRequest &r, Clock::time_point now) const
	{
		return r.finished || (r.started && !r.hang && now >= r.end);
	}
	bool busy(Obj &o, bool any_access);
	// The earliest moment a started request ends, for waiters' time-outs.
	Clock::time_point next_gpu_event();
	void retire();
	bool gpu_idle();
	// Domain changes, with the copies between stores they imply.
	void move_to(Obj &o, Domain d);
	char *gpu_store(Obj &o) { return o.gpu_map ? o.gpu_map : o.map; }
	int set_snooped(Obj &o, bool snooped);
	int gtt_view_fd(Obj &o);
	void unbind(Obj &o);
	uint64_t find_space(uint64_t size, uint64_t align, uint64_t lo, uint64_t hi);
	// Runs on the ring's engine thread.
	void engine(int ring);
	void capture_error(const GpuRequest &r, const std::string &reason);

	// ---- entry points (the caller holds mu unless noted) ----
	bool fault(const std::string &name) const { return machine.faults.count(name) != 0; }
	void hit(const std::string &name) { faults_hit[name]++; }

	long open_node(const std::string &path, int flags, int sock, pid_t pid, uid_t uid,
	               proto::Reply &rp);
	void release(uint64_t file_id);
	// Releases the files whose last descriptor is already closed, so that
	// what a program sees right after close() is the kernel's answer.
	void reap_closed();
	// in/in_len: the caller's record when it came with the request; the
	// record written back then goes with the reply.
	long ioctl(Conn &c, File &f, uint32_t cmd, uint64_t arg, proto::Reply &rp, int &out_fd,
	           std::unique_lock<std::mutex> &lk, uint64_t seq, const uint8_t *in, uint32_t in_len);
	long mmap_lookup(File &f, uint64_t offset, uint64_t len, proto::Reply &rp, int &out_fd);
	long kmsg_read(Conn &c, File &f, uint64_t buf, uint64_t count, bool nonblock,
	               std::unique_lock<std::mutex> &lk, uint64_t seq);
	long kmsg_lseek(File &f, int64_t off, int whence);
	void kmsg_add(int prio, std::string text);
	void kmsg_write(const char *data, size_t len); // a program's record
	void drain_kmsg_sockets();
	void suspend(int seconds);
	// What the faults of suspend to RAM do to the objects' contents.
	void suspend_faults();
	void drop_caches(uint64_t flags);
	std::string runtime_status(bool gpu);
	// A request that runs over [s, e) keeps the GPU busy.
	void note_busy(Clock::time_point s, Clock::time_point e);
	// The current frequency as gt_cur_freq_mhz shows it.
	uint32_t freq_cur();
	// Render C-state residency (ms): state 0 RC6, 1 RC6p, 2 RC6pp.
	uint64_t rc6_residency_ms(int state);

	// Report
	std::string report_json(int status);

	// Helpers
	File *file(uint64_t id);
	ObjRef lookup(File &f, uint32_t handle);
	uint32_t add_handle(File &f, ObjRef o);
	ObjRef new_object(uint64_t size, int &err);
	int obj_read(Obj &o, uint64_t off, void *dst, size_t n);
	int obj_write(Obj &o, uint64_t off, const void *src, size_t n);
	int obj_get_pages(Obj &o);
	uint64_t usec_now() const;
};

// Caller memory, as the kernel copies from and to user space.
int user_read(pid_t pid, uint64_t addr, void *dst, size_t n);
int user_write(pid_t pid, uint64_t addr, const void *src, size_t n);
// Between two processes' memories, or a process and the model's own.
int user_copy_in(pid_t pid, uint64_t addr, char *dst, size_t n);

// A connection from one process (server.cpp).
struct Conn {
	int fd = -1;
	pid_t pid = 0;
	uid_t uid = 0;
	int wake = -1; // eventfd written when state changes
	// For the requests that block: the caller's model lock and request.
	std::unique_lock<std::mutex> *lk = nullptr;
	uint64_t seq = 0;
	std::deque<std::pair<proto::Request, int>> pending; // requests read while blocked
	// Wait until ready() holds, the deadline passes (-ETIME) or the shim gives
	// request seq up (-EINTR). lk is released while waiting.
	int block(Model &m, std::unique_lock<std::mutex> &lk, uint64_t seq,
	          const std::function<bool()> &ready, const Clock::time_point *deadline);
};

// Wake every blocked connection (caller holds the lock).
void wake_all();
void register_waiter(Conn *c);
void unregister_waiter(Conn *c);

// server.cpp
int start_server(Model &m, const std::string &path);
void stop_server();
void watch_socket(Model &m, uint64_t file_id, int sock);
void unwatch_socket(uint64_t file_id);

// fs.cpp
struct HostFds {
	int sys = -1;
};
bool mount_sysfs(Model &m, int host_sys_fd, std::string &err);
bool bind_resources(std::string &err);
void unmount_sysfs();

} // namespace emu

#endif
