// zq70-emu: runs one command on a fresh emulated machine.
//
//   zq70-emu run [--machine FILE|NAME] [--fault NAME[=ARG]]... [--report FILE] -- COMMAND...
//
// Installed over the machine's rtcwake, the same binary is the suspend
// stand-in.
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <set>
#include <iostream>

#include "model.h"

#ifndef ZQ70_EMU_SHIM_PATH
// Without a slash the dynamic loader looks the library up on its search path; a build can define a
// full path instead.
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

// 125 keeps the emulator's own failures apart from usage errors (2) and from a command that could
// not be started (127).
int die(const std::string &msg)
{
	std::cerr << "zq70-emu: " << msg << "\n";
	return 125;
}

// ---- the suspend stand-in -----------------------------------------------------

int rtcwake_main(int argc, char **argv)
{
	int seconds = 0;
	std::string mode = "standby";
	// Takes both "-s 30" and "-s30". Options it does not know are skipped, so command lines
	// written for the real rtcwake still get through.
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		if ((a == "-s" || a == "--seconds") && i + 1 < argc)
			seconds = atoi(argv[++i]);
		else if ((a == "-m" || a == "--mode") && i + 1 < argc)
			mode = argv[++i];
		else if (a.rfind("-s", 0) == 0 && a.size() > 2)
			seconds = atoi(a.c_str() + 2);
		else if (a.rfind("-m", 0) == 0 && a.size() > 2)
			mode = a.substr(2);
	}
	if (mode != "mem" && mode != "standby" && mode != "freeze" && mode != "disk") {
		std::cerr << "rtcwake: unsupported mode " << mode << "\n";
		return 1;
	}
	const char *sock = getenv(proto::kSocketEnv);
	if (!sock) {
		std::cerr << "rtcwake: not on an emulated machine\n";
		return 1;
	}
	// A SOCK_SEQPACKET socket keeps message boundaries: one send carries a whole request and one
	// recv a whole reply, so comparing the sizes below is enough to detect a failed exchange.
	int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	struct sockaddr_un sa;
	memset(&sa, 0, sizeof sa);
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock);
	if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
		std::cerr << "rtcwake: cannot reach the machine\n";
		return 1;
	}
	proto::Request rq;
	memset(&rq, 0, sizeof rq);
	rq.magic = proto::kMagic;
	rq.op = proto::OP_SUSPEND;
	rq.seq = 1;
	rq.a[0] = static_cast<uint64_t>(seconds);
	proto::Reply rp;
	if (send(s, &rq, sizeof rq, MSG_NOSIGNAL) != sizeof rq || recv(s, &rp, sizeof rp, 0) != sizeof rp)
		return 1;
	close(s);
	return 0;
}

// ---- hosting ----------------------------------------------------------------------

