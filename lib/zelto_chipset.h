/*
 * GPU identification: the GPU's PCI function, its device ID (with an
 * environment override for running on other hardware), its generation and
 * ring set from the device-ID table, the PCH kind, and the machine's RAM and
 * swap totals.
 */
#ifndef ZELTO_CHIPSET_H
#define ZELTO_CHIPSET_H

#include <stdint.h>

#include "zelto_pciids.h"

struct pci_device;

#ifdef __cplusplus
extern "C" {
#endif

/* Probes the GPU's PCI function afresh on every call. */
struct pci_device *zelto_get_pci_device(void);

/* The device ID tests work with: ZELTO_DEVID_OVERRIDE when set, else the
 * kernel's chipset ID for fd. */
uint32_t zelto_get_drm_devid(int fd);

/* Generation 2 to 9 of devid, or -1 for an ID outside the table. */
int zelto_gen(uint32_t devid);

/* PCH kind, PCH_NONE until zelto_check_pch finds one. */
extern enum pch_type zelto_pch;
void zelto_check_pch(void);

uint64_t zelto_get_total_ram_mb(void);
uint64_t zelto_get_total_swap_mb(void);

/*
 * The override's conversion: a number as strtod reads it (decimal, "0x"
 * hexadecimal, exponent forms), truncated toward zero. Text that is not a
 * number, and values that are not finite or lie outside 0 to 0xffffffff,
 * give 0: nothing outside that range has a meaningful device ID, and
 * converting such a double to an integer would be undefined.
 */
uint32_t zelto_devid_from_string(const char *s);

#ifdef __cplusplus
}
#endif

/* Ring presence judged from the device ID alone. */
#define HAS_BSD_RING(devid) (zelto_pciid_has_bsd_ring(devid))
#define HAS_BLT_RING(devid) (zelto_pciid_has_blt_ring(devid))

#endif /* ZELTO_CHIPSET_H */
