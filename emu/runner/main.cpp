// zq70-emu: runs one command on a fresh emulated machine.
//
//   zq70-emu run [--machine FILE|NAME] [--fault NAME[=ARG]]... [--report FILE] -- COMMAND...
//
// Installed over the machine's rtcwake, the same binary is the suspend
// stand-in.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "core/server.h"
#include "machine/board.h"
#include "runner/hosting.h"
#include "sysfs/tree.h"

#ifndef ZQ70_EMU_SHIM_PATH
#define ZQ70_EMU_SHIM_PATH "libzq70emu.so"
#endif

extern char **environ;

namespace {

using namespace emu;

int usage()
{
	std::cerr << "usage: zq70-emu run [--machine FILE|NAME] [--fault NAME[=ARG]]... "
		     "[--report FILE] -- COMMAND...\n";
	return 2;
}

int die(const std::string &msg)
{
	std::cerr << "zq70-emu: " << msg << "\n";
	return 125;
}

struct Options {
	Machine machine = default_machine();
	std::string report;
	int report_fd = -1; // opened before the command runs: a report that cannot be written is a usage error
	char **command = nullptr;
};

// 0, or the status to exit with.
int parse_options(int argc, char **argv, Options &o)
{
	std::vector<std::pair<std::string, std::string>> faults;
	int i = 2;
	for (; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--") {
			i++;
			break;
		}
		if (a == "--machine" && i + 1 < argc) {
			std::string err;
			if (!load_machine(o.machine, argv[++i], err))
				return die(err);
		} else if (a == "--fault" && i + 1 < argc) {
			std::string f = argv[++i];
			size_t eq = f.find('=');
			faults.push_back({f.substr(0, eq), eq == std::string::npos ? "" : f.substr(eq + 1)});
		} else if (a == "--report" && i + 1 < argc) {
			o.report = argv[++i];
		} else {
			return usage();
		}
	}
	if (i >= argc)
		return usage();
	o.command = argv + i;
	for (auto &[n, v] : faults) {
		std::string err;
		if (!o.machine.faults.set(n, v, err))
			return die(err);
	}
	// The report is opened now, as the caller sees its path, so that a path
	// that cannot be written stops the run before its command.
	if (!o.report.empty()) {
		o.report_fd = open(o.report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (o.report_fd < 0)
			return die("cannot write report " + o.report + ": " + strerror(errno));
	}
	return 0;
}

// The command's environment: the shim preloaded ahead of whatever the
// caller preloads, the model's socket, and the stand-in first on the PATH
// when the host has no rtcwake.
std::vector<std::string> command_env(const std::string &sock, const std::vector<std::string> &extra_path)
{
	std::vector<std::string> env;
	std::string preload = ZQ70_EMU_SHIM_PATH;
	for (char **e = environ; *e; e++) {
		std::string s = *e;
		if (s.rfind("LD_PRELOAD=", 0) == 0) {
			preload += " " + s.substr(11);
			continue;
		}
		if (s.rfind(std::string(proto::kSocketEnv) + "=", 0) == 0)
			continue;
		if (s.rfind("PATH=", 0) == 0 && !extra_path.empty())
			s = "PATH=" + extra_path[0] + ":" + s.substr(5);
		env.push_back(s);
	}
#if defined(__SANITIZE_ADDRESS__)
	// This binary is also the machine's rtcwake, started with the shim
	// preloaded ahead of the sanitizer's runtime: let it start all the same.
	{
		std::string opts = "verify_asan_link_order=0";
		for (auto it = env.begin(); it != env.end(); ++it)
			if (it->rfind("ASAN_OPTIONS=", 0) == 0) {
				opts = it->substr(13) + ":" + opts;
				env.erase(it);
				break;
			}
		env.push_back("ASAN_OPTIONS=" + opts);
	}
#endif
	env.push_back("LD_PRELOAD=" + preload);
	env.push_back(std::string(proto::kSocketEnv) + "=" + sock);
	return env;
}

// The private mount namespace, with every mount private.
int enter_namespace()
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
		rl.rlim_cur = rl.rlim_max;
		setrlimit(RLIMIT_NOFILE, &rl);
	}
	if (unshare(CLONE_NEWNS) != 0)
		return die(std::string("cannot enter a private mount namespace: ") + strerror(errno));
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return die("cannot make the mounts private");
	return 0;
}

// ZQ70_EMU_FAIL_SETUP=STEP makes that set-up step fail, so that the checks
// can see every failure path end the run as it should.
bool fail_here(const char *step, std::string &err)
{
	const char *f = getenv("ZQ70_EMU_FAIL_SETUP");
	if (!f || strcmp(f, step) != 0)
		return false;
	err = std::string("set-up step ") + step + " failed as asked";
	return true;
}

// The machine: its /sys, its /dev, the device server, the resource files
// and the suspend stand-in.
int host_machine(Model &m, int host_sys, const std::string &sock, std::vector<std::string> &extra_path)
{
	std::string err;
	// The machine's /sys first: mounting it needs the host's /dev/fuse.
	if (fail_here("sysfs", err) || !sysfs_mount(m, host_sys, err))
		return die(err);
	if (fail_here("dev", err) || !setup_dev(m, err))
		return die(err);
	if (fail_here("server", err) || server_start(m, sock) != 0)
		return die(err.empty() ? "cannot start the device server" : err);
	if (fail_here("resources", err) || !pci_bind_resources(err) || !regs_attach(m, err))
		return die(err);
	bind_rtcwake(m, extra_path, m.run_dir);
	return 0;
}

