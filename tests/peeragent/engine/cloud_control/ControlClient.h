/*
 * Drives one control exchange over libevent: run starts a lookup of the control host, onDns opens
 * TCP, and onEvent fires twice, first to move the connected socket under TLS and then, once the
 * handshake ends, to send the connect request. onRead cuts the input into whole answers and hands
 * each to take, which parses it into cloud and answers. The first answer asking to wait moves
 * status from 5 to 6 and starts a timer that sends vpnConfig every pollMs. A parse result of zero
 * ends the loop with Peers, a negative one with Refused, and any transport failure with
 * ConnectionError.
 */
#pragma once
// A minimal control-connection driver for the tests, on its own event base:
// look up the control host, connect, TLS through the given TLS factory, the
// connect request, then vpnConfig polled until the answer carries the peers.
// It plays the part of the session so the cloud pieces can be tried against
// the stand-in control service.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <netdb.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/Properties.h"
#include "peeragent/engine/CloudControl.h"
#include "peeragent/engine/HostLookup.h"
#include "peeragent/engine/TlsSettings.h"
#include "platform/ardcommon/ArdHostInfo.h"
#include "platform/ardcommon/ArdSSLManager.h"

class ControlClient {
public:
    enum class Outcome { Running, Peers, Refused, ConnectionError };

    ControlClient(ArdSSLManager& tls, const std::string& controlHost, const std::string& addressText,
                  const p2p_public_list& list)
        : tlsFactory_(tls), addressText_(addressText), list_(list) {
        // The strings sit in the order of the P2P_TEXT_ indices, and texts_ points into their
        // buffers, so values_ must not be resized or reassigned afterwards.
        values_ = {"stun.test", controlHost, controlHost, "client-0001", "pc", "enc-info-0001"};
        for (int i = 0; i < P2P_TEXT_COUNT; ++i) texts_[i] = values_[i].data();
        base_ = event_base_new();
        // The parser writes the peers straight into this object's peers array and peerCount, which
        // cloud points at.
        cloud.logId = this;
        cloud.peers = peers;
        cloud.peerCount = &peerCount;
    }
    // The timer and connection are freed before the event base that owns them; freeing the
    // connection with close-on-free also closes the socket.
    ~ControlClient() {
        if (pollTimer_) event_free(pollTimer_);
        if (conn_) bufferevent_free(conn_);  // closes the socket, frees the TLS object
        evaddrinfo_free_internal(lookup_);
        vpn_cloud_ctx_clear(&cloud);
        event_base_free(base_);
    }
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Read only when the first answer to the connect request arrives, so set it before run.
    int pollMs = 100;

    // Runs until an outcome other than Running, at most for `limit`.
    Outcome run(std::chrono::milliseconds limit) {
        // If the lookup cannot even start, run returns ConnectionError without dispatching the
        // loop.
        if (p2p_dns_request_start(&hosts_, this, base_, values_[P2P_TEXT_ICE_CLOUD_URL].c_str(), "443", onDns, this,
                                  &lookup_) != 0)
            return outcome = Outcome::ConnectionError;
        // The limit is split into seconds and microseconds: 2500 ms gives {2, 500000}.
        timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
        // The loop exit bounds the run; finish breaks out earlier, and if the time runs out first
        // the outcome stays Running.
        event_base_loopexit(base_, &tv);
        event_base_dispatch(base_);
        return outcome;
    }

    Outcome outcome = Outcome::Running;
    int status = 1;  // 5 connect sent, 6 polling
    int cloudCode = 0;
    int vpnConfigRequests = 0;
    std::vector<std::string> answers;  // "wait" or "" per accepted answer
    p2p_peer_entry peers[P2P_MAX_PEERS] = {};
    int peerCount = 0;
    vpn_cloud_ctx cloud{};

private:
    // Breaking the loop makes run return right after the current callback, with the recorded
    // outcome.
    void finish(Outcome o) {
        outcome = o;
        event_base_loopbreak(base_);
    }

    static void onDns(const struct addrinfo* result, void* arg) {
        auto* self = static_cast<ControlClient*>(arg);
        // A null result means the lookup failed.
        if (!result) return self->finish(Outcome::ConnectionError);
        self->conn_ = bufferevent_socket_new(self->base_, -1, BEV_OPT_CLOSE_ON_FREE);
        bufferevent_setcb(self->conn_, nullptr, nullptr, onEvent, self);
        if (bufferevent_socket_connect(self->conn_, result->ai_addr, static_cast<int>(result->ai_addrlen)) != 0)
            self->finish(Outcome::ConnectionError);
        self->status = 2;
    }

