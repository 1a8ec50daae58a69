// GEM: objects, their stores and domains, tiling and caching, the GTT
// space, and the driver's debugfs controls.
#ifndef ZQ70_EMU_GEM_GEM_H
#define ZQ70_EMU_GEM_GEM_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/file.h"
#include "drm/drm.h"
#include "gpu/gtt.h"

namespace emu {

class Model;
struct Ctx;
struct GpuRequest;
using GpuRequestRef = std::shared_ptr<GpuRequest>;
struct GpuContext;

// Where the kernel last moved an object.
enum class Domain { CPU, GTT, GPU };

// One GEM object: the store the GPU reaches (gpu/gtt.h) and what GEM keeps
// besides.
//
// Stores: `map` holds the pages as the CPU mapping shows them (tiles as the
// hardware lays them out). An object the GPU does not snoop has a second
// store, `gpu_map`, that the GPU and the aperture use, copied to and from
// the pages at domain changes, so that a CPU mapping read without a domain
// change shows what the CPU last saw. A tiled object mapped through the GTT
// has a third, `view_map`: the detiled view the aperture shows, kept in step
// with the GPU's store at domain changes.
struct Obj;
using ObjRef = std::shared_ptr<Obj>;

struct Obj : GpuStore, DrmObject {
	Model *owner = nullptr;
	uint64_t id = 0;
	int memfd = -1;
	ino_t ino = 0;
	uint32_t caching = 0;
	uint32_t madv = 0;
	bool has_pages = false;
	bool purged = false;
	uint64_t gtt_offset = 0; // 0 = not bound
	uint64_t last_use = 0;   // execbuffer serial of the last use (eviction order)
	bool snooped = true;     // the GPU keeps this object coherent with the CPU cache
	int gpu_fd = -1;
	int view_fd = -1;
	char *view_map = nullptr;
	Domain domain = Domain::CPU;
	~Obj() override;
	// What the DRM core asks of a GEM object: its size; PRIME exports the
	// memory file; an mmap of the fake offset shows the aperture.
	uint64_t object_size() const override { return size; }
	int export_fd() override;
	long map_fd(Model &m, uint64_t len, int &out_fd) override;
};

struct GemState {
	uint64_t next_obj = 1;
	uint64_t next_fake = 1ull << 32;
	uint64_t gtt_mappings_granted = 0;
	std::map<ino_t, std::weak_ptr<Obj>> by_ino; // PRIME import finds objects by their memory file
	// Bound objects by GTT address (placement and eviction); binding one
	// also enters its store in the GPU's map.
	std::map<uint64_t, Obj *> gtt_space;
	uint64_t exec_serial = 0;
	// The driver's controls: debugfs files and module parameters.
	uint64_t drop_caches_writes = 0;
	uint64_t ban_period_writes = 0;
	bool prefault_disabled = false;
	std::string lmk_adj = "0,1,6,12";
	// Every object's stores as they were at the last runtime suspend, by
	// object id (kept only for a fault that puts them back at resume).
	struct Saved {
		std::vector<char> pages, gpu, view;
	};
	std::map<uint64_t, Saved> saved;
};

// A file of the driver's nodes as GEM keeps it, in the driver's part of the
// DRM file: its contexts by id (0, the default one, from the open), each
// the GPU's hang accounting of it, which a request hands to the GPU.
struct GemFile {
	std::map<uint32_t, std::shared_ptr<GpuContext>> contexts;
	uint32_t next_ctx = 1;
};

inline GemFile &gem_file(File &f) { return *static_cast<GemFile *>(drm_file(f).driver_priv.get()); }
// Makes the GEM part of a file at its open (the DRM core's open_file hook).
void gem_open_file(Model &m, File &f);

// Handles of a file, through the DRM core's handle table.
ObjRef gem_lookup(File &f, uint32_t handle);
uint32_t gem_add_handle(File &f, ObjRef o);
// The GEM object a handle table entry holds (every object in a file of
// the driver's nodes is GEM's).
inline Obj &gem_obj(const DrmObjectRef &r) { return static_cast<Obj &>(*r); }
// PRIME import: the object whose memory file is this inode.
DrmObjectRef gem_prime_find(Model &m, ino_t ino);

// Objects.
ObjRef gem_new_object(Model &m, uint64_t size, int &err);
int gem_get_pages(Obj &o);
int gem_obj_read(Obj &o, uint64_t off, void *dst, size_t n);
int gem_obj_write(Obj &o, uint64_t off, const void *src, size_t n);
void gem_purge(Obj &o);

// Stores and domains: moving between them copies what the move implies.
void gem_move_to(Model &m, Obj &o, Domain d);
int gem_set_snooped(Model &m, Obj &o, bool snooped);
// A descriptor of what a GTT mapping of o shows.
int gem_gtt_view_fd(Model &m, Obj &o);

// Between the linear view of a tiled object and its pages (the layout is
// the GPU's: gpu/gtt.h).
void convert_tiled(int gen, uint32_t mode, uint32_t stride, char *pages, char *linear, uint64_t size, bool to_linear);

// GTT space.
void gem_unbind(Model &m, Obj &o);
uint64_t gem_find_space(Model &m, uint64_t size, uint64_t align, uint64_t lo, uint64_t hi);

// The drop-caches control, and what the faults of suspend to RAM do to the
// objects' contents.
void gem_drop_caches(Ctx &x, uint64_t flags);
// Suspend to RAM: object contents live in memory that survives, the GTT
// does not (every object is unbound); at resume the faults of suspend
// strike the contents.
void gem_suspend(Model &m);
void gem_suspend_faults(Model &m);
// What the faults of runtime PM do to the objects' contents: a runtime
// suspend may zero every object's pages, or save every object's stores for
// the resume to put back (the objects made since left alone).
void gem_runtime_suspend(Model &m);
void gem_runtime_resume(Model &m);

// The driver's requests that GEM serves, indexed from DRM_COMMAND_BASE
// (the board adds the display's to make the driver's table).
extern const std::array<DrmIoctl, kDrmDriverRequests> kGemRequestTable;

// The driver's debugfs files (in the debugfs directory of one of its nodes)
// and module parameters.
void gem_add_debugfs(const std::string &dir);
void gem_add_sysfs(Model &m);

} // namespace emu

#endif
