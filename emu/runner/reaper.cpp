// The run's reaper: the process between the runner and its command. It is
// the subreaper of everything the command starts, forwards the runner's
// signals to the command, and when the command ends kills and reaps what it
// left running before it hands the command's status to the runner. If the
// runner dies (even by SIGKILL), the kernel tells the reaper, which takes the
// whole run down with it: no process of a run outlives zq70-emu.
//
// It is forked from the multithreaded runner and does not exec, so it keeps
// to async-signal-safe calls: raw system calls on buffers of its own stack.
#include "runner/hosting.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace emu {

namespace {

// The signal the kernel sends the reaper when the runner dies.
int death_signal() { return SIGRTMIN + 3; }

void put(char *&p, const char *end, const char *s)
{
	while (*s && p < end)
		*p++ = *s++;
}

// Kills every child of the reaper (the command's leftovers, reparented to
// it) and reaps them, round after round, since a killed process's own
// children come to the reaper next. Gives up after about a second of
// processes that do not die (stuck in the kernel).
void kill_children()
{
	char path[64] = "/proc/self/task/";
	{
		char *p = path + strlen(path);
		char num[16];
		int n = 0;
		for (pid_t v = getpid(); v > 0; v /= 10)
			num[n++] = static_cast<char>('0' + v % 10);
		while (n > 0)
			*p++ = num[--n];
		put(p, path + sizeof path - 1, "/children");
		*p = 0;
	}
	for (int round = 0; round < 1000; round++) {
		bool any = false;
		int fd = open(path, O_RDONLY | O_CLOEXEC);
		if (fd >= 0) {
			char buf[8192];
			long pid = 0;
			bool in_num = false;
			for (;;) {
				ssize_t k = read(fd, buf, sizeof buf);
				if (k <= 0)
					break;
				for (ssize_t i = 0; i < k; i++) {
					if (buf[i] >= '0' && buf[i] <= '9') {
						pid = pid * 10 + (buf[i] - '0');
						in_num = true;
					} else if (in_num) {
						kill(static_cast<pid_t>(pid), SIGKILL);
						any = true;
						pid = 0;
						in_num = false;
					}
				}
			}
			if (in_num) {
				kill(static_cast<pid_t>(pid), SIGKILL);
				any = true;
			}
			close(fd);
		}
		int status;
		while (waitpid(-1, &status, WNOHANG) > 0) {
		}
		if (!any)
			return;
		struct timespec ms = {0, 1000000};
		nanosleep(&ms, nullptr);
	}
}

[[noreturn]] void exec_command(const ReaperRun &r)
{
	sigprocmask(SIG_SETMASK, r.mask, nullptr);
	signal(SIGPIPE, SIG_DFL);
	if (r.stdin_fd >= 0)
		dup2(r.stdin_fd, 0);
	execvpe(r.argv[0], r.argv, r.envp);
	// As shells do: 127 when there is no such program, 126 when it cannot be
	// executed.
	int e = errno;
	char msg[512];
	char *p = msg, *end = msg + sizeof msg - 1;
	put(p, end, "zq70-emu: cannot run ");
	put(p, end, r.argv[0]);
	put(p, end, ": ");
	const char *why = strerrordesc_np(e);
	put(p, end, why ? why : "error");
	put(p, end, "\n");
	ssize_t ignored = write(2, msg, static_cast<size_t>(p - msg));
	(void)ignored;
	_exit(e == ENOENT || e == ENOTDIR ? 127 : 126);
}

} // namespace

void reaper_main(const ReaperRun &r)
{
	sigset_t set;
	sigemptyset(&set);
	for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		sigaddset(&set, s);
	sigaddset(&set, death_signal());
	sigprocmask(SIG_BLOCK, &set, nullptr);
	prctl(PR_SET_CHILD_SUBREAPER, 1);
	prctl(PR_SET_PDEATHSIG, death_signal());
	if (getppid() != r.runner)
		_exit(1);
	int sfd = signalfd(-1, &set, SFD_CLOEXEC);
	pid_t cmd = fork();
	if (cmd == 0)
		exec_command(r);
	int status = 0;
	bool ended = cmd < 0;
	if (cmd < 0)
		status = 125 << 8; // as an exit status of 125: the machine could not run it
	while (!ended && sfd >= 0) {
		struct signalfd_siginfo si;
		ssize_t k = read(sfd, &si, sizeof si);
		if (k != sizeof si)
			continue;
		int sig = static_cast<int>(si.ssi_signo);
		if (sig == death_signal()) {
			kill_children();
			_exit(1);
		}
		if (sig != SIGCHLD) {
			kill(cmd, sig);
			continue;
		}
		int st;
		pid_t p;
		while ((p = waitpid(-1, &st, WNOHANG)) > 0)
			if (p == cmd) {
				status = st;
				ended = true;
			}
	}
	kill_children();
	ssize_t ignored = write(r.status_fd, &status, sizeof status);
	(void)ignored;
	_exit(0);
}

} // namespace emu
