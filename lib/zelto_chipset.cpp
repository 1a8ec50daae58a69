/*
 * Works out which GPU the machine has, from the PCI bus through libpciaccess or from the driver's
 * chipset ID, which an environment variable can replace. The tables in zelto_pciids.h turn IDs
 * into a generation or PCH kind. zelto_check_pch does not initialise the PCI library itself, so
 * zelto_get_pci_device has to run first. The memory totals come from sysinfo and need no such
 * set-up.
 */
#include "zelto_chipset.h"

#include "vrk_core.h"
#include "zq70_drm.h"

#include <err.h>
#include <errno.h>
#include <math.h>
#include <pciaccess.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sysinfo.h>

enum pch_type zelto_pch = PCH_NONE;

struct pci_device *zelto_get_pci_device(void)
{
	struct pci_device *pci_dev;
	int error;

	error = pci_system_init();
	vrk_fail_on_f(error != 0, "Couldn't initialize PCI system\n");

	/* The GPU normally sits at 0:2.0; look there first. */
	pci_dev = pci_device_find_by_slot(0, 0, 2, 0);
	if (pci_dev == NULL || pci_dev->vendor_id != ZELTO_VENDOR_ID) {
		struct pci_device_iterator *iter;
		struct pci_id_match match;

		match.vendor_id = ZELTO_VENDOR_ID;
		match.device_id = PCI_MATCH_ANY;
		match.subvendor_id = PCI_MATCH_ANY;
		match.subdevice_id = PCI_MATCH_ANY;
		// Only the base class byte is compared, so any display controller of this vendor matches,
		// whatever its subclass.
		match.device_class = 0x3 << 16;
		match.device_class_mask = 0xff << 16;
		match.match_data = 0;

		iter = pci_id_match_iterator_create(&match);
		pci_dev = pci_device_next(iter);
		pci_iterator_destroy(iter);
	}
	if (pci_dev == NULL)
		errx(1, "Couldn't find graphics card");

	error = pci_device_probe(pci_dev);
	vrk_fail_on_f(error != 0, "Couldn't probe graphics card\n");

	if (pci_dev->vendor_id != ZELTO_VENDOR_ID)
		errx(1, "Graphics card is non-zelto");

	return pci_dev;
}

uint32_t zelto_devid_from_string(const char *s)
{
	double v = strtod(s, NULL);

	// Truncating before the range check lets 4294967295.5 through as 0xffffffff and turns -0.5
	// into 0.
	v = trunc(v);
	if (!isfinite(v) || v < 0.0 || v > 4294967295.0)
		return 0;
	return (uint32_t)v;
}

uint32_t zelto_get_drm_devid(int fd)
{
	const char *override;
	drm_zq70_getparam_t gp;
	int devid = 0;
	int ret;

	override = getenv("ZELTO_DEVID_OVERRIDE");
	if (override)
		return zelto_devid_from_string(override);

	memset(&gp, 0, sizeof(gp));
	gp.param = ZQ70_PARAM_CHIPSET_ID;
	gp.value = &devid;
	ret = ioctl(fd, DRM_IOCTL_ZQ70_GETPARAM, &gp);
	vrk_assert(ret == 0);
	errno = 0;

	return devid;
}

int zelto_gen(uint32_t devid)
{
	return zelto_pciid_gen(devid);
}

void zelto_check_pch(void)
{
	struct pci_device *pch_dev;

	pch_dev = pci_device_find_by_slot(0, 0, 31, 0);
	// zelto_pch keeps its earlier value on this path.
	if (pch_dev == NULL || pch_dev->vendor_id != ZELTO_VENDOR_ID)
		return;

	zelto_pch = zelto_pch_from_devid(pch_dev->device_id);
}

uint64_t zelto_get_total_ram_mb(void)
{
	struct sysinfo sysinf;
	int ret;

	ret = sysinfo(&sysinf);
	vrk_internal_assert(ret == 0);

	// Widening before the multiplication avoids overflow where long is 32 bits: 2097152 units of
	// 4096 bytes give 8192.
	return ((uint64_t)sysinf.totalram * sysinf.mem_unit) >> 20;
}

uint64_t zelto_get_total_swap_mb(void)
{
	struct sysinfo sysinf;
	int ret;

	ret = sysinfo(&sysinf);
	vrk_internal_assert(ret == 0);

	return ((uint64_t)sysinf.totalswap * sysinf.mem_unit) >> 20;
}
