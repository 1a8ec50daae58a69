/*
 * Stand-ins for the pipelines' kernel words, under the names and sizes of
 * the kernel table the library shares with the emulated GPU, until that
 * table is in the tree: the pipelines copy the words into the batch and
 * never read them, and nothing here runs on hardware.
 *
 * Internal to the pipeline modules; not a public header.
 */
#ifndef PIPELINE_KERNEL_WORDS_H
#define PIPELINE_KERNEL_WORDS_H

#include <array>
#include <cstddef>
#include <cstdint>

/* n 128-bit instructions: distinct per kernel, never zero. */
template <size_t N>
constexpr std::array<uint32_t, N * 4> pipeline_kernel_stand_in(uint32_t tag)
{
    std::array<uint32_t, N * 4> w{};
    for (size_t i = 0; i < w.size(); i++)
        w[i] = tag << 24 | (uint32_t)i << 8 | 0x5a;
    return w;
}

static constexpr auto zelto_kernel_gen6_ps_nomask_affine = pipeline_kernel_stand_in<24>(0x06);
static constexpr auto zelto_kernel_gen7_ps = pipeline_kernel_stand_in<8>(0x07);
static constexpr auto zelto_kernel_gen8_ps = pipeline_kernel_stand_in<6>(0x08);
static constexpr auto zelto_kernel_gen7_media = pipeline_kernel_stand_in<11>(0x17);
static constexpr auto zelto_kernel_gen8_media = pipeline_kernel_stand_in<11>(0x18);

#endif /* PIPELINE_KERNEL_WORDS_H */
