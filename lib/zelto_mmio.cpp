#include "zelto_mmio.h"

#include "vrk_core.h"
#include "zelto_chipset.h"

#include <errno.h>
#include <fcntl.h>
#include <pciaccess.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

void *mmio;

struct _mmio_data mmio_data;

void zelto_map_file(const char *file)
{
    struct stat st;
    int fd;

    fd = open(file, O_RDWR);
    if (fd == -1) {
        fprintf(stderr, "Couldn't open %s: %s\n", file, strerror(errno));
        exit(1);
    }
    if (fstat(fd, &st) != 0) {
        fprintf(stderr, "Couldn't mmap %s: %s\n", file, strerror(errno));
        exit(1);
    }
    /* Private: writes change the process's view, never the image. */
    mmio = mmap(NULL, (size_t)st.st_size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (mmio == MAP_FAILED) {
        mmio = NULL;
        fprintf(stderr, "Couldn't mmap %s: %s\n", file, strerror(errno));
        exit(1);
    }
    close(fd);
}

void zelto_get_mmio(struct pci_device *pci_dev)
{
    uint32_t devid = pci_dev->device_id;
    int gen = zelto_gen(devid);
    int mmio_bar, mmio_size, error;

    /* Generation 2 has its registers behind the second BAR. */
    mmio_bar = gen == 2 ? 1 : 0;
    /* Unsigned on purpose: an unknown device (-1) gets the larger window. */
    mmio_size = (unsigned)gen < 5 ? 512 * 1024 : 2 * 1024 * 1024;

    error = pci_device_map_range(pci_dev, pci_dev->regions[mmio_bar].base_addr, mmio_size,
                                 PCI_DEV_MAP_FLAG_WRITABLE, &mmio);
    if (error != 0) {
        fprintf(stderr, "Couldn't map MMIO region: %s\n", strerror(error));
        exit(1);
    }
}

/* The forcewake file of the first GPU directory under root. */
static int find_debugfs_path(const char *root)
{
    struct stat sb;

    for (int n = 0; n < 16; n++) {
        snprintf(mmio_data.debugfs_path, sizeof(mmio_data.debugfs_path), "%s/%i/", root, n);
        snprintf(mmio_data.debugfs_forcewake_path, sizeof(mmio_data.debugfs_forcewake_path),
                 "%s/%i/zq70_forcewake_user", root, n);
        if (stat(mmio_data.debugfs_forcewake_path, &sb) == 0)
            return 0;
        mmio_data.debugfs_path[0] = '\0';
        mmio_data.debugfs_forcewake_path[0] = '\0';
    }

    return -1;
}

static bool zq70_loaded(void)
{
    struct stat sb;

    if (stat("/sys/module/zq70/", &sb) != 0)
        return false;
    /* The platform's directory test, spelt out as its macro expands. */
    vrk_internal_assert(((((sb.st_mode)) & 0170000) == (0040000)));
    return true;
}

static int get_forcewake_lock(void)
{
    if (find_debugfs_path("/sys/kernel/debug/dri") == 0 || find_debugfs_path("/debug/dri") == 0) {
        mmio_data.key = open(mmio_data.debugfs_forcewake_path, O_RDONLY);
        mmio_data.key_held = mmio_data.key != -1;
        return 0;
    }

    fprintf(stderr, "Couldn't find path to dri/debugfs entry\n");
    if (zq70_loaded()) {
        fprintf(stderr, "zq70 loaded; not proceeding.\n");
        return -1;
    }
    /* No driver, nothing to hold: the caller wakes the GPU itself. */
    mmio_data.key = ZELTO_FAKEWAKE_KEY;
    mmio_data.key_held = false;
    return 0;
}

static void release_forcewake_lock(void)
{
    if (mmio_data.key_held)
        close(mmio_data.key);
    mmio_data.key_held = false;
}

int zelto_register_access_init(struct pci_device *pci_dev, int safe)
{
    if (mmio == NULL)
        zelto_get_mmio(pci_dev);
    vrk_internal_assert(mmio != ((void *)0));

    if (mmio_data.inited)
        return -1;

    mmio_data.zq70_devid = pci_dev->device_id;
    /* Generations 2 and 3 (and unknown devices) have no map: their access
     * goes unchecked. */
    if (safe && zelto_gen(mmio_data.zq70_devid) > 3) {
        mmio_data.safe = true;
        mmio_data.map = zelto_get_register_map(mmio_data.zq70_devid);
    } else {
        mmio_data.safe = false;
    }

    if (get_forcewake_lock() != 0)
        return -1;

    mmio_data.inited++;
    return 0;
}

void zelto_register_access_fini(void)
{
    /* Only a set-up that succeeded has anything to end: a refused one
     * counted nothing and holds nothing. */
    if (mmio_data.inited <= 0)
        return;
    release_forcewake_lock();
    mmio_data.inited--;
}

int zelto_register_access_needs_fakewake(void)
{
    return mmio_data.key == ZELTO_FAKEWAKE_KEY;
}

static void check_access(void)
{
    vrk_internal_assert(mmio_data.inited);
    /* From generation 6 the registers need the forcewake file actually
     * opened (or no driver at all). */
    if (zelto_gen(mmio_data.zq70_devid) > 5)
        vrk_internal_assert(mmio_data.key != -1);
}

uint32_t zelto_register_read(uint32_t reg)
{
    check_access();

    if (mmio_data.safe && !zelto_get_register_range(mmio_data.map, reg, ZELTO_RANGE_READ)) {
        fprintf(stderr, "Register read blocked for safety (*0x%08x)\n", reg);
        return 0xffffffff;
    }

    return *(volatile uint32_t *)((volatile char *)mmio + reg);
}

void zelto_register_write(uint32_t reg, uint32_t val)
{
    check_access();

    if (mmio_data.safe && !zelto_get_register_range(mmio_data.map, reg, ZELTO_RANGE_WRITE)) {
        fprintf(stderr, "Register write blocked for safety (*0x%08x = 0x%x)\n", reg, val);
        return;
    }

    *(volatile uint32_t *)((volatile char *)mmio + reg) = val;
}
