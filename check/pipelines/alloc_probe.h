// Included ahead of each pipeline module that pipeline_alloc_checks builds
// again from the library's sources: the allocator's write position is seen
// through a probe, so that the check learns the alignment every state
// record asks for where it is allocated.
//
// A record's offset alone does not tell its alignment: a record that
// follows a 64-byte boundary lands there whatever alignment up to 64 it
// asks for. So each read of the position in the state area answers one
// byte past the next 64-byte boundary; the allocator then rounds up from
// there, and the record lands exactly its alignment above that boundary.
// The write that follows a read is the record's offset, the one after it
// (when there is one) its end. The layout the pipeline then builds is not
// its usual one: only the alignments and sizes are looked at.
//
// PROBE_FIELD, defined for the modules only, names the position the module
// allocates from (ptr, or state in the generation-7 copy, which names it
// itself after this header).
#pragma once

#include "zelto_batchbuffer.h"

#include <stdint.h>

struct probe_pos {
    struct zelto_batchbuffer *batch;
    uint8_t *&pos;
    operator uint8_t *() const;        // a read of the position
    probe_pos &operator=(uint8_t *to); // a write
};

#ifdef PROBE_FIELD // in a pipeline module (the check itself sees the probe alone)
#define PIPELINE_STATE_POS(batch) (probe_pos{(batch), (batch)->PROBE_FIELD})
#include "pipeline_state.h"
#undef PIPELINE_STATE_POS
// The generation-7 copy defines the position itself; the same text again
// keeps its definition a harmless repeat.
#define PIPELINE_STATE_POS(batch) ((batch)->state)
#endif
