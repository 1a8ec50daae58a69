// The buffer manager's parts that need no kernel: cache bucket sizes and the
// validation list built from a relocation tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "zelto_bufmgr_internal.h"

using namespace zelto_bufmgr;

TEST(Buckets, SizesAreSortedPageMultiplesUpToTheLargest)
{
	auto s = bucket_sizes();
	// Stops the test before the fixed indexes below could run past a shorter table.
	ASSERT_GE(s.size(), 4u);
	EXPECT_EQ(s[0], 4096u);
	EXPECT_EQ(s[1], 8192u);
	EXPECT_EQ(s[2], 12288u);
	EXPECT_EQ(s[3], 16384u);
	EXPECT_EQ(s.back(), kLargestBucket);
	for (size_t i = 0; i < s.size(); i++) {
		EXPECT_EQ(s[i] % kPageSize, 0u) << s[i];
		if (i) {
			EXPECT_LT(s[i - 1], s[i]);
		}
	}
}

TEST(Buckets, SizeGoesToTheSmallestBucketThatHoldsIt)
{
	auto s = bucket_sizes();
	// Most sizes sit on or one byte past a bucket's edge. From 16384 up, the buckets step by a
	// quarter of the last power of two, so 16385 goes to 20480 and 1 MiB + 1 to 1 MiB + 256 KiB.
	struct Case {
		unsigned long size;
		long bucket; // expected bucket size, -1 = none
	} cases[] = {
		{0, -1},
		{1, 4096},
		{4096, 4096},
		{4097, 8192},
		{12289, 16384},
		{16385, 20480},
		{20481, 24576},
		{28673, 32768},
		{1u << 20, 1u << 20},
		{(1u << 20) + 1, (1u << 20) + (1u << 18)},
		{8u << 20, 8u << 20},
		{kLargestBucket - 1, static_cast<long>(kLargestBucket)},
		{kLargestBucket, static_cast<long>(kLargestBucket)},
		{kLargestBucket + 1, -1},
	};
	for (const Case &c : cases) {
		int i = bucket_for_size(s, c.size);
		if (c.bucket < 0) {
			EXPECT_EQ(i, -1) << c.size;
		} else {
			ASSERT_GE(i, 0) << c.size;
			EXPECT_EQ(s[i], static_cast<unsigned long>(c.bucket)) << c.size;
		}
	}
}

TEST(Buckets, NoObjectGrowsByMoreThanAQuarter)
{
	auto s = bucket_sizes();
	// Starts at 16384 because smaller sizes can grow by more: 1 byte takes 4096. The uneven step
	// lands at varied places between buckets; the second size is 22817, which goes to 24576 and
	// grows by 1759, under its quarter of 5704.
	for (unsigned long size = 16384; size <= kLargestBucket; size += size / 7 + 4093) {
		int i = bucket_for_size(s, size);
		ASSERT_GE(i, 0) << size;
		EXPECT_GE(s[i], size);
		EXPECT_LE(s[i] - size, size / 4) << size;
	}
}

// A relocation graph written as "node: targets..." lines.
struct Graph {
	std::map<std::string, std::vector<std::string>> edges;
	// Targets in the order given, repeats included. The pointers lead into nodes, so a copied
	// Graph would still point into the original.
	std::map<std::string, std::vector<std::string *>> kids;
	std::map<std::string, std::string> nodes; // name -> itself, stable addresses

	// The first pass gives every name a node, also those that appear only as targets. The second
	// takes their addresses, which std::map keeps valid as it grows.
	explicit Graph(const std::vector<std::pair<std::string, std::vector<std::string>>> &e)
	{
		for (auto &[n, ts] : e) {
			nodes[n] = n;
			for (auto &t : ts)
				nodes[t] = t;
		}
		for (auto &[n, ts] : e)
			for (auto &t : ts)
				kids[n].push_back(&nodes[t]);
	}
	std::vector<std::string> flatten(const std::string &root)
	{
		// The callback returns a reference, so the empty list for nodes without targets has to
		// outlive the call.
		static const std::vector<std::string *> none;
		auto order = flatten_relocation_tree<std::string>(
			&nodes[root], [&](std::string *n) -> const std::vector<std::string *> & {
				auto it = kids.find(*n);
				return it == kids.end() ? none : it->second;
			});
		std::vector<std::string> names;
		for (auto *n : order)
			names.push_back(*n);
		return names;
	}
};

TEST(ValidationList, EveryReachableObjectOnceTargetsFirstBatchLast)
{
	// The expected order has an object after its targets. For batch: state, dst and state: src,
	// dst, the walk lists src and dst, then state, skips the dst already listed and ends with
	// batch. In a cycle the link back to an object still being walked is ignored, so a and b give
	// b, a, batch.
	struct Case {
		const char *what;
		std::vector<std::pair<std::string, std::vector<std::string>>> edges;
		std::vector<std::string> expected;
	} cases[] = {
		{"batch alone", {{"batch", {}}}, {"batch"}},
		{"two targets in emission order", {{"batch", {"a", "b"}}}, {"a", "b", "batch"}},
		{"target emitted twice", {{"batch", {"a", "b", "a"}}}, {"a", "b", "batch"}},
		{"a target's own targets come first",
		 {{"batch", {"state", "dst"}}, {"state", {"src", "dst"}}},
		 {"src", "dst", "state", "batch"}},
		{"shared target reached twice", {{"batch", {"a", "b"}}, {"a", {"c"}}, {"b", {"c"}}},
		 {"c", "a", "b", "batch"}},
		{"batch relocating to itself", {{"batch", {"batch", "a"}}}, {"a", "batch"}},
		{"target pointing back at the batch",
		 {{"batch", {"a"}}, {"a", {"batch", "b"}}},
		 {"b", "a", "batch"}},
		{"cycle between targets", {{"batch", {"a"}}, {"a", {"b"}}, {"b", {"a"}}},
		 {"b", "a", "batch"}},
		{"unreachable objects are left out", {{"batch", {"a"}}, {"other", {"a", "x"}}},
		 {"a", "batch"}},
	};
	for (auto &c : cases) {
		Graph g(c.edges);
		EXPECT_EQ(g.flatten("batch"), c.expected) << c.what;
	}
}

TEST(ValidationList, LongChainDoesNotRecurse)
{
	// 200000 objects each relocating to the next: a recursive walk would
	// run out of stack long before the end.
	const int n = 200000;
	// Sized once and never grown, since kids holds pointers into it.
	std::vector<int> ids(n);
	std::vector<std::vector<int *>> kids(n);
	for (int i = 0; i < n; i++)
		ids[i] = i;
	for (int i = 0; i + 1 < n; i++)
		kids[i].push_back(&ids[i + 1]);
	auto order = flatten_relocation_tree<int>(
		&ids[0], [&](int *x) -> const std::vector<int *> & { return kids[*x]; });
	ASSERT_EQ(order.size(), static_cast<size_t>(n));
	// The last object has no targets and so comes first; the list is the chain reversed, with the
	// root at the end.
	EXPECT_EQ(*order.front(), n - 1);
	EXPECT_EQ(*order.back(), 0);
}
