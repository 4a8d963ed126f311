/*
 * Describes this machine for the cloud's connect request through two C entry points. One takes the
 * host name from gethostname and prefers the resolver's canonical name. The other walks the
 * adapter list from getifaddrs and takes the first link-layer address that is not all zero. Both
 * write a terminated text into the caller's buffer and return 0 or an errno value.
 */
#include "peeragent/engine/ClientDescription.h"

#include <errno.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Copies at most size - 1 bytes of text and always terminates the buffer. size must be at least 1,
// which both callers check before calling.
void copyCut(char* buffer, size_t size, const char* text) {
    size_t n = strlen(text);
    if (n >= size) n = size - 1;
    memcpy(buffer, text, n);
    buffer[n] = '\0';
}

}  // namespace

extern "C" int GetComputerNameUtf8(char* buffer, size_t size) {
    if (!buffer || size == 0) return EINVAL;
    char name[256];
    if (gethostname(name, sizeof name) != 0) return errno ? errno : EINVAL;
    // gethostname need not terminate a name that fills the buffer, so the last byte is forced to
    // NUL.
    name[sizeof name - 1] = '\0';
    // The canonical name is the fully qualified one when the resolver knows it.
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) == 0 && list && list->ai_canonname && list->ai_canonname[0]) {
        copyCut(buffer, size, list->ai_canonname);
    } else {
        copyCut(buffer, size, name);
    }
    // The list is freed whether or not a canonical name was used, and only when getaddrinfo left a
    // pointer in it.
    if (list) freeaddrinfo(list);
    return 0;
}

extern "C" int GetFirstMacAddress(char* buffer, size_t size) {
    // Eighteen bytes hold the 17 characters of six pairs and five dashes, plus the terminator.
    if (!buffer || size < 18) return EINVAL;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return errno ? errno : ENOMEM;
    int rc = ENODATA;
    for (struct ifaddrs* it = list; it; it = it->ifa_next) {
        // Only AF_PACKET entries carry a link-layer address, laid out as a sockaddr_ll.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET) continue;
        const struct sockaddr_ll* ll = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
        if (ll->sll_halen < 6) continue;
        // Loopback reports an all-zero address: it has no hardware address.
        bool any = false;
        for (int i = 0; i < 6; ++i) any = any || ll->sll_addr[i] != 0;
        if (!any) continue;
        const unsigned char* a = ll->sll_addr;
        snprintf(buffer, size, "%.2X-%.2X-%.2X-%.2X-%.2X-%.2X", a[0], a[1], a[2], a[3], a[4], a[5]);
        rc = 0;
        break;
    }
    freeifaddrs(list);
    return rc;
}
