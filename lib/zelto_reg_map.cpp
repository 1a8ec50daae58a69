/*
 * Picks the register table that fits a device's generation and looks up offsets in it. A caller
 * first gets a map by device id, then passes that map by value with each offset and access mode;
 * the answer is a pointer to the matching row or NULL. The tables are constant and the lookup
 * changes nothing, so maps and rows need no freeing.
 */
#include "zelto_reg_map.h"

#include "zelto_chipset.h"

#include <stdio.h>
#include <stdlib.h>

#define RW ZELTO_RANGE_RW
// Reserved rows carry no access bits, so they fail a read or write lookup, yet they keep the table
// free of gaps.
#define RSVD ZELTO_RANGE_RSVD

/* Generation 6 and later. */
const struct zelto_register_range gen6_gt_register_map[] = {
    {0x00000, 0x00FFF, RW},   {0x01000, 0x00FFF, RSVD}, {0x02000, 0x00FFF, RW},
    {0x03000, 0x001FF, RW},   {0x03200, 0x00DFF, RW},   {0x04000, 0x00FFF, RW},
    {0x05000, 0x0017F, RW},   {0x05180, 0x00E7F, RW},   {0x06000, 0x01FFF, RW},
    {0x08000, 0x007FF, RW},   {0x08800, 0x000FF, RSVD}, {0x08900, 0x006FF, RW},
    {0x09000, 0x00FFF, RSVD}, {0x0A000, 0x00FFF, RW},   {0x0B000, 0x04FFF, RSVD},
    {0x10000, 0x01FFF, RW},   {0x12000, 0x003FF, RW},   {0x12400, 0x00BFF, RW},
    {0x13000, 0x00FFF, RW},   {0x14000, 0x00FFF, RW},   {0x15000, 0x0CFFF, RW},
    {0x22000, 0x00FFF, RW},   {0x23000, 0x00FFF, RSVD}, {0x24000, 0x00FFF, RW},
    {0x25000, 0x0AFFF, RSVD}, {0x30000, 0x0FFFF, RW},   {0x40000, 0x0FFFF, RW},
    {0x50000, 0x0FFFF, RW},   {0x60000, 0x0FFFF, RW},   {0x70000, 0x03FFF, RW},
    {0x74000, 0x8BFFF, RSVD}, {0x100000, 0x07FFF, RW},  {0x108000, 0x37FFF, RSVD},
    {0x140000, 0x3FFFF, RW},  {0, 0, ZELTO_RANGE_END},
};

/* The later generation-4 parts and generation 5. */
const struct zelto_register_range gen4_register_map[] = {
    {0x00000, 0x00FFF, RW},   {0x01000, 0x00FFF, RSVD}, {0x02000, 0x00FFF, RW},
    {0x03000, 0x001FF, RW},   {0x03200, 0x00DFF, RW},   {0x04000, 0x003FF, RW},
    {0x04400, 0x00BFF, RW},   {0x05000, 0x00FFF, RW},   {0x06000, 0x00FFF, RW},
    {0x07000, 0x003FF, RW},   {0x07400, 0x014FF, RW},   {0x08900, 0x006FF, RSVD},
    {0x09000, 0x00FFF, RSVD}, {0x0A000, 0x00FFF, RW},   {0x0B000, 0x04FFF, RSVD},
    {0x10000, 0x03FFF, RW},   {0x14000, 0x1BFFF, RSVD}, {0x30000, 0x0FFFF, RW},
    {0x40000, 0x1FFFF, RSVD}, {0x60000, 0x0FFFF, RW},   {0x70000, 0x02FFF, RW},
    {0x73000, 0x00FFF, RW},   {0x74000, 0x0BFFF, RSVD}, {0, 0, ZELTO_RANGE_END},
};

/* The first generation-4 family: the same but for 0x4000 to 0x4FFF. */
const struct zelto_register_range gen_kvtn_register_map[] = {
    {0x00000, 0x00FFF, RW},   {0x01000, 0x00FFF, RSVD}, {0x02000, 0x00FFF, RW},
    {0x03000, 0x001FF, RW},   {0x03200, 0x00DFF, RW},   {0x04000, 0x003FF, RSVD},
    {0x04400, 0x00BFF, RSVD}, {0x05000, 0x00FFF, RW},   {0x06000, 0x00FFF, RW},
    {0x07000, 0x003FF, RW},   {0x07400, 0x014FF, RW},   {0x08900, 0x006FF, RSVD},
    {0x09000, 0x00FFF, RSVD}, {0x0A000, 0x00FFF, RW},   {0x0B000, 0x04FFF, RSVD},
    {0x10000, 0x03FFF, RW},   {0x14000, 0x1BFFF, RSVD}, {0x30000, 0x0FFFF, RW},
    {0x40000, 0x1FFFF, RSVD}, {0x60000, 0x0FFFF, RW},   {0x70000, 0x02FFF, RW},
    {0x73000, 0x00FFF, RW},   {0x74000, 0x0BFFF, RSVD}, {0, 0, ZELTO_RANGE_END},
};

struct zelto_register_map zelto_get_register_map(uint32_t devid)
{
    struct zelto_register_map map;
    int gen = zelto_gen(devid);

    // The order of tests matters: the first generation-4 family must be caught before the general
    // test for generations above 3, which would hand it a table that opens 0x4000 to 0x4FFF.
    if (gen > 5) {
        map.map = gen6_gt_register_map;
        // One past the table's last row: 0x140000 + 0x3FFFF + 1. Change it together with the
        // table.
        map.top = 0x180000;
    } else if (zelto_is_gen4_first(devid)) {
        map.map = gen_kvtn_register_map;
        map.top = 0x80000;
    } else if (gen > 3) {
        map.map = gen4_register_map;
        map.top = 0x80000;
    } else {
        fprintf(stderr, "Gen2/3 Ranges are not supported. Please use unsafe access.");
        // Ending here keeps a map with unset fields from being returned.
        abort();
    }
    // Offsets must be multiples of 4; the lookup also uses this value as the distance to a
    // register's last byte.
    map.alignment_mask = 0x3;

    return map;
}

// Scans the rows in order. If the row holding the offset lacks a requested mode bit, the scan
// moves on, meets a higher base or the end row, and gives NULL. For example, a read at 0x31FC ends
// at 0x31FF, exactly the last byte of the row at 0x3000, so that row is returned.
const struct zelto_register_range *zelto_get_register_range(struct zelto_register_map map,
                                                            uint32_t offset, int mode)
{
    const struct zelto_register_range *range;
    uint32_t align = map.alignment_mask;

    if (offset & align)
        return NULL;
    if (offset >= map.top)
        return NULL;

    // The end row has base 0, so only its flag can stop the scan.
    for (range = map.map; !(range->flags & ZELTO_RANGE_END); range++) {
        // Rows are sorted by base, so no later one can hold the offset.
        if (range->base > offset)
            break;
        /* The whole register must lie inside the row. */
        if (offset + align <= range->base + range->size &&
            (range->flags & (uint32_t)mode) == (uint32_t)mode)
            return range;
    }

    return NULL;
}
