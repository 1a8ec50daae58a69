#include "machine/board.h"

#include <cstdio>

#include "power/i2c.h"
#include "sysfs/tree.h"
#include "zq70_drm.h"

namespace emu {

namespace {

// The kinds the model serves.
const NodeKind *const kNodeKinds[] = {&kDrmNode, &kKmsgNode, &kConsoleNode, &kMsrNode, &kI2cNode};

// The GPU's PCI function, from its description.
PciGpu gpu_function(const GpuDesc &g)
{
	return {static_cast<uint16_t>(g.vendor_id), static_cast<uint16_t>(g.device_id),
		static_cast<uint8_t>(g.revision), g.mmio_size, g.aperture_size, g.gen == 2};
}

// The driver's debugfs directory of each of its nodes: GEM's controls,
// power's information and status files, the forcewake hold where the
// machine lets a program take it, and the display's files on a primary
// node.
void add_debugfs(Model &m)
{
	for (const DrmNode &n : m.drm.nodes)
		if (n.ours) {
			gem_add_debugfs("kernel/debug/dri/" + std::to_string(n.minor));
			power_add_debugfs(m, "kernel/debug/dri/" + std::to_string(n.minor));
			if (m.machine.power.forcewake_user)
				power_add_forcewake("kernel/debug/dri/" + std::to_string(n.minor));
			if (!n.render)
				display_add_debugfs(m, "kernel/debug/dri/" + std::to_string(n.minor));
		}
}

// Each subsystem adds what the machine has of it to /sys; the card
// directories (the driver's primary nodes) hold power's frequency files and
// the display's connectors.
void add_sysfs(Model &m)
{
	pci_add_sysfs(m, gpu_function(m.machine.gpu));
	drm_add_sysfs(m);
	add_debugfs(m);
	gem_add_sysfs(m);
	std::vector<std::string> cards;
	for (const DrmNode &n : m.drm.nodes)
		if (n.ours && !n.render) {
			cards.push_back(drm_node_dir(n));
			display_add_sysfs(m, cards.back(), "card" + std::to_string(n.minor));
		}
	power_add_sysfs(m, cards);
	sysfs_add_virtual_chardevs(m.machine.power.msr);
}

// What each part does at suspend to RAM and at resume, in this order.
struct SuspendHooks {
	void (*suspend)(Model &m);
	void (*resume)(Model &m);
};
const SuspendHooks kSuspendHooks[] = {{gem_suspend, gem_suspend_faults}, {regs_suspend, regs_resume}};

// Suspend to RAM and resume, as the rtcwake stand-in asks: the GPU finishes
// its work before the machine sleeps, each part suspends, and each resumes.
void suspend_to_ram(Ctx &x, int seconds)
{
	(void)seconds;
	Model &m = x.m;
	power_suspend(m);
	x.block([&] { return gpu_idle(m); });
	kmsg_add(m, 6, "PM: suspend entry (deep)");
	for (const SuspendHooks &h : kSuspendHooks)
		h.suspend(m);
	for (const SuspendHooks &h : kSuspendHooks)
		h.resume(m);
	kmsg_add(m, 6, "PM: suspend exit");
	power_update(m);
}

// The driver's request table: GEM's rows and the display's.
std::array<DrmIoctl, kDrmDriverRequests> driver_table()
{
	std::array<DrmIoctl, kDrmDriverRequests> t = kGemRequestTable;
	t[DRM_ZQ70_GET_PIPE_FROM_CRTC_ID] = {"ZQ70_GET_PIPE_FROM_CRTC_ID", sizeof(drm_zq70_get_pipe_from_crtc_id), 0,
					     display_pipe_from_crtc};
	return t;
}

const std::array<DrmIoctl, kDrmDriverRequests> kDrmDriverTable = driver_table();

} // namespace

// The display's mode-setting table (display/kms.cpp), registered with the
// DRM core beside the driver's.
extern const std::array<DrmIoctl, kDrmModeRequests> kDrmModeTable;

Model::Model(Machine m)
	: board_(std::make_unique<Board>(std::move(m))), machine(machine_sections(board_->machine)),
	  drm(board_->drm), gem(board_->gem), gpu(board_->gpu), power(board_->power), display(board_->display),
	  regs(board_->regs), hooks{gpu_retire, gpu_next_event, suspend_to_ram, add_sysfs}, node_kinds(kNodeKinds)
{
	PciGpu pci = gpu_function(machine.gpu);
	regs_init(*this, pci_gpu_mmio_resource(pci), pci.mmio_size);
	drm.open_file = gem_open_file;
	drm.release_file = display_release_file;
	drm.activity = power_note_activity;
	drm.wait_vblank = display_wait_vblank;
	drm.driver_table = kDrmDriverTable.data();
	drm.mode_table = kDrmModeTable.data();
	drm.prime_find = gem_prime_find;
	drm.timestamp_monotonic = machine.display.timestamp_monotonic;
	drm.universal_planes = machine.display.universal_planes;
	power.ddc_ports = display_ddc_ports;
	power.ddc_edid = display_ddc_edid;
	const GpuDesc &g = machine.gpu;
	power.gpu_info = {.vendor_id = g.vendor_id,
			  .device_id = g.device_id,
			  .revision = g.revision,
			  .gen = g.gen,
			  .fences = g.fences,
			  .has_bsd = g.has_bsd,
			  .has_blt = g.has_blt,
			  .has_vebox = g.has_vebox,
			  .llc = g.llc,
			  .aliasing_ppgtt = g.aliasing_ppgtt};
	power.runtime_suspend_hooks = {gem_runtime_suspend};
	power.runtime_resume_hooks = {display_runtime_resume, gem_runtime_resume};
	drm_init(*this);
	power_init(*this);
	display_init(*this);
	kmsg_add(*this, 5, "Linux version 6.1.0 (emulated machine " + machine.name + ")");
	char id[16];
	snprintf(id, sizeof id, "%04x", machine.gpu.device_id);
	kmsg_add(*this, 6, std::string("zq70 0000:00:02.0: initialised, device id 0x") + id);
}

Model::~Model()
{
	display_timer_stop(*this);
	gpu_stop(*this);
	// The files go while the parts are there: an object unbinds itself from
	// GEM's space as its last reference goes.
	files.clear();
	board_.reset();
}

} // namespace emu
