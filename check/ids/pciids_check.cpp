// The structure of the device-ID table: counts, families, ring rules and the
// named parts, checked against an independent reading of the group rows.
#include "zelto_pciids.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace {

using namespace zelto_pciids;

// Membership straight from the rows, without the expanded arrays.
int oracle_gen(uint32_t v)
{
	// The subtraction is unsigned, so a value below the row's ID wraps to a huge number and fails
	// the comparison with the run. With no don't-care bits and a run of 4, offsets 0 to 3 match
	// and 4 does not.
	for (const group &g : groups)
		if (v <= 0xffff && uint32_t(v & ~uint32_t(g.dontcare)) - g.id < g.run)
			return g.gen;
	return gen8_family_rule(v) ? 8 : -1;
}

// Keeps the order of the table, which the low-power test relies on when it compares neighbours.
// The role is tested as a bit, so an entry with several roles shows up in the list of each.
std::vector<uint16_t> ids_with(uint32_t role)
{
	std::vector<uint16_t> v;
	for (const entry &e : all)
		if (e.roles & role)
			v.push_back(e.id);
	return v;
}

TEST(PciIds, LookupAgreesWithTheRowsForEveryValue)
{
	int found = 0;
	// Going past 0xffff repeats each 16-bit value with bit 16 set, which catches a lookup that
	// truncates its argument and would count matches twice.
	for (uint32_t v = 0; v <= 0x1ffff; v++) {
		ASSERT_EQ(zelto_pciid_gen(v), oracle_gen(v)) << std::hex << v;
		found += zelto_pciid_gen(v) != -1;
	}
	EXPECT_EQ(found, 148);
	EXPECT_EQ(zelto_pciid_gen(0), -1);
	EXPECT_EQ(zelto_pciid_gen(0xffffffffu), -1);
	EXPECT_EQ(zelto_pciid_gen(0x10000u | all[0].id), -1) << "upper bits are not ignored";
}

TEST(PciIds, CountsPerGenerationAndNoDuplicates)
{
	const std::map<int, size_t> expected = {{2, 4},  {3, 11}, {4, 11}, {5, 2},
						{6, 7},  {7, 70}, {8, 28}, {9, 15}};
	std::map<int, size_t> counted;
	std::set<uint16_t> seen;
	for (const entry &e : all) {
		counted[e.gen]++;
		EXPECT_TRUE(seen.insert(e.id).second) << std::hex << e.id << " listed twice";
	}
	// Comparing whole maps also catches an entry of an unexpected generation, since counting it
	// adds a key. The expected sizes add up to the 148 checked next.
	EXPECT_EQ(counted, expected);
	EXPECT_EQ(seen.size(), 148u);

	for (int gen = 2; gen <= 9; gen++) {
		auto span = of_gen(gen);
		EXPECT_EQ(span.size(), expected.at(gen)) << "generation " << gen;
		for (const entry &e : span)
			EXPECT_EQ(zelto_pciid_gen(e.id), gen);
	}
	for (int gen : {-1, 0, 1, 10})
		EXPECT_TRUE(of_gen(gen).empty()) << "generation " << gen;
}

TEST(PciIds, RowsUseOneToThreeDontCareBitsOrARun)
{
	for (const group &g : groups) {
		int bits = __builtin_popcount(g.dontcare);
		// The oracle clears these bits in the value before comparing, so a row whose ID had one of
		// them set could not match as a single masked ID.
		EXPECT_EQ(g.id & g.dontcare, 0) << std::hex << g.id;
		if (bits) {
			// A mask of n bits already covers 2^n IDs, so 3 bits give 8; a masked row therefore
			// keeps a run of 1.
			EXPECT_TRUE(bits <= 3 && g.run == 1) << std::hex << g.id;
		} else {
			// A run of 0 would make the row match nothing.
			EXPECT_GE(g.run, 1) << std::hex << g.id;
		}
	}
}

