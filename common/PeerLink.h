#pragma once
// The secret that admits the peer agent to the service's peer-link path: the
// service hands it to the agent in the environment, the agent presents it as
// an upgrade header.
inline constexpr const char* kPeerSecretEnv = "QUON_PEER_SECRET";
inline constexpr const char* kPeerSecretHeader = "X-Quon-Peer-Secret";
// The pid of the service that started the agent: the agent ends with it.
inline constexpr const char* kPeerServicePidEnv = "QUON_SERVICE_PID";
// The STUN host the service would name now: the agent finds its NAT type
// with it as soon as it starts, before the first connect asks.
inline constexpr const char* kPeerStunHostEnv = "QUON_STUN_HOST";
