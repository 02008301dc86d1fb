#pragma once
// Wire constants; docs/tethering-protocol.md describes every frame and datagram.

#include <QtGlobal>

namespace TetheringProtocol {

constexpr quint8 Version = 2;

// Discovery datagrams: 4-byte magic, version, kind. 1472 bytes is what fits one
// Ethernet frame without IP fragmentation.
constexpr char DatagramMagic[4] = {'V', 'M', 'T', 'D'};
constexpr int MaxDatagram = 1472;
constexpr quint8 DatagramProbe = 1;
constexpr quint8 DatagramAnswer = 2;
constexpr int ProbeIdSize = 16;
// Answers are budgeted per source network (/24 for IPv4, /64 for IPv6), so a
// probe flood, possibly with forged sources, cannot turn us into an amplifier nor
// use up the answers that real discoveries need. Every instance on one network
// shares the network's budget, and one discovery sends three probes to each port,
// hence 16. All networks together get the open share; the reserved share is kept
// for quiet networks: fewer than QuietNetworkAnswers answers this second and
// within their budget the second before, which no flooding network is.
constexpr int AnswersPerNetworkPerSecond = 16;
constexpr int OpenAnswersPerSecond = 96;
constexpr int ReservedAnswersPerSecond = 32;
constexpr int AnswersPerSecond = OpenAnswersPerSecond + ReservedAnswersPerSecond;
constexpr int QuietNetworkAnswers = 4;
// Networks tracked at once; beyond that a network not tracked gets only the open share.
constexpr int MaxAnswerNetworks = 4096;
// A discovery lists at most this many managers, whatever answers.
constexpr int MaxDiscoveredManagers = 256;

// TCP frames: u32 big-endian payload length, u8 type, payload. After pairing the
// payload is sealed and the length counts the seal's 16-byte tag.
constexpr int FrameHeaderSize = 5;
constexpr qint64 MaxControlPayload = 8 * 1024;
constexpr int SealTagSize = 16;
// A stream travels as a StreamBegin that names its size, then chunks of at most
// this many bytes, so the receiver refuses an oversized stream before reading any
// of it and never holds more than one chunk that it has not checked.
constexpr qint64 MaxChunkBytes = 64 * 1024;
constexpr int MaxIdentifierBytes = 64;
constexpr int MaxTextBytes = 1024;
constexpr int MaxHintBytes = 4096;
// A peer lists at most this many profiles; the program connects to each listed one.
constexpr int MaxProfilesPerManager = 16;
// Senders cut a profile's group at this many bytes (the program's follow role, with a
// manager identifier, fits), so a full list of profiles stays inside one control frame.
constexpr int MaxGroupBytes = 64;

enum FrameType : quint8 {
    Hello = 0x01,
    Challenge = 0x02,
    Share = 0x03,
    Welcome = 0x04,
    Confirm = 0x05,
    ProfilesRequest = 0x10,
    Profiles = 0x11,
    ConnectRequest = 0x20,
    ConnectReply = 0x21,
    StreamBegin = 0x30,
    StreamReply = 0x31,
    StreamChunk = 0x32,
    Bye = 0x40,
    Ping = 0x41,
    // Only to a profile that lists ProfileMessagesVersion or later: an older peer closes
    // the connection on a type it does not know.
    Message = 0x50,
};

// A profile's version in the Profiles frame says what it understands: 1 streams, 2 also
// Message frames. Senders write Message frames only to profiles of version 2 or later.
constexpr int ProfileMessagesVersion = 2;
// A Message frame's body, after its kind and the two profile identifiers; the whole
// payload stays inside one control frame.
constexpr int MaxMessageBody = 4096;

enum ByeReason : quint8 { ByeShutdown = 0, ByeUnpair = 1 };

constexpr int NonceSize = 16;   // each side's share of the session identifier
constexpr int PointSize = 32;
constexpr int ConfirmSize = 32;

} // namespace TetheringProtocol
