#include <csignal>

#include "service/app/ServiceMain.h"

int main(int argc, char** argv) {
    // OpenSSL writes to its sockets with write(): a client that hung up would
    // otherwise end the whole service with SIGPIPE instead of an EPIPE error.
    signal(SIGPIPE, SIG_IGN);
    return serviceEntry(argc, argv);
}
