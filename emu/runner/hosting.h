// The runner's hosting of a run (hosting.cpp) and the suspend stand-in
// (rtcwake.cpp).
#ifndef ZQ70_EMU_RUNNER_HOSTING_H
#define ZQ70_EMU_RUNNER_HOSTING_H

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace emu {

class Model;

// A fresh tmpfs over /dev with the host's ordinary nodes and the machine's.
bool setup_dev(Model &m, std::string &err);
// The stand-in over every rtcwake of the host (or first on the PATH).
void bind_rtcwake(Model &m, std::vector<std::string> &extra_path, const std::string &run_dir);
// A closed, null or empty standard input.
bool stdin_is_empty();

// What the run's reaper runs (reaper.cpp): the command, its environment
// and standard input (-1: the runner's), the runner's pid, and where the
// command's wait status goes.
struct ReaperRun {
	char **argv;
	char **envp;
	int stdin_fd;
	int status_fd;
	pid_t runner;
	const sigset_t *mask; // the signal mask the command starts with
};
// In the forked reaper: runs the command and never returns.
[[noreturn]] void reaper_main(const ReaperRun &r);

int rtcwake_main(int argc, char **argv);

} // namespace emu

#endif