pid_t g_reaper = -1;

void forward(int sig)
{
	if (g_reaper > 0)
		kill(g_reaper, sig);
}

// The signals zq70-emu passes on to its command. They are held from the
// start of the run until the reaper is there to take them, so that one sent
// while the machine is set up, or just as the command starts, still reaches
// the command (and the run still ends with its report).
const int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Runs the command under the run's reaper and waits for it: its exit
// status, or 128 + the signal that ended it. orig: the signal mask before
// the forwarded signals were held.
int run_command(char **command, std::vector<std::string> &env, const sigset_t &orig)
{
	std::vector<char *> envp;
	for (auto &s : env)
		envp.push_back(s.data());
	envp.push_back(nullptr);
	int never[2] = {-1, -1};
	if (stdin_is_empty() && pipe2(never, O_CLOEXEC) != 0)
		return die("pipe");
	int status_pipe[2];
	if (pipe2(status_pipe, O_CLOEXEC) != 0)
		return die("pipe");
	ReaperRun r{command, envp.data(), never[0], status_pipe[1], getpid(), &orig};
	g_reaper = fork();
	if (g_reaper < 0)
		return die("fork");
	if (g_reaper == 0)
		reaper_main(r);
	close(status_pipe[1]);
	if (never[0] >= 0)
		close(never[0]);
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = forward;
	for (int s : kForwarded)
		sigaction(s, &sa, nullptr);
	sigprocmask(SIG_SETMASK, &orig, nullptr);
	int st;
	while (waitpid(g_reaper, &st, 0) < 0 && errno == EINTR) {
	}
	int status = 0, rc = 125;
	ssize_t k;
	do
		k = read(status_pipe[0], &status, sizeof status);
	while (k < 0 && errno == EINTR);
	if (k == sizeof status)
		rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	else
		std::cerr << "zq70-emu: the run ended without its command's status\n";
	close(status_pipe[0]);
	// The never-readable standard input stays open until the run is over.
	if (never[1] >= 0)
		close(never[1]);
	return rc;
}

void write_report(Model &m, int fd, const std::string &path, int rc)
{
	std::lock_guard<std::mutex> lk(m.mu);
	std::string js = report_json(m, rc);
	size_t done = 0;
	while (done < js.size()) {
		ssize_t k = write(fd, js.data() + done, js.size() - done);
		if (k < 0 && errno == EINTR)
			continue;
		if (k <= 0) {
			std::cerr << "zq70-emu: cannot write report " << path << ": " << strerror(errno) << "\n";
			break;
		}
		done += static_cast<size_t>(k);
	}
	close(fd);
}

int run_main(int argc, char **argv)
{
	// ZQ70_EMU_TIMES=1: how long the machine took to set up and to take down.
	bool times = getenv("ZQ70_EMU_TIMES") != nullptr;
	auto t0 = Clock::now();
	Clock::time_point t_cmd{}, t_end{};
	auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
	sigset_t held, orig;
	sigemptyset(&held);
	for (int s : kForwarded)
		sigaddset(&held, s);
	sigprocmask(SIG_BLOCK, &held, &orig);
	Options o;
	if (int r = parse_options(argc, argv, o))
		return r;
	if (int r = enter_namespace())
		return r;
	int host_sys = open("/sys", O_PATH | O_DIRECTORY | O_CLOEXEC);
	signal(SIGPIPE, SIG_IGN);

	Model m(o.machine);
	gpu_start(m);
	display_timer_start(m);
	m.run_dir = "/dev/.zq70-emu";
	// Stopped in order, whether the run ended or its set-up failed: the
	// display timer, the engines, the device server, the filesystem.
	auto teardown = [&](int status) {
		auto t_down = Clock::now();
		display_timer_stop(m);
		gpu_stop(m);
		server_stop();
		sysfs_unmount();
		if (times && t_cmd != Clock::time_point{})
			fprintf(stderr, "zq70-emu: set-up %.2f ms, command %.2f ms, report %.2f ms, teardown %.2f ms\n",
				ms(t_cmd - t0), ms(t_end - t_cmd), ms(t_down - t_end), ms(Clock::now() - t_down));
		fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
		// _exit skips the leak check at exit: the machine's own is here.
		__lsan_do_leak_check();
#endif
		_exit(status);
	};
	std::string sock = m.run_dir + "/model.sock";
	std::vector<std::string> extra_path;
	if (int r = host_machine(m, host_sys, sock, extra_path))
		teardown(r);
	std::vector<std::string> env = command_env(sock, extra_path);
	t_cmd = Clock::now();
	int rc = run_command(o.command, env, orig);
	t_end = Clock::now();
	if (o.report_fd >= 0)
		write_report(m, o.report_fd, o.report, rc);
	teardown(rc);
	return rc;
}

} // namespace

int main(int argc, char **argv)
{
	const char *base = strrchr(argv[0], '/');
	base = base ? base + 1 : argv[0];
	if (strcmp(base, "rtcwake") == 0)
		return emu::rtcwake_main(argc, argv);
	if (argc < 2 || strcmp(argv[1], "run") != 0)
		return usage();
	return run_main(argc, argv);
}
