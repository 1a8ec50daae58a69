// zelto_pciids.h: the GPU vendor's PCI identifiers as this project knows them.
//
// Every value in this file is this project's own invention: the vendor ID,
// the 148 device IDs of generations 2 to 9, the generation-8 family byte and
// its variant codes, and the PCH high bytes. They follow the structure the
// library relies on (how many IDs each generation has, which named parts
// exist and how large they are), not any real product list. The library and
// the emulated machine both take their IDs from here, so a description of an
// emulated GPU and the library's view of it cannot drift apart.
//
// Everything is constexpr: the table is expanded and checked at compile time.
#ifndef ZELTO_PCIIDS_H
#define ZELTO_PCIIDS_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// PCI vendor ID of the GPU vendor (GPU function and PCH alike).
inline constexpr uint16_t ZELTO_VENDOR_ID = 0x2E70;

// PCH generations the library tells apart.
enum pch_type {
	PCH_NONE = 0,
	PCH_PKA = 1,
	PCH_PKB = 2,
	PCH_PKC = 3,
};

// Named parts that code tests for by role. One device ID carries at most
// one of these.
enum zelto_role : uint32_t {
	ZELTO_ROLE_NONE = 0,
	// The five-ID generation-3 family that needs the aperture evicted
	// before a blit into a mappable object.
	ZELTO_ROLE_GEN3_FAMILY = 1u << 0,
	// The first generation-4 family: its desktop group (four IDs) and its
	// mobile group (two IDs), the two earliest generation-4 groups.
	ZELTO_ROLE_GEN4_FIRST = 1u << 1,
	// The Tolmark parts (a subset of generation 7).
	ZELTO_ROLE_TOLMARK = 1u << 2,
	// Generation 8 by the family byte rule: every generation-8 GPU other
	// than the low-power SoC part.
	ZELTO_ROLE_GEN8_FAMILY = 1u << 3,
	// The low-power generation-8 SoC part: four consecutive IDs.
	ZELTO_ROLE_GEN8_LP = 1u << 4,
};

