// The suspend stand-in: installed over the machine's rtcwake, it asks the
// model to suspend and resume, and exits 0.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "runner/hosting.h"
#include "shim/protocol.h"

namespace emu {

// Sends one request on a connection of its own, without attaching a channel, so both records
// travel on the socket itself. Unrecognised arguments are skipped; each failure returns 1.
int rtcwake_main(int argc, char **argv)
{
	int seconds = 0;
	std::string mode = "standby";
	for (int i = 1; i < argc; i++) {
		std::string a = argv[i];
		// The value may be the next argument or joined on: "-s5" fails this test and reaches the
		// prefix branch below, giving 5. A trailing "-s" changes nothing.
		if ((a == "-s" || a == "--seconds") && i + 1 < argc)
			seconds = atoi(argv[++i]);
		else if ((a == "-m" || a == "--mode") && i + 1 < argc)
			mode = argv[++i];
		else if (a.rfind("-s", 0) == 0 && a.size() > 2)
			seconds = atoi(a.c_str() + 2);
		else if (a.rfind("-m", 0) == 0 && a.size() > 2)
			mode = a.substr(2);
	}
	// The mode is only checked, never sent: "mem" and "disk" produce the same request.
	if (mode != "mem" && mode != "standby" && mode != "freeze" && mode != "disk") {
		std::cerr << "rtcwake: unsupported mode " << mode << "\n";
		return 1;
	}
	const char *sock = getenv(proto::kSocketEnv);
	if (!sock) {
		std::cerr << "rtcwake: not on an emulated machine\n";
		return 1;
	}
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
	// A fixed number is enough, since this connection carries a single request.
	rq.seq = 1;
	rq.a[0] = static_cast<uint64_t>(seconds);
	proto::Reply rp;
	// A sequenced-packet socket keeps record boundaries, so one call moves a whole record and no
	// loop is needed.
	if (send(s, &rq, sizeof rq, MSG_NOSIGNAL) != sizeof rq || recv(s, &rp, sizeof rp, 0) != sizeof rp)
		return 1;
	close(s);
	return 0;
}

} // namespace emu
