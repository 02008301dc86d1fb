#pragma once
// Wire constants; docs/tethering-protocol.md describes every frame and datagram.

#include <QtGlobal>

namespace TetheringProtocol {

constexpr quint8 Version = 1;

// Discovery datagrams: 4-byte magic, version, kind. 1472 bytes is what fits one
// Ethernet frame without IP fragmentation.
constexpr char DatagramMagic[4] = {'V', 'M', 'T', 'D'};
constexpr int MaxDatagram = 1472;
constexpr quint8 DatagramProbe = 1;
constexpr quint8 DatagramAnswer = 2;
constexpr int ProbeIdSize = 16;
// A sender address gets at most this many answers per second, and all senders
// together at most the second figure, so a probe flood (possibly with forged
// sources) cannot turn us into an amplifier. Every instance on one host shares an
// address, and one discovery sends three probes to each port, hence 16.
constexpr int AnswersPerSenderPerSecond = 16;
constexpr int AnswersPerSecond = 128;
// A discovery lists at most this many managers, whatever answers.
constexpr int MaxDiscoveredManagers = 256;

// TCP frames: u32 big-endian payload length, u8 type, payload.
constexpr int FrameHeaderSize = 5;
constexpr qint64 MaxControlPayload = 8 * 1024;
// Fields ahead of a stream's bytes in a Stream frame.
constexpr qint64 MaxStreamHeader = 8 * 1024;
constexpr int MaxIdentifierBytes = 64;
constexpr int MaxTextBytes = 1024;
constexpr int MaxHintBytes = 4096;
constexpr int MaxProfilesPerManager = 32;

enum FrameType : quint8 {
    Hello = 0x01,
    Challenge = 0x02,
    Proof = 0x03,
    Welcome = 0x04,
    ProfilesRequest = 0x10,
    Profiles = 0x11,
    ConnectRequest = 0x20,
    ConnectReply = 0x21,
    Stream = 0x30,
    StreamReply = 0x31,
    Bye = 0x40,
};

enum ByeReason : quint8 { ByeShutdown = 0, ByeUnpair = 1 };

constexpr int NonceSize = 32;
constexpr int MacSize = 32;

// An unpaired connection must finish its handshake within this time; only a few
// may be waiting at once.
constexpr int HandshakeTimeoutMs = 2000;
constexpr int MaxPendingConnections = 8;
constexpr int MaxPairedManagers = 64;
// A paired peer that stops in the middle of a frame for this long is dropped.
constexpr int FrameStallTimeoutMs = 30000;

} // namespace TetheringProtocol