    static void onEvent(struct bufferevent* bev, short events, void* arg) {
        auto* self = static_cast<ControlClient*>(arg);
        // An error, end of file or timeout, all of which lack the connected flag, ends the run as
        // ConnectionError, whether it comes during TCP or during the TLS handshake.
        if (!(events & BEV_EVENT_CONNECTED)) return self->finish(Outcome::ConnectionError);
        if (!self->tls_) {
            // TCP is up: move the socket under TLS, verified for the host part.
            evutil_socket_t fd = bufferevent_getfd(bev);
            bufferevent_setfd(bev, -1);
            bufferevent_free(bev);
            self->conn_ = nullptr;
            char host[128], port[64];
            // The host part, with 443 as the default port, is what NewSSL receives for
            // verification.
            p2p_split_host_port(self->values_[P2P_TEXT_ICE_CLOUD_URL].c_str(), host, sizeof host, port, sizeof port,
                                "443");
            SSL* ssl = self->tlsFactory_.NewSSL(host, nullptr, nullptr);
            if (!ssl) {
                // Nothing owns the socket at this point, so it is closed by hand.
                evutil_closesocket(fd);
                return self->finish(Outcome::ConnectionError);
            }
            self->conn_ = bufferevent_openssl_socket_new(self->base_, fd, ssl, BUFFEREVENT_SSL_CONNECTING,
                                                         BEV_OPT_CLOSE_ON_FREE);
            self->tls_ = true;
            // onRead is not called until at least 12 bytes are buffered.
            bufferevent_setwatermark(self->conn_, EV_READ, 12, 0);
            bufferevent_setcb(self->conn_, onRead, nullptr, onEvent, self);
            bufferevent_enable(self->conn_, EV_READ | EV_WRITE);
            return;
        }
        // This second connected event means the TLS handshake finished.
        self->status = 5;
        if (!self->send(VPN_CLOUD_REQ_CONNECT)) self->finish(Outcome::ConnectionError);
    }

    // Builds the request into a stack buffer; contentLength_ is reset so the next answer is
    // measured from scratch, and a build result of zero or less sends nothing.
    bool send(int kind) {
        char buf[VPN_CLOUD_BUF_SIZE];
        int n = _vpn_stun_cloud_build_request(texts_, kind, addressText_.c_str(), buf, sizeof buf, &list_, this);
        contentLength_ = -1;
        if (n <= 0) return false;
        if (kind == VPN_CLOUD_REQ_VPNCONFIG) ++vpnConfigRequests;
        return bufferevent_write(conn_, buf, static_cast<size_t>(n)) == 0;
    }

    // The persistent timer fires every pollMs whether or not the previous answer has arrived, so
    // requests can run ahead of the answers.
    static void onPoll(evutil_socket_t, short, void* arg) {
        auto* self = static_cast<ControlClient*>(arg);
        if (!self->send(VPN_CLOUD_REQ_VPNCONFIG)) self->finish(Outcome::ConnectionError);
    }

    static void onRead(struct bufferevent* bev, void* arg) {
        auto* self = static_cast<ControlClient*>(arg);
        struct evbuffer* in = bufferevent_get_input(bev);
        // One read can hold several answers; each is cut off and handled in turn until one sets an
        // outcome or the rest is incomplete.
        while (self->outcome == Outcome::Running) {
            size_t len = evbuffer_get_length(in);
            // Pulling up the whole buffer makes it contiguous so the answer check sees every byte.
            const char* data = reinterpret_cast<const char*>(evbuffer_pullup(in, -1));
            // A positive result is the length of one complete answer, zero means incomplete, and a
            // negative one means unusable; contentLength_ carries the parsed length across reads.
            long whole = vpn_cloud_answer_ready(data, len, &self->contentLength_);
            if (whole < 0) return self->finish(Outcome::ConnectionError);
            if (whole == 0) return;  // more to come
            std::string answer(data, static_cast<size_t>(whole));
            evbuffer_drain(in, static_cast<size_t>(whole));
            self->contentLength_ = -1;
            self->take(answer);
        }
    }

    void take(const std::string& answer) {
        // Status 5 means the connect answer is still awaited; afterwards every answer is read as a
        // vpnConfig answer.
        int kind = status == 5 ? VPN_CLOUD_REQ_CONNECT : VPN_CLOUD_REQ_VPNCONFIG;
        char out[VPN_CLOUD_BUF_SIZE];
        int rc = _vpn_stun_cloud_parse_response(kind, answer.data(), static_cast<int>(answer.size()), out, sizeof out,
                                                &cloudCode, &cloud);
        if (rc < 0) return finish(Outcome::Refused);
        answers.push_back(out);
        if (rc == 0) return finish(Outcome::Peers);
        // Only the first waiting answer to the connect request starts polling; later waiting
        // answers are just recorded.
        if (status == 5) {
            status = 6;
            pollTimer_ = event_new(base_, -1, EV_PERSIST, onPoll, this);
            // With pollMs at 100 the tick is {0, 100000}, a tenth of a second.
            timeval tick{0, pollMs * 1000};
            event_add(pollTimer_, &tick);
            if (!send(VPN_CLOUD_REQ_VPNCONFIG)) finish(Outcome::ConnectionError);
        }
    }

    ArdSSLManager& tlsFactory_;
    ArdHostInfo hosts_;
    std::vector<std::string> values_;
    char* texts_[P2P_TEXT_COUNT];
    std::string addressText_;
    p2p_public_list list_;
    event_base* base_ = nullptr;
    evaddrinfo_req* lookup_ = nullptr;
    struct bufferevent* conn_ = nullptr;
    struct event* pollTimer_ = nullptr;
    bool tls_ = false;
    long contentLength_ = -1;
};
