/*
 * Forks a child that applies the given environment, optionally drops both display variables, sends
 * its standard error and output to a truncated file, and execs the program with the arguments; the
 * parent gets the child's pid (-1 if fork failed) to end it later.
 */
#pragma once
// Starts the built Quon (or a copy of it) with extra environment and its
// standard error in a file; ended by pid.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

inline pid_t startQuon(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env, const std::filesystem::path& errFile,
                       bool withoutDisplay = false) {
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        if (withoutDisplay) {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
        }
        int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 2);
            dup2(fd, 1);
            close(fd);
        }
        // execv takes non-const char pointers, so the const arguments are copied first.
        std::vector<std::string> copy = args;
        std::string p = program.string();
        std::vector<char*> argv{p.data()};
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(p.c_str(), argv.data());
        // Reached only when execv fails; _exit skips the parent's exit handlers in the forked
        // child.
        _exit(127);
    }
    return pid;
}
