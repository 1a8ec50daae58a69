/* The manager's header as a C program sees it: the object's fields under
 * their C names, and a call that needs no GPU. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "zelto_bufmgr.h"

static void *mapping_of(const drm_zelto_bo *bo) { return bo->virtual; }

int main(void)
{
	drm_zelto_bo bo = {0};
	int fd = open("/dev/null", O_RDWR);
	drm_zelto_bufmgr *m;

	if (fd < 0 || mapping_of(&bo) != NULL || bo.offset64 != 0)
		return 1;
	m = drm_zelto_bufmgr_gem_init(fd, 4096);
	close(fd);
	if (m != NULL) {
		fprintf(stderr, "a manager on /dev/null\n");
		return 1;
	}
	drm_zelto_bo_unreference(NULL);
	printf("C API ok\n");
	return 0;
}
