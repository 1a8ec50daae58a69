// zelto_bufmgr_internal.h: the parts of the buffer manager that need no
// kernel, kept apart so that they can be checked on their own.
#ifndef ZELTO_BUFMGR_INTERNAL_H
#define ZELTO_BUFMGR_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zelto_bufmgr.h"

namespace zelto_bufmgr {

constexpr unsigned long kPageSize = 4096;
// Objects larger than the last bucket are never cached.
constexpr unsigned long kLargestBucket = 64ul << 20;
// A cached object not reused within this time is freed.
constexpr int64_t kCacheExpiryNs = 1000000000;

constexpr unsigned long page_round(unsigned long size)
{
	return (size + kPageSize - 1) & ~(kPageSize - 1);
}

// Bucket sizes: 4, 8 and 12 KiB, then four steps per power of two
// (p, 1.25p, 1.5p, 1.75p for p from 16 KiB) up to kLargestBucket, so that an
// object is at most a quarter larger than asked and objects of similar sizes
// share a bucket.
inline std::vector<unsigned long> bucket_sizes()
{
	std::vector<unsigned long> s = {4096, 8192, 12288};
	for (unsigned long p = 16384; p <= kLargestBucket; p *= 2) {
		s.push_back(p);
		if (p == kLargestBucket)
			break;
		s.push_back(p + p / 4);
		s.push_back(p + p / 2);
		s.push_back(p + 3 * p / 4);
	}
	return s;
}

// Index of the smallest bucket that holds size bytes, or -1 when none does
// (size 0 or larger than the last bucket).
inline int bucket_for_size(const std::vector<unsigned long> &sizes, unsigned long size)
{
	if (size == 0)
		return -1;
	for (size_t i = 0; i < sizes.size(); i++)
		if (sizes[i] >= size)
			return static_cast<int>(i);
	return -1;
}

// The validation list of a submission: every object reachable from the
// batch through relocations, each once, an object's own targets before it,
// and the batch itself last. children(node) gives a node's relocation
// targets in the order they were emitted. Iterative, so a long chain of
// objects relocating to one another cannot exhaust the stack; a target that
// points back at an object already on the path (the batch included) is not
// visited again.
template <class Node, class Children>
std::vector<Node *> flatten_relocation_tree(Node *root, Children children)
{
	std::vector<Node *> out;
	std::unordered_set<Node *> seen;
	// Each frame: node and the index of its next child to look at.
	std::vector<std::pair<Node *, size_t>> stack;
	seen.insert(root);
	stack.emplace_back(root, 0);
	while (!stack.empty()) {
		auto &[node, next] = stack.back();
		const auto &kids = children(node);
		if (next < kids.size()) {
			Node *kid = kids[next++];
			if (kid && seen.insert(kid).second)
				stack.emplace_back(kid, 0);
			continue;
		}
		out.push_back(node);
		stack.pop_back();
	}
	return out;
}

// The annotations kept with a batch object (for dumps and checks).
std::vector<drm_zelto_aub_annotation> bo_annotations(drm_zelto_bo *bo);

} // namespace zelto_bufmgr

#endif
