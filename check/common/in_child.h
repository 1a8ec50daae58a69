// Running a block of a check in a forked child, for library code that
// leaves through the harness (a failing assertion ends the process).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace check {

struct ChildResult {
    std::string out;
    int status;
};

// Runs fn in a child process and collects what it printed on standard
// output and its exit status (128 + signal when a signal ended it).
inline ChildResult in_child(const std::function<void()> &fn)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        dup2(p[1], 1);
        fn();
        fflush(stdout);
        _exit(0);
    }
    close(p[1]);
    ChildResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0)
        r.out.append(buf, (size_t)n);
    close(p[0]);
    int status;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Whether the child failed the harness assertion text with that status.
inline bool failed_with(const ChildResult &r, const std::string &text, int status = 99)
{
    return r.status == status &&
           r.out.find("Failed assertion: " + text + "\n") != std::string::npos;
}

} // namespace check