bool bind_node(int src_fd, const std::string &target, bool dir)
{
	// A bind mount needs an existing target of the same kind, so an empty directory or file is
	// made first.
	if (dir)
		mkdir(target.c_str(), 0755);
	else {
		int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
		if (fd >= 0)
			close(fd);
	}
	// The source is named through its descriptor because the new /dev already hides its old path.
	std::string src = "/proc/self/fd/" + std::to_string(src_fd);
	return mount(src.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

// Mounts over /dev, so it must run inside the private mount namespace that run_main() sets up. A
// host node that is absent is skipped; only a failed /dev mount or run directory ends the run.
bool setup_dev(Model &m, std::string &err)
{
	// The host's ordinary nodes, taken before the fresh /dev hides them.
	const char *plain[] = {"null", "zero", "full", "random", "urandom", "tty", "ptmx"};
	std::vector<std::pair<std::string, int>> keep;
	for (const char *n : plain) {
		// O_PATH refers to the node without opening the device, so it works for tty even when
		// there is no controlling terminal.
		int fd = open((std::string("/dev/") + n).c_str(), O_PATH | O_CLOEXEC);
		if (fd >= 0)
			keep.push_back({n, fd});
	}
	int pts = open("/dev/pts", O_PATH | O_DIRECTORY | O_CLOEXEC);
	int shm = open("/dev/shm", O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (mount("zq70-dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) {
		err = std::string("cannot mount /dev: ") + strerror(errno);
		return false;
	}
	for (auto &[n, fd] : keep) {
		bind_node(fd, "/dev/" + n, false);
		close(fd);
	}
	if (pts >= 0) {
		bind_node(pts, "/dev/pts", true);
		close(pts);
	}
	if (shm >= 0) {
		bind_node(shm, "/dev/shm", true);
		close(shm);
	}
	symlink("/proc/self/fd", "/dev/fd");
	symlink("/proc/self/fd/0", "/dev/stdin");
	symlink("/proc/self/fd/1", "/dev/stdout");
	symlink("/proc/self/fd/2", "/dev/stderr");
	// The machine's own nodes. The DRM nodes are character devices of the
	// DRM major; the others are plain files, so that a program that slips
	// past the shim reaches nothing of the host.
	mkdir("/dev/dri", 0755);
	for (const DrmNode &n : m.nodes) {
		std::string p = "/dev/dri/" + std::string(n.render ? "renderD" : "card") + std::to_string(n.minor);
		// Making a device node takes a privilege that may be lacking; a plain file then holds the
		// name, so that programs listing /dev/dri still find it.
		if (mknod(p.c_str(), S_IFCHR | 0666, makedev(226, n.minor)) != 0) {
			int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
			if (fd >= 0)
				close(fd);
		}
	}
	int fd = open("/dev/kmsg", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	if (fd >= 0)
		close(fd);
	// The run directory lies under /dev, so it can be made only after the tmpfs is mounted; made
	// earlier, it would be hidden.
	if (mkdir(m.run_dir.c_str(), 0700) != 0) {
		err = "cannot create the run directory";
		return false;
	}
	return true;
}

void bind_rtcwake(Model &m, std::vector<std::string> &extra_path, const std::string &run_dir)
{
	const char *candidates[] = {"/usr/sbin/rtcwake", "/sbin/rtcwake", "/usr/bin/rtcwake", "/bin/rtcwake"};
	std::set<std::string> done;
	char self[PATH_MAX];
	// readlink() adds no terminating null, hence the byte kept free for it.
	ssize_t sk = readlink("/proc/self/exe", self, sizeof self - 1);
	if (sk <= 0)
		return;
	self[sk] = 0;
	// A machine without the suspend command: every copy of it is covered by
	// an empty file that cannot be executed, and nothing is put on the PATH.
	std::string source = self;
	if (m.fault("no-rtcwake")) {
		m.hit("no-rtcwake");
		source = run_dir + "/no-rtcwake";
		int fd = open(source.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
		if (fd >= 0)
			close(fd);
	}
	for (const char *c : candidates) {
		char real[PATH_MAX];
		// Where /sbin is a link to /usr/sbin, two candidates resolve to the same file; the set
		// keeps it from being covered twice.
		if (!realpath(c, real) || done.count(real))
			continue;
		done.insert(real);
		if (mount(source.c_str(), real, nullptr, MS_BIND, nullptr) != 0)
			std::cerr << "zq70-emu: cannot replace " << real << ": " << strerror(errno) << "\n";
	}
	if (done.empty() && !m.fault("no-rtcwake")) {
		// No rtcwake on this host: the stand-in comes first on the PATH.
		std::string bin = run_dir + "/bin";
		mkdir(bin.c_str(), 0755);
		symlink(self, (bin + "/rtcwake").c_str());
		extra_path.push_back(bin);
	}
}

// Counts a closed stdin, /dev/null (device 1, 3) and an empty regular file as empty. A pipe or
// terminal does not count, even if nothing is ever written to it.
bool stdin_is_empty()
{
	struct stat st;
	if (fstat(0, &st) != 0)
		return true;
	if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3))
		return true;
	if (S_ISREG(st.st_mode) && st.st_size == 0)
		return true;
	return false;
}

// Shared with the signal handler. It stays -1 until the fork, and forward() tests it because
// kill() with -1 would signal every process it may reach.
pid_t g_child = -1;

// The run's process tree must not outlive the run: whatever the command left
// behind (it was reparented to us, the subreaper) is killed and reaped,
// round after round, since a killed process's own children come to us next.
void kill_leftovers()
{
	pid_t self = getpid();
	// The rounds are capped, with a pause of 1 ms after each, so a process that cannot be killed
	// delays the end but does not prevent it.
	for (int round = 0; round < 1000; round++) {
		bool any = false;
		if (DIR *d = opendir("/proc")) {
			while (struct dirent *e = readdir(d)) {
				char *end;
				long pid = strtol(e->d_name, &end, 10);
				if (*end || pid <= 0)
					continue;
				std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
				std::string line;
				std::getline(st, line);
				// The process name in stat stands in parentheses and may itself hold spaces or
				// parentheses. In "12 (a) b) S 1" only the last one marks where the state and
				// parent follow.
				size_t paren = line.rfind(')');
				if (paren == std::string::npos)
					continue;
				char state = 0;
				long ppid = 0;
				if (sscanf(line.c_str() + paren + 1, " %c %ld", &state, &ppid) != 2 || ppid != self)
					continue;
				// Zombies count as well: they need no signal, but reaping them calls for another
				// look.
				any = true;
				if (state != 'Z')
					kill(static_cast<pid_t>(pid), SIGKILL);
			}
			closedir(d);
		}
		int status;
		while (waitpid(-1, &status, WNOHANG) > 0) {
		}
		// Decided by the scan, not by the reaping, since a child reaped in this round may just
		// have passed its own children on.
		if (!any)
			return;
		usleep(1000);
	}
}

void forward(int sig)
{
	if (g_child > 0)
		kill(g_child, sig);
}

int run_main(int argc, char **argv)
{
	Machine mc = default_machine();
	std::string report;
	std::vector<std::pair<std::string, std::string>> faults;
	// Skips the program name and "run". After the loop i is the first word of the command; without
	// "--" it reaches argc and usage() is shown.
	int i = 2;
	for (; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--") {
			i++;
			break;
		}
		if (a == "--machine" && i + 1 < argc) {
			std::string err;
			if (!load_machine(mc, argv[++i], err))
				return die(err);
		} else if (a == "--fault" && i + 1 < argc) {
			std::string f = argv[++i];
			size_t eq = f.find('=');
			// Splits at the first "=" only, so "kernel-message=4:a=b" keeps "4:a=b" as its
			// argument.
			faults.push_back({f.substr(0, eq), eq == std::string::npos ? "" : f.substr(eq + 1)});
		} else if (a == "--report" && i + 1 < argc) {
			report = argv[++i];
		} else {
			return usage();
		}
	}
	if (i >= argc)
		return usage();
	// Applied after every option is read, so a fault given on the command line wins over a
	// description's even if --machine comes later.
	for (auto &[n, v] : faults) {
		if (!known_fault(n))
			return die("unknown fault " + n);
		mc.faults[n] = v;
	}
	// The report is written from inside the private namespace; resolve its
	// path now, as the caller sees it.
	if (!report.empty() && report[0] != '/') {
		char cwd[PATH_MAX];
		if (getcwd(cwd, sizeof cwd))
			report = std::string(cwd) + "/" + report;
	}

	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
		rlim_t old = rl.rlim_cur;
		rl.rlim_cur = rl.rlim_max;
		setrlimit(RLIMIT_NOFILE, &rl);
		rl.rlim_cur = old;
	}
	if (unshare(CLONE_NEWNS) != 0)
		return die(std::string("cannot enter a private mount namespace: ") + strerror(errno));
	// A new namespace can inherit shared mounts, through which the mounts made below would spread
	// back to the host.
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return die("cannot make the mounts private");
	// Keeps hold of the host's /sys before the machine's own covers it.
	int host_sys = open("/sys", O_PATH | O_DIRECTORY | O_CLOEXEC);
	signal(SIGPIPE, SIG_IGN);

	Model m(mc);
	m.start_engines();
	std::string err;
	m.run_dir = "/dev/.zq70-emu";
	// The machine's /sys first: mounting it needs the host's /dev/fuse.
	if (!mount_sysfs(m, host_sys, err))
		return die(err);
	if (!setup_dev(m, err))
		return die(err);
	std::string sock = m.run_dir + "/model.sock";
	// The socket lies in the run directory, so setup_dev() has to come first.
	if (start_server(m, sock) != 0)
		return die("cannot start the device server");
	if (!bind_resources(err))
		return die(err);
	std::vector<std::string> extra_path;
	bind_rtcwake(m, extra_path, m.run_dir);

	// The command's environment, made before forking.
	std::vector<std::string> env;
	std::string preload = ZQ70_EMU_SHIM_PATH;
	for (char **e = environ; *e; e++) {
		std::string s = *e;
		if (s.rfind("LD_PRELOAD=", 0) == 0) {
			// A preload list of the caller is kept, but behind the shim, so that the shim's
			// symbols are found first.
			preload += " " + s.substr(11);
			continue;
		}
		// An inherited socket setting is dropped, leaving the one added below as the only one.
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
	std::vector<char *> envp;
	// The pointers refer to the strings in env, which must not be changed from here until the
	// exec.
	for (auto &s : env)
		envp.push_back(s.data());
	envp.push_back(nullptr);

	// Replaces an empty stdin with a pipe whose write end stays open here, so the command's reads
	// wait instead of meeting end-of-file at once. Both ends close on exec, but the copy that dup2
	// makes does not.
	int never[2] = {-1, -1};
	if (stdin_is_empty() && pipe2(never, O_CLOEXEC) != 0)
		return die("pipe");

	// Set before the fork, so that no orphan of the command can slip away to another parent before
	// it is in force.
	prctl(PR_SET_CHILD_SUBREAPER, 1);
	g_child = fork();
	if (g_child < 0)
		return die("fork");
	if (g_child == 0) {
		// An ignored signal stays ignored across exec, so the default is restored for the command.
		signal(SIGPIPE, SIG_DFL);
		if (never[0] >= 0)
			dup2(never[0], 0);
		execvpe(argv[i], argv + i, envp.data());
		_exit(127);
	}
	if (never[0] >= 0)
		close(never[0]);
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = forward;
	for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
		sigaction(s, &sa, nullptr);

	int status = 0, rc = 0;
	for (;;) {
		// Waits for any child, as adopted orphans may end before the command does. EINTR follows a
		// forwarded signal and just means to wait again.
		pid_t p = waitpid(-1, &status, 0);
		if (p < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if (p == g_child) {
			// Follows the shell's convention: a command killed by signal 9 gives 137.
			rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
			break;
		}
	}
	kill_leftovers();
	{
		// The engines and the server still run at this point, so the state is read under the
		// model's lock.
		std::lock_guard<std::mutex> lk(m.mu);
		if (!report.empty()) {
			std::string js = m.report_json(rc);
			std::ofstream out(report);
			out << js;
			if (!out)
				std::cerr << "zq70-emu: cannot write report " << report << "\n";
		}
	}
	m.stop_engines();
	stop_server();
	unmount_sysfs();
	if (never[1] >= 0)
		close(never[1]);
	// _exit() skips destructors and exit handlers, so stdio buffers have to be flushed by hand.
	fflush(nullptr);
	_exit(rc);
}

} // namespace

int main(int argc, char **argv)
{
	const char *base = strrchr(argv[0], '/');
	base = base ? base + 1 : argv[0];
	// The binary is mounted over rtcwake or linked under that name, so the name it was called by
	// decides before any argument is looked at.
	if (strcmp(base, "rtcwake") == 0)
		return rtcwake_main(argc, argv);
	if (argc < 2 || strcmp(argv[1], "run") != 0)
		return usage();
	return run_main(argc, argv);
}
