/*
 * Register maps: per generation, which byte offsets of the register window
 * may be read and written. A map is a table of ranges sorted by base,
 * contiguous from offset 0 up to the map's top, ended by a row flagged
 * ZELTO_RANGE_END; safe register access checks every offset against it.
 */
#ifndef ZELTO_REG_MAP_H
#define ZELTO_REG_MAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELTO_RANGE_RSVD (0)
#define ZELTO_RANGE_READ (1 << 0)
#define ZELTO_RANGE_WRITE (1 << 1)
#define ZELTO_RANGE_RW (ZELTO_RANGE_READ | ZELTO_RANGE_WRITE)
#define ZELTO_RANGE_END (1u << 31)

/* The generation-7 L3 control register 1: this project's offset for it,
 * which the emulated machine's register image uses too. */
#define GEN7_L3CNTLREG1 0xB01C

/* One row: the offsets base to base + size (size is the length minus 1). */
struct zelto_register_range {
    uint32_t base;
    uint32_t size;
    uint32_t flags;
};

struct zelto_register_map {
    const struct zelto_register_range *map;
    uint32_t top;            /* first offset beyond the map */
    uint32_t alignment_mask; /* bits an offset must have clear */
};

/* The tables, for those that walk them. */
extern const struct zelto_register_range gen6_gt_register_map[];
extern const struct zelto_register_range gen4_register_map[];
extern const struct zelto_register_range gen_kvtn_register_map[];

/* The map of a device; generations 2 and 3 (and unknown devices) have none:
 * that is a misuse, and ends the process. */
struct zelto_register_map zelto_get_register_map(uint32_t devid);

/* The row that allows an access of mode (ZELTO_RANGE_READ or
 * ZELTO_RANGE_WRITE) at offset, or NULL. */
const struct zelto_register_range *zelto_get_register_range(struct zelto_register_map map,
                                                            uint32_t offset, int mode);

#ifdef __cplusplus
}
#endif

#endif /* ZELTO_REG_MAP_H */
