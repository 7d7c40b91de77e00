// Runs a function in a child process and collects how it ended and what it printed, so that
// routines which end the process can be checked byte for byte.
#pragma once

#include <functional>
#include <string>

struct ChildOutcome {
    bool exited = false;    // ended through exit()
    int exitStatus = -1;
    bool signalled = false;
    int signal = 0;
    std::string out;
    std::string err;
};

ChildOutcome runInChild(const std::function<void()> &body);
