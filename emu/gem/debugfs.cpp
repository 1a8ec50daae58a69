// The driver's debugfs controls under dri/<minor>/ of its nodes, and its
// module parameters (with the low-memory killer's, which the suite sets
// beside them).
#include <errno.h>

#include "core/model.h"
#include "gem/gem.h"
#include "gpu/gpu.h"
#include "sysfs/desc.h"
#include "sysfs/tree.h"
#include "zq70_debugfs.h"

namespace emu {

namespace {

// Bits 29-8 of the ring-stop control are never valid.
constexpr uint64_t kRingStopInvalid = 0x3fffff00ull;

} // namespace

// Adds the control files under dir, a path the caller picks. The two plain attributes need only
// the model, while drop-caches is built as a SysfsFile.
void gem_add_debugfs(const std::string &dir)
{
	sysfs_add_attrs(dir, {
				     {"zq70_error_state", 0,
				      [](Model &m) {
					      return m.gpu.error_state.empty()
							     ? std::string("no error state collected\n")
							     : m.gpu.error_state;
				      },
				      [](Model &m, const std::string &) {
					      // The written text is ignored: whatever is written clears the state.
					      gpu_clear_error_state(m);
					      return 0;
				      }},
				     {"zq70_ring_stop", 0,
				      [](Model &m) {
					      uint32_t v = gpu_ring_stop(m);
					      // The fault is consulted only while a stop bit is set, so a control at 0
					      // still reads 0.
					      if (v && m.faults.inject(Fault::RingStopReadback))
						      v += 1;
					      return sysfs_hex(v, 8);
				      },
				      [](Model &m, const std::string &s) {
					      uint64_t v;
					      // The range check comes before the cast, which would cut 0x100000001 to
					      // 1. The mask then refuses 0x100 but lets 0x80000001 through.
					      if (sysfs_parse_u64(s, v) || v > 0xffffffffull || (v & kRingStopInvalid))
						      return -EINVAL;
					      gpu_set_ring_stop(m, static_cast<uint32_t>(v));
					      return 0;
				      }},
			     });
	// Drop-caches may wait for the GPU: its store takes the request context.
	SysfsFile drop;
	// Reading gives the constant DROP_ALL mask, not the last value written.
	drop.show = [](Ctx &) { return sysfs_hex(DROP_ALL, 8); };
	drop.store = [](Ctx &x, const std::string &s) {
		uint64_t v;
		if (sysfs_parse_u64(s, v))
			return -EINVAL;
		gem_drop_caches(x, v);
		return 0;
	};
	sysfs_add_file(dir + "/zq70_gem_drop_caches", std::move(drop));
}

// Adds each module's parameters only if the machine description has that module. Both stores also
// note the new value in settings_changed, in the form a read shows but without the newline.
void gem_add_sysfs(Model &m)
{
	const ModulesDesc &mods = m.machine.modules;
	if (mods.zq70 && mods.prefault_param)
		sysfs_add_attrs("module/zq70/parameters",
				{{"prefault_disable", 0,
				  [](Model &m) { return std::string(m.gem.prefault_disabled ? "Y\n" : "N\n"); },
				  [](Model &m, const std::string &s) {
					  bool v;
					  if (sysfs_parse_bool(s, v))
						  return -EINVAL;
					  m.gem.prefault_disabled = v;
					  m.settings_changed["prefault_disable"] = v ? "Y" : "N";
					  return 0;
				  }}});
	if (mods.lowmemorykiller)
		sysfs_add_attrs("module/lowmemorykiller/parameters",
				{{"adj", 0, [](Model &m) { return m.gem.lmk_adj + "\n"; },
				  [](Model &m, const std::string &s) {
					  // Trimmed because the read adds its own newline: "7\n" is kept as "7" and
					  // reads back as "7\n".
					  m.gem.lmk_adj = sysfs_trim(s);
					  m.settings_changed["lowmemorykiller_adj"] = m.gem.lmk_adj;
					  return 0;
				  }}});
}

} // namespace emu
