/*
 * The shader and media kernels of the render-copy and media-fill
 * pipelines, in this project's own instruction encoding. The pipelines copy
 * them into their batches; the emulated machine compares the kernel a
 * pipeline points at with the one defined here for it, since it runs no
 * instruction itself.
 *
 * Every instruction is 128 bits, four dwords:
 *   dword 0: 0x7a000000 | generation << 16 | operation << 8 | flags
 *   dword 1: destination register (bits 0-7), or the surface or sampler
 *            index of a message (bits 8-15)
 *   dword 2: first source register, or a message descriptor
 *   dword 3: second source register, or an immediate
 * Operations: 0x00 no-op, 0x01 plane interpolation of an attribute, 0x02
 * sample message, 0x03 render-target write message, 0x04 end of thread,
 * 0x05 move, 0x06 block write message, 0x07 replicate a byte across a
 * register. Flag 0x01 marks the last instruction of the kernel.
 */
#ifndef ZELTO_KERNELS_H
#define ZELTO_KERNELS_H

#include <stdint.h>

/*
 * Generation 6: affine interpolation of the texture coordinate for both
 * halves of a 16-pixel dispatch, one sample through sampler 0 and binding
 * table entry 1, the colour to the render target of entry 0. Payload from
 * register 6.
 */
static const uint32_t zelto_kernel_gen6_ps_nomask_affine[24][4] = {
    {0x7a060100, 0x00000010, 0x00000006, 0x00000002}, /* u, pixels 0-7 */
    {0x7a060100, 0x00000011, 0x00000006, 0x00000004}, /* u, pixels 8-15 */
    {0x7a060100, 0x00000012, 0x00000007, 0x00000002}, /* v, pixels 0-7 */
    {0x7a060100, 0x00000013, 0x00000007, 0x00000004}, /* v, pixels 8-15 */
    {0x7a060100, 0x00000014, 0x00000006, 0x00000003},
    {0x7a060100, 0x00000015, 0x00000006, 0x00000005},
    {0x7a060100, 0x00000016, 0x00000007, 0x00000003},
    {0x7a060100, 0x00000017, 0x00000007, 0x00000005},
    {0x7a060500, 0x00000020, 0x00000000, 0x00000000}, /* message header */
    {0x7a060500, 0x00000021, 0x00000010, 0x00000000},
    {0x7a060500, 0x00000022, 0x00000012, 0x00000000},
    {0x7a060500, 0x00000023, 0x00000014, 0x00000000},
    {0x7a060200, 0x00000130, 0x00000020, 0x00000001}, /* sample, entry 1 */
    {0x7a060200, 0x00000138, 0x00000024, 0x00000001},
    {0x7a060500, 0x00000040, 0x00000030, 0x00000000}, /* colour out */
    {0x7a060500, 0x00000041, 0x00000031, 0x00000000},
    {0x7a060500, 0x00000042, 0x00000032, 0x00000000},
    {0x7a060500, 0x00000043, 0x00000033, 0x00000000},
    {0x7a060500, 0x00000044, 0x00000038, 0x00000000},
    {0x7a060500, 0x00000045, 0x00000039, 0x00000000},
    {0x7a060500, 0x00000046, 0x0000003a, 0x00000000},
    {0x7a060500, 0x00000047, 0x0000003b, 0x00000000},
    {0x7a060300, 0x00000000, 0x00000040, 0x00000000}, /* write, entry 0 */
    {0x7a060401, 0x00000000, 0x00000000, 0x00000000},
};

/* Generation 7: interpolate u and v, sample (entry 1), write (entry 0). */
static const uint32_t zelto_kernel_gen7_ps[8][4] = {
    {0x7a070100, 0x00000010, 0x00000006, 0x00000002},
    {0x7a070100, 0x00000012, 0x00000006, 0x00000004},
    {0x7a070500, 0x00000020, 0x00000000, 0x00000000},
    {0x7a070500, 0x00000021, 0x00000010, 0x00000012},
    {0x7a070200, 0x00000130, 0x00000020, 0x00000001},
    {0x7a070500, 0x00000040, 0x00000030, 0x00000000},
    {0x7a070300, 0x00000000, 0x00000040, 0x00000000},
    {0x7a070401, 0x00000000, 0x00000000, 0x00000000},
};

/* Generation 8: the same in six instructions, the payload sent directly. */
static const uint32_t zelto_kernel_gen8_ps[6][4] = {
    {0x7a080100, 0x00000010, 0x00000006, 0x00000002},
    {0x7a080100, 0x00000012, 0x00000006, 0x00000004},
    {0x7a080200, 0x00000130, 0x00000010, 0x00000001},
    {0x7a080500, 0x00000040, 0x00000030, 0x00000000},
    {0x7a080300, 0x00000000, 0x00000040, 0x00000000},
    {0x7a080401, 0x00000000, 0x00000000, 0x00000000},
};

/*
 * Media, generation 7: the block origin from the object's two inline
 * dwords, a 16 x 16 block (immediate 0x000f000f: width - 1, height - 1),
 * the colour byte of the constant buffer replicated over the payload, one
 * block write to binding-table entry 0.
 */
static const uint32_t zelto_kernel_gen7_media[11][4] = {
    {0x7a070500, 0x00000020, 0x00000000, 0x00000000}, /* header */
    {0x7a070500, 0x00000021, 0x00000002, 0x00000000}, /* origin x */
    {0x7a070500, 0x00000022, 0x00000003, 0x00000000}, /* origin y */
    {0x7a070500, 0x00000023, 0x00000000, 0x000f000f}, /* block size */
    {0x7a070700, 0x00000030, 0x00000001, 0x00000000}, /* colour byte */
    {0x7a070700, 0x00000031, 0x00000001, 0x00000000},
    {0x7a070700, 0x00000032, 0x00000001, 0x00000000},
    {0x7a070700, 0x00000033, 0x00000001, 0x00000000},
    {0x7a070600, 0x00000000, 0x00000020, 0x00000030}, /* write, entry 0 */
    {0x7a070500, 0x0000007f, 0x00000000, 0x00000000},
    {0x7a070401, 0x00000000, 0x0000007f, 0x00000000},
};

/* Media, generation 8 and its low-power part (one kernel for both). */
static const uint32_t zelto_kernel_gen8_media[11][4] = {
    {0x7a080500, 0x00000020, 0x00000000, 0x00000000},
    {0x7a080500, 0x00000021, 0x00000002, 0x00000000},
    {0x7a080500, 0x00000022, 0x00000003, 0x00000000},
    {0x7a080500, 0x00000023, 0x00000000, 0x000f000f},
    {0x7a080700, 0x00000030, 0x00000001, 0x00000000},
    {0x7a080700, 0x00000031, 0x00000001, 0x00000000},
    {0x7a080700, 0x00000032, 0x00000001, 0x00000000},
    {0x7a080700, 0x00000033, 0x00000001, 0x00000000},
    {0x7a080600, 0x00000000, 0x00000020, 0x00000030},
    {0x7a080500, 0x0000007f, 0x00000000, 0x00000000},
    {0x7a080401, 0x00000000, 0x0000007f, 0x00000000},
};

#endif
