/*
 * Starts a program with a chosen environment, feeds it its input, gathers what it prints until its
 * pipes close or the deadline passes, then reaps it. run() does all of this on one thread, and its
 * Result is complete only after the pipes are drained, the sanitizer's notes dropped and the exit
 * status collected, in that order. The text helpers below it share no state with it and prepare
 * output and test names for comparison.
 */
#include "subprocess.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace check {

namespace {

// The leak checker of the sanitizer build stops every thread of an exiting
// process; when one of them is already on its way out (a child killed by a
// signal, a helper reaped at that moment) it prints this note and goes on.
// The note is not a finding (a real leak still fails the exit status), so it
// is dropped from what the checks compare.
void drop_sanitizer_notes(std::string &text)
{
    static const std::regex note("==[0-9]+==Unable to get registers from thread [0-9]+\\.");
    // A cheap search first, so that the regex runs only over texts that hold the note.
    if (text.find("==Unable to get registers") == std::string::npos)
        return;
    std::string kept;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The line is matched without its newline but kept with it; a last line without a newline
        // ends at the text's size.
        size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, (end == std::string::npos ? text.size() : end) - pos);
        if (!std::regex_match(line, note))
            kept.append(text, pos, next - pos);
        pos = next;
    }
    text.swap(kept);
}

} // namespace

Result run(const std::vector<std::string> &argv, const Options &opts)
{
    Result r;
    int out[2], err[2], in[2];
    if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(in, O_CLOEXEC))
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));

    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        std::string key = kv.substr(0, kv.find('='));
        // Variables to be set or removed are both left out here, so a replaced one does not appear
        // twice; the loop below adds back those with a value.
        if (!opts.env.count(key))
            envs.push_back(kv);
    }
    for (const auto &[k, v] : opts.env)
        if (v)
            envs.push_back(k + "=" + *v);

    // These pointers reach into argv and envs, so envs must be complete before they are taken.
    std::vector<char *> cargv, cenv;
    for (const auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto &e : envs)
        cenv.push_back(const_cast<char *>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(opts.merge_stderr ? out[1] : err[1], 2);
        // A process group of its own lets the timeout kill the child's descendants too.
        setpgid(0, 0);
        execve(cargv[0], cargv.data(), cenv.data());
        dprintf(2, "exec %s: %s\n", cargv[0], strerror(errno));
        // _exit skips the exit handlers and stdio buffers copied from the parent; a failed exec
        // shows as status 127.
        _exit(127);
    }
    // While the parent held these write ends, the reads below would never see the end of the
    // output.
    close(out[1]);
    close(err[1]);
    close(in[0]);
    if (opts.started)
        opts.started(pid);
    if (!opts.stdin_data.empty())
        (void)!write(in[1], opts.stdin_data.data(), opts.stdin_data.size());
    close(in[1]);

    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds((long)(opts.timeout_s * 1000));
    struct pollfd pfd[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *dst[2] = {&r.out, &r.err};
    int open_fds = 2;
    char buf[65536];
    // Ends when both pipes reach end of file, which also waits for descendants that still hold
    // them.
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            r.timed_out = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        int n = poll(pfd, 2, (int)left);
        if (n < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2; i++) {
            // Any event counts, since a hang-up can come without POLLIN; the read then returns 0.
            if (pfd[i].fd >= 0 && pfd[i].revents) {
                ssize_t len = read(pfd[i].fd, buf, sizeof(buf));
                if (len > 0) {
                    dst[i]->append(buf, (size_t)len);
                } else if (len == 0 || errno != EINTR) {
                    close(pfd[i].fd);
                    // poll() ignores a negative descriptor, and the cleanup after the loop skips
                    // it.
                    pfd[i].fd = -1;
                    open_fds--;
                }
            }
        }
    }
    for (auto &p : pfd)
        if (p.fd >= 0)
            close(p.fd);

    drop_sanitizer_notes(r.out);
    drop_sanitizer_notes(r.err);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    if (WIFEXITED(status))
        r.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    return r;
}

std::vector<std::string> split_lines(const std::string &text)
{
    // "a\n\nb\n" gives "a", "" and "b"; an empty text gives no lines.
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

std::string row_name(const std::string &program, const std::string &row)
{
    std::string n = program + "_" + row;
    // "gem-x" with row "a=1" becomes "gem_x_a_1", so rows that differ only in punctuation get the
    // same name.
    for (char &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
}

std::string normalise(const std::string &text)
{
    static const std::regex timing(R"(\([0-9]+\.[0-9]{3}s\))");
    static const std::regex banner(R"(VRK-Version: 1\.8-[^ ]+ \(x86_64\) \([^:]+: [^ ]+ [^)]+\)\n)");
    std::string s = std::regex_replace(text, timing, "(T)");
    return std::regex_replace(s, banner, "BANNER\n");
}

} // namespace check