namespace zelto_pciids {

// One table entry: the IDs v with (v & ~dontcare) in [id, id + run).
// Entries use either don't-care bits (run 1) or a run (dontcare 0).
struct group {
	uint16_t id;
	uint16_t dontcare;
	uint16_t run;
	int8_t gen;
	uint32_t roles;
};

// The generation-8 family: high byte FAMILY_BYTE, bits 7-4 from 0 to 3, low
// nibble one of the six variant codes (4 x 6 = 24 IDs).
inline constexpr uint16_t GEN8_FAMILY_BYTE = 0x8C00;
inline constexpr std::array<uint8_t, 6> GEN8_VARIANTS = {0x2, 0x3, 0x6, 0x9, 0xB, 0xE};
inline constexpr unsigned GEN8_FAMILY_ROWS = 4; // bits 7-4 take 0..3

inline constexpr group groups[] = {
	// generation 2
	{0x2A02, 0x0000, 1, 2, ZELTO_ROLE_NONE},
	{0x2A05, 0x0000, 1, 2, ZELTO_ROLE_NONE},
	{0x2A18, 0x0001, 1, 2, ZELTO_ROLE_NONE},
	// generation 3
	{0x3A20, 0x000A, 1, 3, ZELTO_ROLE_NONE},
	{0x3A31, 0x0004, 1, 3, ZELTO_ROLE_NONE},
	{0x3A40, 0x0000, 5, 3, ZELTO_ROLE_GEN3_FAMILY},
	// generation 4: first family (desktop, mobile), then the later parts
	{0x4A00, 0x0006, 1, 4, ZELTO_ROLE_GEN4_FIRST},
	{0x4A80, 0x0001, 1, 4, ZELTO_ROLE_GEN4_FIRST},
	{0x4B10, 0x0000, 5, 4, ZELTO_ROLE_NONE},
	// generation 5: the device pair
	{0x5A40, 0x0008, 1, 5, ZELTO_ROLE_NONE},
	// generation 6
	{0x6A10, 0x0003, 1, 6, ZELTO_ROLE_NONE},
	{0x6A24, 0x0008, 1, 6, ZELTO_ROLE_NONE},
	{0x6A3F, 0x0000, 1, 6, ZELTO_ROLE_NONE},
	// generation 7: the first parts, the low-power run, then Tolmark
	{0x7A50, 0x0007, 1, 7, ZELTO_ROLE_NONE},
	{0x7A60, 0x000B, 1, 7, ZELTO_ROLE_NONE},
	{0x7A70, 0x0000, 6, 7, ZELTO_ROLE_NONE},
	{0x7C00, 0x0023, 1, 7, ZELTO_ROLE_TOLMARK},
	{0x7C04, 0x0023, 1, 7, ZELTO_ROLE_TOLMARK},
	{0x7C08, 0x0023, 1, 7, ZELTO_ROLE_TOLMARK},
	{0x7D00, 0x0023, 1, 7, ZELTO_ROLE_TOLMARK},
	{0x7D04, 0x0023, 1, 7, ZELTO_ROLE_TOLMARK},
	{0x7D08, 0x0023, 1, 7, ZELTO_ROLE_TOLMARK},
	// generation 8: the family (by rule, see GEN8_FAMILY_BYTE) and the
	// low-power SoC part
	{0x8F30, 0x0000, 4, 8, ZELTO_ROLE_GEN8_LP},
	// generation 9
	{0x9A00, 0x0007, 1, 9, ZELTO_ROLE_NONE},
	{0x9A10, 0x0003, 1, 9, ZELTO_ROLE_NONE},
	{0x9A20, 0x0000, 3, 9, ZELTO_ROLE_NONE},
};

// PCH classification by the high byte of the PCH's device ID.
struct pch_byte {
	uint16_t high; // device ID & 0xff00
	pch_type type;
};
inline constexpr pch_byte pch_bytes[] = {
	{0x3C00, PCH_PKA},
	{0x4C00, PCH_PKB},
	{0x4D00, PCH_PKB},
	{0x5C00, PCH_PKC},
	{0x5D00, PCH_PKC},
};

// One expanded device ID.
struct entry {
	uint16_t id;
	int8_t gen;
	uint32_t roles;
};

inline constexpr bool gen8_family_rule(uint32_t devid)
{
	if (devid > 0xffff || (devid & 0xff00) != GEN8_FAMILY_BYTE)
		return false;
	if (((devid >> 4) & 0xf) >= GEN8_FAMILY_ROWS)
		return false;
	for (uint8_t v : GEN8_VARIANTS)
		if ((devid & 0xf) == v)
			return true;
	return false;
}

namespace detail {

constexpr size_t group_size(const group &g)
{
	size_t n = g.run;
	for (uint16_t m = g.dontcare; m; m &= m - 1)
		n *= 2;
	return n;
}

constexpr size_t count_ids()
{
	size_t n = GEN8_FAMILY_ROWS * GEN8_VARIANTS.size();
	for (const group &g : groups)
		n += group_size(g);
	return n;
}

} // namespace detail

inline constexpr size_t COUNT = detail::count_ids();

namespace detail {

// All IDs, ordered by generation and then by value.
constexpr std::array<entry, COUNT> expand()
{
	std::array<entry, COUNT> out{};
	size_t n = 0;
	for (const group &g : groups) {
		// Walk every subset of the don't-care bits.
		uint16_t sub = 0;
		do {
			for (uint16_t r = 0; r < g.run; r++)
				out[n++] = {static_cast<uint16_t>((g.id | sub) + r), g.gen, g.roles};
			sub = static_cast<uint16_t>((sub - g.dontcare) & g.dontcare);
		} while (sub != 0);
	}
	for (unsigned row = 0; row < GEN8_FAMILY_ROWS; row++)
		for (uint8_t v : GEN8_VARIANTS)
			out[n++] = {static_cast<uint16_t>(GEN8_FAMILY_BYTE | row << 4 | v), 8,
				    ZELTO_ROLE_GEN8_FAMILY};
	std::sort(out.begin(), out.end(), [](const entry &a, const entry &b) {
		return a.gen != b.gen ? a.gen < b.gen : a.id < b.id;
	});
	return out;
}

constexpr std::array<entry, COUNT> by_id(std::array<entry, COUNT> a)
{
	std::sort(a.begin(), a.end(), [](const entry &x, const entry &y) { return x.id < y.id; });
	return a;
}

} // namespace detail

// Every device ID of the table, ordered by generation, then by value.
inline constexpr std::array<entry, COUNT> all = detail::expand();

// The same IDs ordered by value, for lookups.
inline constexpr std::array<entry, COUNT> sorted = detail::by_id(all);

// The table entry of devid, or nullptr.
inline constexpr const entry *find(uint32_t devid)
{
	if (devid > 0xffff)
		return nullptr;
	size_t lo = 0, hi = COUNT;
	while (lo < hi) {
		size_t mid = lo + (hi - lo) / 2;
		if (sorted[mid].id < devid)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo < COUNT && sorted[lo].id == devid ? &sorted[lo] : nullptr;
}

// The IDs of one generation (empty for a generation without IDs).
inline constexpr std::span<const entry> of_gen(int gen)
{
	size_t first = 0;
	while (first < COUNT && all[first].gen < gen)
		first++;
	size_t last = first;
	while (last < COUNT && all[last].gen == gen)
		last++;
	return std::span<const entry>(all.data() + first, last - first);
}

inline constexpr size_t count_role(uint32_t role)
{
	size_t n = 0;
	for (const entry &e : all)
		n += (e.roles & role) != 0;
	return n;
}

// The lowest ID carrying role (0 when none does).
inline constexpr uint16_t first_with_role(uint32_t role)
{
	for (const entry &e : sorted)
		if (e.roles & role)
			return e.id;
	return 0;
}

// A device ID that is in no generation: the first family-byte ID with bits
// 7-4 past the family's rows. Handy for describing an unsupported GPU.
inline constexpr uint16_t NOT_IN_TABLE =
	GEN8_FAMILY_BYTE | GEN8_FAMILY_ROWS << 4 | 0x2;

} // namespace zelto_pciids

// Generation 2 to 9 of a device ID, or -1 when it is not in the table.
inline constexpr int zelto_pciid_gen(uint32_t devid)
{
	const zelto_pciids::entry *e = zelto_pciids::find(devid);
	return e ? e->gen : -1;
}

inline constexpr bool zelto_pciid_is_gen(uint32_t devid, int gen)
{
	return zelto_pciid_gen(devid) == gen;
}

inline constexpr bool zelto_pciid_has_role(uint32_t devid, uint32_t role)
{
	const zelto_pciids::entry *e = zelto_pciids::find(devid);
	return e && (e->roles & role) != 0;
}

// The video ring exists from generation 5 on.
inline constexpr bool zelto_pciid_has_bsd_ring(uint32_t devid)
{
	return zelto_pciid_gen(devid) >= 5;
}

// The blitter ring exists from generation 6 on.
inline constexpr bool zelto_pciid_has_blt_ring(uint32_t devid)
{
	return zelto_pciid_gen(devid) >= 6;
}

inline constexpr bool zelto_is_tolmark(uint32_t devid)
{
	return zelto_pciid_has_role(devid, ZELTO_ROLE_TOLMARK);
}

inline constexpr bool zelto_is_gen8lp(uint32_t devid)
{
	return zelto_pciid_has_role(devid, ZELTO_ROLE_GEN8_LP);
}

// Generation 8 other than the low-power SoC part.
inline constexpr bool zelto_is_gen8_family(uint32_t devid)
{
	return zelto_pciid_has_role(devid, ZELTO_ROLE_GEN8_FAMILY);
}

inline constexpr bool zelto_is_gen4_first(uint32_t devid)
{
	return zelto_pciid_has_role(devid, ZELTO_ROLE_GEN4_FIRST);
}

inline constexpr bool zelto_is_gen3_family(uint32_t devid)
{
	return zelto_pciid_has_role(devid, ZELTO_ROLE_GEN3_FAMILY);
}

// PCH kind of a PCH device ID, by its high byte.
inline constexpr pch_type zelto_pch_from_devid(uint32_t pch_devid)
{
	for (const zelto_pciids::pch_byte &p : zelto_pciids::pch_bytes)
		if ((pch_devid & 0xff00) == p.high)
			return p.type;
	return PCH_NONE;
}

// The table's structure, checked where it is written.
namespace zelto_pciids::detail {

constexpr bool unique()
{
	for (size_t i = 1; i < COUNT; i++)
		if (sorted[i - 1].id == sorted[i].id)
			return false;
	return true;
}

constexpr bool groups_well_formed()
{
	for (const group &g : groups) {
		if ((g.id & g.dontcare) != 0 || g.run == 0)
			return false;
		if (g.dontcare != 0 && g.run != 1)
			return false;
		unsigned bits = 0;
		for (uint16_t m = g.dontcare; m; m &= m - 1)
			bits++;
		if (bits > 3)
			return false;
	}
	return true;
}

} // namespace zelto_pciids::detail

static_assert(zelto_pciids::COUNT == 148);
static_assert(zelto_pciids::detail::unique(), "a device ID in two entries");
static_assert(zelto_pciids::detail::groups_well_formed());
static_assert(zelto_pciids::of_gen(2).size() == 4);
static_assert(zelto_pciids::of_gen(3).size() == 11);
static_assert(zelto_pciids::of_gen(4).size() == 11);
static_assert(zelto_pciids::of_gen(5).size() == 2);
static_assert(zelto_pciids::of_gen(6).size() == 7);
static_assert(zelto_pciids::of_gen(7).size() == 70);
static_assert(zelto_pciids::of_gen(8).size() == 28);
static_assert(zelto_pciids::of_gen(9).size() == 15);
static_assert(zelto_pciids::count_role(ZELTO_ROLE_GEN8_FAMILY) == 24);
static_assert(zelto_pciids::count_role(ZELTO_ROLE_GEN8_LP) == 4);
static_assert(zelto_pciids::count_role(ZELTO_ROLE_GEN4_FIRST) == 6);
static_assert(zelto_pciids::count_role(ZELTO_ROLE_GEN3_FAMILY) == 5);
static_assert(zelto_pciid_gen(zelto_pciids::NOT_IN_TABLE) == -1);

#endif // ZELTO_PCIIDS_H
