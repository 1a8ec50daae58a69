/*
 * zq70_debugfs.h: the values of the zq70 driver's debugfs test controls, as
 * this project declares them: the flags that the drop-caches file takes and
 * the value of the ring-stop file. The test library writes them and the
 * emulated machine reads them, so both include this one header.
 *
 * Valid C11 and C++.
 */
#ifndef ZQ70_DEBUGFS_H
#define ZQ70_DEBUGFS_H

/* Flags of the drop-caches control. */
#define DROP_UNBOUND 0x1
#define DROP_BOUND 0x2
#define DROP_RETIRE 0x4
#define DROP_ACTIVE 0x8
#define DROP_ALL (DROP_UNBOUND | DROP_BOUND | DROP_RETIRE | DROP_ACTIVE)

/* The value of the ring-stop control. Bits 29-8 are never valid. */
enum stop_ring_flags {
    STOP_RING_NONE = 0x00,
    STOP_RING_RENDER = (1 << 0),
    STOP_RING_BSD = (1 << 1),
    STOP_RING_BLT = (1 << 2),
    STOP_RING_VEBOX = (1 << 3),
    STOP_RING_ALL = 0xff,
    STOP_RING_ALLOW_ERRORS = (1 << 30),
    STOP_RING_ALLOW_BAN = (1u << 31),
    STOP_RING_DEFAULTS = STOP_RING_ALL | STOP_RING_ALLOW_ERRORS,
};

#endif