TEST(PciIds, Gen8FamilyRule)
{
	// The low byte must be clear so that OR-ing in each low value below yields 256 distinct IDs.
	EXPECT_EQ(GEN8_FAMILY_BYTE & 0xff, 0);
	EXPECT_EQ(std::set<uint8_t>(GEN8_VARIANTS.begin(), GEN8_VARIANTS.end()).size(), 6u);
	int members = 0;
	for (uint32_t low = 0; low <= 0xff; low++) {
		uint32_t v = GEN8_FAMILY_BYTE | low;
		bool variant = false;
		for (uint8_t c : GEN8_VARIANTS)
			variant |= (low & 0xf) == c;
		// Rows 4 to 15 of the family byte are outside the table.
		bool want = (low >> 4) <= 3 && variant;
		EXPECT_EQ(zelto_pciid_gen(v), want ? 8 : -1) << std::hex << v;
		EXPECT_EQ(zelto_is_gen8_family(v), want) << std::hex << v;
		members += want;
	}
	// Four rows (0 to 3) times six distinct variants. With the four low-power IDs this makes the
	// 28 of generation 8.
	EXPECT_EQ(members, 24);
	EXPECT_EQ(zelto_pciid_gen(NOT_IN_TABLE), -1);
}

TEST(PciIds, LowPowerGen8IsFourConsecutiveIdsOutsideTheFamily)
{
	std::vector<uint16_t> lp = ids_with(ZELTO_ROLE_GEN8_LP);
	ASSERT_EQ(lp.size(), 4u);
	for (size_t i = 0; i < lp.size(); i++) {
		EXPECT_EQ(lp[i], lp[0] + i);
		EXPECT_EQ(zelto_pciid_gen(lp[i]), 8);
		EXPECT_TRUE(zelto_is_gen8lp(lp[i]));
		EXPECT_FALSE(zelto_is_gen8_family(lp[i]));
		EXPECT_FALSE(gen8_family_rule(lp[i]));
	}
	// Generation 8 is exactly the family plus the low-power part.
	for (const entry &e : of_gen(8))
		EXPECT_NE(zelto_is_gen8lp(e.id), zelto_is_gen8_family(e.id)) << std::hex << e.id;
}

TEST(PciIds, RingRules)
{
	int bsd = 0, blt = 0;
	for (const entry &e : all) {
		bsd += zelto_pciid_has_bsd_ring(e.id);
		blt += zelto_pciid_has_blt_ring(e.id);
		if (e.gen <= 4) {
			EXPECT_FALSE(zelto_pciid_has_bsd_ring(e.id)) << std::hex << e.id;
			EXPECT_FALSE(zelto_pciid_has_blt_ring(e.id)) << std::hex << e.id;
		}
	}
	// The totals pin the later generations too: 148 entries less the 26 of generations 2 to 4
	// leave 122, so each remaining one must have the BSD ring. Taking off the two of generation 5
	// gives 120 for BLT.
	EXPECT_EQ(bsd, 122);
	EXPECT_EQ(blt, 120);
	// Without this, an empty span would let the loop below pass without checking anything.
	ASSERT_EQ(of_gen(5).size(), 2u);
	for (const entry &e : of_gen(5)) {
		EXPECT_TRUE(zelto_pciid_has_bsd_ring(e.id)) << std::hex << e.id;
		EXPECT_FALSE(zelto_pciid_has_blt_ring(e.id)) << std::hex << e.id;
	}
	EXPECT_FALSE(zelto_pciid_has_bsd_ring(NOT_IN_TABLE));
	EXPECT_FALSE(zelto_pciid_has_blt_ring(NOT_IN_TABLE));
}

