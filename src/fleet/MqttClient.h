#pragma once
#include <QByteArray>
#include <QString>

#include <cstdint>

// The program's own MQTT 3.1.1 client: just what publishing at quality of
// service 1 needs. CONNECT, PUBLISH headers (the caller writes the payload),
// PUBACK and DISCONNECT go out; CONNACK, PUBACK, SUBACK and PUBLISH come in
// through one polled receive machine. It never subscribes and never pings.
//
// Calling order: connect the link; MqttConnect; MqttWaitConnAck until 0 or -1
// or the caller's limit; per message MqttPublishHeader with an identifier
// 1..127, MqttWrite of the payload in pieces, MqttWaitPubAck until 0 or -1 or
// the caller's limit; MqttDisconnect; close the link. The client has no time
// limits of its own: callers bound every wait.

// The byte link under the client: a connected TCP or TLS socket, or a scripted
// peer in tests.
class ztMqttConnection {
 public:
  virtual ~ztMqttConnection() = default;
  virtual bool IsConnected() = 0;
  // 1 a byte was read; 0 none arrived within the read time-out; -1 the link
  // is not there or was closed and nothing is left to read.
  virtual int ReadByte(uint8_t& byte) = 0;
  // Sends all count bytes; false when not connected or the send failed.
  virtual bool Write(const uint8_t* data, int count) = 0;
};

// One receive state for the whole program: one MQTT connection is in use at
// a time, on the user-interface thread.
struct MqttReceiveState {
  static constexpr int kBufferSize = 512;
  static constexpr int kTopicKept = 127;

  bool complete;             // a whole packet waits for a waiter
  uint8_t packetType;        // upper four bits of the first header byte; 0 = waiting for a header
  bool carriesIdentifier;    // quality-of-service bits set
  int32_t identifier;        // PUBACK/SUBACK/PUBLISH identifier, CONNACK return code
  int32_t remainingLength;   // 0 while its bytes are still being read
  int32_t consumed;          // body bytes handled in earlier chunks
  int32_t fill;              // bytes in buffer
  int32_t topicClass;        // incoming PUBLISH topic: 0 none, 1 cfg get, 2 cfg set, 3 fw/set, 4 spBv1.0
  uint8_t buffer[kBufferSize];
  // Incoming PUBLISH header, followed across chunks so that a long topic
  // never reads past the bytes received.
  int32_t topicLength;
  int32_t topicFill;
  uint8_t topic[kTopicKept];
};

MqttReceiveState& MqttState();
// Sets every field to zero.
void MqttClearState();

// Packet types as kept in MqttReceiveState::packetType.
enum : uint8_t {
  kMqttConnAck = 0x20,
  kMqttPublish = 0x30,
  kMqttPubAck = 0x40,
  kMqttSubAck = 0x90,
};

// Longest text field (MQTT's two length bytes) and remaining length.
inline constexpr int kMqttMaxText = 65535;
inline constexpr int kMqttMaxRemainingLength = 268435455;

// 1 a byte, 0 none within the read time-out, -1 no link or not connected.
int MqttReadByte(ztMqttConnection* conn, uint8_t& byte);
bool MqttWrite(ztMqttConnection* conn, const uint8_t* data, int count);
inline bool MqttWrite(ztMqttConnection* conn, const QByteArray& data) {
  return MqttWrite(conn, reinterpret_cast<const uint8_t*>(data.constData()), int(data.size()));
}
// The variable-length remaining length into out (room for 4 bytes): the
// number of bytes written, 1 to 4; 0 when length is negative or too large.
int MqttEncodeLength(uint8_t* out, int length);

// Packet builders: false (and MqttLastError) when a text is longer than
// 65535 bytes or the packet would exceed the largest remaining length;
// nothing is written then.
bool MqttBuildConnect(QByteArray& out, const QByteArray& clientId, const QByteArray& user, const QByteArray& password,
                      bool cleanSession, const QByteArray& willTopic, const uint8_t* willMessage, int willLength);
bool MqttBuildPublishHeader(QByteArray& out, const QByteArray& topic, int payloadLength, int packetId, bool retain);

// Clears the receive state and sends CONNECT (keep alive 300 s).
bool MqttConnect(ztMqttConnection* conn, const QByteArray& clientId, const QByteArray& user,
                 const QByteArray& password, bool cleanSession, const QByteArray& willTopic = QByteArray(),
                 const uint8_t* willMessage = nullptr, int willLength = 0);
// The receive machine: reads at most 511 bytes. False when the link is lost
// (state cleared).
bool MqttPoll(ztMqttConnection* conn);
// 0 accepted; -1 refused (returnCode above 0) or link lost (returnCode 0);
// 1 nothing yet; 2 an incoming PUBLISH of a known topic class is arriving.
int MqttWaitConnAck(ztMqttConnection* conn, int& returnCode);
bool MqttPublishHeaderEx(ztMqttConnection* conn, const QByteArray& topic, int payloadLength, int packetId,
                         bool retain);
bool MqttPublishHeader(ztMqttConnection* conn, const QByteArray& topic, int payloadLength, int packetId);
// 0 acknowledged; -1 link lost; 1 nothing yet or another packet was taken;
// 2 as for MqttWaitConnAck.
int MqttWaitPubAck(ztMqttConnection* conn, int packetId);
bool MqttSendPubAck(ztMqttConnection* conn, int packetId);
bool MqttDisconnect(ztMqttConnection* conn);

// Why the last builder refused a packet.
QString MqttLastError();

// The text shown for a CONNACK return code (0: no CONNACK at all). The upload
// dialog has its own spelling for code 4.
enum class MqttTextStyle { Client, UploadDialog };
QString MqttConnAckText(int returnCode, MqttTextStyle style = MqttTextStyle::Client);
