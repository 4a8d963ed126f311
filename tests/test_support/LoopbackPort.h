#pragma once
// Loopback TCP ports for tests: one free right now, or whether one is.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

// A loopback port with no listener right now (bound, read back, closed); 0 when none.
int freeLoopbackPort();

// True when 127.0.0.1:<port> can be bound right now.
bool loopbackPortFree(int port);
