// libFuzzer target for the peer agent's reader of the cloud's answers (built
// by scripts/checks.d/cloud-answer-fuzz.sh): the answer arriving in pieces,
// then read as the answer to a connect and to a vpnConfig request. Beyond "no
// crash": the length found never changes as more arrives and stays within
// what arrived and the limit; a refused answer leaves the peer list and the
// session as they were; a read one fills no more peers and addresses than there
// is room for.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peeragent/engine/CloudControl.h"

#include "tests/test_support/FuzzCheck.h"

namespace {

void readAs(int kind, const std::string& answer) {
    p2p_peer_entry peers[P2P_MAX_PEERS];
    std::memset(peers, 0x5a, sizeof peers);
    int peerCount = -7;
    vpn_cloud_ctx ctx{};
    ctx.peers = peers;
    ctx.peerCount = &peerCount;
    char out[16];
    int cloudCode = 12345;
    const int rc = _vpn_stun_cloud_parse_response(kind, answer.data(), static_cast<int>(answer.size()), out,
                                                  sizeof out, &cloudCode, &ctx);
    check(rc == -1 || rc == 0 || rc == 4);
    if (rc == 4) check(std::strcmp(out, "wait") == 0);
    if (rc == 0) {
        check(kind == VPN_CLOUD_REQ_VPNCONFIG && cloudCode == 0);
        check(peerCount >= 0 && peerCount <= P2P_MAX_PEERS);
        for (int i = 0; i < peerCount; ++i)
            check(peers[i].publicCount >= 0 && peers[i].publicCount <= P2P_MAX_PEER_PUBLIC);
        check(ctx.sessionId != nullptr && ctx.cloudResponseJson != nullptr);
    } else {
        check(peerCount == -7 && ctx.sessionId == nullptr && ctx.cloudResponseJson == nullptr);
    }
    vpn_cloud_ctx_clear(&ctx);
    check(ctx.sessionId == nullptr && ctx.cloudResponseJson == nullptr && ctx.cloudErrorResult == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte sets the size of the pieces the answer arrives in.
    const size_t piece = 1 + data[0] % 64;
    const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);

    long contentLength = -1;
    long ready = 0;
    for (size_t got = std::min(piece, answer.size()); ; got = std::min(got + piece, answer.size())) {
        const long r = vpn_cloud_answer_ready(answer.data(), got, &contentLength);
        check(r >= -1 && r <= static_cast<long>(got) && r <= VPN_CLOUD_ANSWER_MAX);
        if (ready > 0) check(r == ready);
        if (r != 0) ready = r;
        if (r < 0 || got == answer.size()) break;
    }
    const std::string whole = ready > 0 ? answer.substr(0, static_cast<size_t>(ready)) : answer;
    readAs(VPN_CLOUD_REQ_CONNECT, whole);
    readAs(VPN_CLOUD_REQ_VPNCONFIG, whole);

    // The terminated-text helpers on the same bytes up to the first NUL.
    const std::string text = answer.c_str();
    const long length = http_content_length(text.c_str());
    check(length >= -1);
    const long body = http_body_length(text.c_str());
    check(body >= 0 && body <= static_cast<long>(text.size()));
    return 0;
}
