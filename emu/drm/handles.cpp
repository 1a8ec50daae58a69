// The files' handle tables and the device's flink names: the DRM core
// keeps them, the driver's requests create and look up handles through
// them, and a file's release drops its handles.
#include "core/model.h"
#include "drm/drm.h"

namespace emu {

uint32_t drm_handle_create(File &file, DrmObjectRef o)
{
	DrmFile &f = drm_file(file);
	// The lowest free handle, as the kernel's allocator gives.
	uint32_t h;
	if (!f.free_handles.empty()) {
		h = *f.free_handles.begin();
		f.free_handles.erase(f.free_handles.begin());
	} else {
		h = f.next_handle++;
	}
	f.handles[h] = std::move(o);
	return h;
}

DrmObjectRef drm_handle_lookup(File &file, uint32_t handle)
{
	DrmFile &f = drm_file(file);
	auto it = f.handles.find(handle);
	return it == f.handles.end() ? nullptr : it->second;
}

bool drm_handle_delete(File &file, uint32_t handle)
{
	DrmFile &f = drm_file(file);
	auto it = f.handles.find(handle);
	if (it == f.handles.end())
		return false;
	auto p = f.prime.find(it->second.get());
	if (p != f.prime.end() && p->second == handle)
		f.prime.erase(p);
	f.handles.erase(it);
	f.free_handles.insert(handle);
	return true;
}

uint32_t drm_flink(DrmState &drm, const DrmObjectRef &o)
{
	if (!o->name) {
		o->name = drm.next_name++;
		drm.names[o->name] = o;
	}
	return o->name;
}

DrmObjectRef drm_open_name(DrmState &drm, uint32_t name)
{
	auto it = drm.names.find(name);
	return it == drm.names.end() ? nullptr : it->second.lock();
}

void drm_release_handles(File &file)
{
	DrmFile &f = drm_file(file);
	f.handles.clear();
	f.prime.clear();
}

const std::map<uint32_t, DrmObjectRef> &drm_handles(const File &f)
{
	static const std::map<uint32_t, DrmObjectRef> kNone;
	return f.ops == &kDrmNode ? drm_file(f).handles : kNone;
}

} // namespace emu
