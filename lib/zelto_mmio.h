/*
 * Direct CPU access to the GPU's registers: the register window (a PCI BAR)
 * or a file holding an image of the register space mapped into the process,
 * the driver's user forcewake held while access is set up, and 32-bit reads
 * and writes, checked in safe mode against the generation's register map.
 *
 *     zelto_register_access_init(zelto_get_pci_device(), 1);
 *     uint32_t v = zelto_register_read(0x2000);
 *     zelto_register_access_fini();
 *
 * Set-up failures print to standard error and exit with status 1; misuse
 * (an access before set-up) aborts with the failed condition.
 */
#ifndef ZELTO_MMIO_H
#define ZELTO_MMIO_H

#include <stdbool.h>
#include <stdint.h>

#include "zelto_reg_map.h"

struct pci_device;

#ifdef __cplusplus
extern "C" {
#endif

/* Base of the mapped register window; a register at byte offset reg is the
 * 32-bit word at mmio + reg. NULL until mapped, never unmapped. */
extern void *mmio;

/* The key of a set-up that holds no driver forcewake: never a descriptor. */
#define ZELTO_FAKEWAKE_KEY 0x2468ACE0

struct _mmio_data {
    int inited; /* set-up count: 0 or 1 */
    bool safe;
    char debugfs_path[4096];           /* "<root>/<n>/", empty when none */
    char debugfs_forcewake_path[4096]; /* the user forcewake file there */
    uint32_t zq70_devid;
    struct zelto_register_map map; /* safe mode only */
    /* The forcewake handle: an open descriptor of the forcewake file, -1
     * when that file did not open, or ZELTO_FAKEWAKE_KEY. */
    int key;
    /* Whether key is a descriptor this module opened and has to close
     * (any descriptor, 0 included, is a valid key). */
    bool key_held;
};
extern struct _mmio_data mmio_data;

void zelto_get_mmio(struct pci_device *pci_dev);
void zelto_map_file(const char *file);

/* 0 on success; -1 when already set up, or when the driver is loaded but
 * its forcewake file is nowhere to be found. */
int zelto_register_access_init(struct pci_device *pci_dev, int safe);
/* Ends a successful set-up; without one it does nothing. */
void zelto_register_access_fini(void);
/* 1 when no driver forcewake is held (the fake key): a caller that needs
 * the GPU awake must wake it itself. */
int zelto_register_access_needs_fakewake(void);

uint32_t zelto_register_read(uint32_t reg);
void zelto_register_write(uint32_t reg, uint32_t val);

#ifdef __cplusplus
}
#endif

#endif /* ZELTO_MMIO_H */