// The parts other code names by role: their sizes and where they sit.
TEST(PciIds, NamedParts)
{
	struct part {
		uint32_t role;
		bool (*is)(uint32_t);
		size_t size; // 0: not fixed, only non-empty
		int gen;
	};
	const part parts[] = {
		{ZELTO_ROLE_GEN3_FAMILY, zelto_is_gen3_family, 5, 3},
		{ZELTO_ROLE_GEN4_FIRST, zelto_is_gen4_first, 6, 4},
		{ZELTO_ROLE_TOLMARK, zelto_is_tolmark, 0, 7},
		{ZELTO_ROLE_GEN8_FAMILY, zelto_is_gen8_family, 24, 8},
		{ZELTO_ROLE_GEN8_LP, zelto_is_gen8lp, 4, 8},
	};
	for (const part &p : parts) {
		std::vector<uint16_t> ids = ids_with(p.role);
		if (p.size) {
			EXPECT_EQ(ids.size(), p.size) << "role " << p.role;
		}
		EXPECT_FALSE(ids.empty()) << "role " << p.role;
		// Strictly smaller, so a predicate that merely tested the generation would fail the
		// comparison over the whole table below.
		EXPECT_LT(ids.size(), of_gen(p.gen).size()) << "role " << p.role << " is a true subset";
		EXPECT_EQ(count_role(p.role), ids.size());
		// The expected result is the numerically smallest ID, whatever the table order, and 0 when
		// no entry has the role; the empty case must be tested before the iterator is
		// dereferenced.
		EXPECT_EQ(first_with_role(p.role), ids.empty() ? 0 : *std::min_element(ids.begin(), ids.end()));
		for (uint16_t id : ids) {
			EXPECT_EQ(zelto_pciid_gen(id), p.gen) << std::hex << id;
			EXPECT_TRUE(p.is(id)) << std::hex << id;
		}
		// The predicate holds for nothing else.
		for (const entry &e : all)
			EXPECT_EQ(p.is(e.id), (e.roles & p.role) != 0) << std::hex << e.id;
		EXPECT_FALSE(p.is(NOT_IN_TABLE));
		EXPECT_FALSE(p.is(0));
	}
	// Tolmark leaves other generation-7 parts, which take the other
	// render-copy settings.
	EXPECT_GT(of_gen(7).size(), ids_with(ZELTO_ROLE_TOLMARK).size());
}

// The first generation-4 family is the two earliest generation-4 groups: a
// desktop group and a mobile group.
TEST(PciIds, FirstGen4FamilyIsTwoGroups)
{
	// Holds addresses of the rows themselves, so the loops must take them by reference for the
	// identity comparison below to work.
	std::vector<const group *> rows;
	for (const group &g : groups)
		if (g.roles & ZELTO_ROLE_GEN4_FIRST)
			rows.push_back(&g);
	ASSERT_EQ(rows.size(), 2u);
	for (const group &g : groups)
		if (g.gen == 4) {
			EXPECT_EQ(&g, rows[0]) << "the family's groups come first";
			break;
		}
}

TEST(PciIds, PchHighBytes)
{
	std::map<pch_type, int> per_type;
	std::set<uint16_t> bytes;
	std::set<uint16_t> gpu_bytes;
	for (const entry &e : all)
		gpu_bytes.insert(e.id & 0xff00);
	for (const pch_byte &p : pch_bytes) {
		EXPECT_EQ(p.high & 0xff, 0);
		EXPECT_TRUE(bytes.insert(p.high).second) << std::hex << p.high;
		// A high byte shared with a GPU would make a device ID ambiguous between the two kinds.
		EXPECT_FALSE(gpu_bytes.count(p.high)) << std::hex << p.high << " is also a GPU byte";
		per_type[p.type]++;
		EXPECT_EQ(zelto_pch_from_devid(p.high), p.type);
		// The low byte must not affect the result, so it is tried as zero, mixed and all ones.
		EXPECT_EQ(zelto_pch_from_devid(p.high | 0x5a), p.type);
		EXPECT_EQ(zelto_pch_from_devid(p.high | 0xff), p.type);
	}
	EXPECT_EQ(per_type, (std::map<pch_type, int>{{PCH_PKA, 1}, {PCH_PKB, 2}, {PCH_PKC, 2}}));
	// Walks all 256 high bytes; the 251 that are not listed must give no PCH type.
	for (uint32_t high = 0; high <= 0xff00; high += 0x100)
		if (!bytes.count(high)) {
			EXPECT_EQ(zelto_pch_from_devid(high | 0x11), PCH_NONE) << std::hex << high;
		}
}

TEST(PciIds, VendorIdIsAUsableValue)
{
	EXPECT_NE(ZELTO_VENDOR_ID, 0x0000);
	// All ones is what a PCI configuration read returns when no device answers, so it cannot
	// identify a vendor.
	EXPECT_NE(ZELTO_VENDOR_ID, 0xffff);
}

} // namespace
