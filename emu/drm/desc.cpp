/*
 * Replaces the list in mc with the entries of "cards"; without that key the list stays as it was,
 * by default card 0 alone.
 */
#include "drm/desc.h"

#include "core/desc.h"
#include "core/sections.h"

namespace emu {

void parse_drm(Desc &d, MachineSections &mc)
{
	if (!d.has("cards"))
		return;
	mc.drm.cards.clear();
	for (Desc &c : d.objects("cards")) {
		CardDesc cd;
		c.get("index", cd.index);
		c.get("driver", cd.driver);
		c.get("render", cd.render);
		// Index 63 gives render minor 191, so primary and render minors never overlap.
		if (cd.index < 0 || cd.index > 63)
			c.fail("index", "out of range");
		for (const CardDesc &other : mc.drm.cards)
			if (other.index == cd.index)
				c.fail("index", "card" + std::to_string(cd.index) + " is listed twice");
		c.finish();
		mc.drm.cards.push_back(cd);
	}
}

} // namespace emu
