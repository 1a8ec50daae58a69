// The device server: one RPC connection per process of the run, and a
// watcher over the model's ends of the node sockets (a hang-up is the last
// close of an open file; a packet is a record a program wrote).
#ifndef ZQ70_EMU_CORE_SERVER_H
#define ZQ70_EMU_CORE_SERVER_H

#include <cstdint>
#include <string>

namespace emu {

class Model;

// Listens on path; the threads it starts are joined by server_stop.
int server_start(Model &m, const std::string &path);
void server_stop();
void server_watch_socket(uint64_t file_id, int sock);
void server_unwatch_socket(uint64_t file_id);
// Wakes every connection blocked in a request (the caller holds the lock).
void server_wake_all();
// A program was just told something it answers with requests (a DRM event:
// sent), or is about to be: the connections serve at real-time priority for
// the next ns nanoseconds, and for a while after the last events sent, so
// that the requests that answer an event are not kept waiting by the busy
// processes of the host. Where the machine may not use real-time priority,
// they poll for requests for the next ns nanoseconds instead of sleeping,
// as far as the host has CPUs to spare.
void server_expect_requests(uint64_t ns, bool sent);

} // namespace emu

#endif
