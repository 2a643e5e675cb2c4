/*
 * Builds and parses MQTT 3.1.1 packets over a ztMqttConnection, keeping one file-wide receive
 * state, g_state, and the last builder error. The builders write a whole CONNECT packet or a
 * PUBLISH header into a byte array, and MqttConnect and MqttPublishHeaderEx send these through
 * MqttWrite. MqttPoll reads bytes one at a time, decodes the fixed header and passes the body to
 * HandleChunk in chunks of up to 512 bytes. A completed packet other than PUBLISH stays marked
 * complete until a waiter takes it. MqttWaitConnAck and MqttWaitPubAck poll, inspect that packet
 * and clear the state, so only one waiter can use it at a time.
 */
#include "fleet/MqttClient.h"

#include <cstring>

namespace {

// Shared by every call in this file; MqttClearState zeroes it.
MqttReceiveState g_state{};
QString g_lastError;

// Bounds one poll, so a steady stream of bytes cannot keep the caller inside MqttPoll.
constexpr int kMaxReadsPerPoll = 511;

// Writes a two-byte big-endian length and then the bytes: "ab" becomes 00 02 61 62. The builders
// refuse texts longer than 65535 bytes beforehand.
void PutText(QByteArray& out, const QByteArray& text) {
  out.append(char((text.size() >> 8) & 0xFF));
  out.append(char(text.size() & 0xFF));
  out.append(text);
}

// Appends nothing when MqttEncodeLength refuses the length.
void PutLength(QByteArray& out, int length) {
  uint8_t b[4];
  int n = MqttEncodeLength(b, length);
  out.append(reinterpret_cast<const char*>(b), n);
}

bool Refuse(const QString& why) {
  g_lastError = why;
  return false;
}

// The topic classes of the logger side of the protocol; the hooks that would
// act on their payloads have nothing to do in this program.
int ClassifyTopic(const uint8_t* topic, int n) {
  // Substring tests in this order. Any topic containing "cfg/" gives 1 if it also holds "get",
  // otherwise 2 if it holds "set", otherwise 0. "fw/set" and "spBv1.0/" are looked for only in
  // topics without "cfg/".
  QByteArray t = QByteArray::fromRawData(reinterpret_cast<const char*>(topic), n);
  if (t.contains("cfg/")) {
    if (t.contains("get")) return 1;
    if (t.contains("set")) return 2;
    return 0;
  }
  if (t.contains("fw/set")) return 3;
  if (t.contains("spBv1.0/")) return 4;
  return 0;
}

// Walks the bytes of one chunk of an incoming PUBLISH: topic length, topic,
// identifier, payload; a header that reaches past the first chunk is picked up
// from the following ones.
void HandlePublishChunk(ztMqttConnection* conn, MqttReceiveState& st) {
  // pos is the offset within the body across chunks. For a topic of length 5, bytes 0–1 are the
  // length, 2–6 the topic, 7–8 the identifier when QoS bits are set, and the payload starts at 9.
  for (int i = 0; i < st.fill; ++i) {
    const int pos = st.consumed + i;
    const uint8_t b = st.buffer[i];
    const int topicEnd = 2 + st.topicLength;  // offset of the first byte after the topic
    bool topicDone = false;
    if (pos < 2) {
      // The length is built big-endian over two bytes. This relies on topicLength being zeroed
      // when the header byte arrived.
      st.topicLength = (st.topicLength << 8) | b;
      // An empty topic ends at the second length byte.
      topicDone = pos == 1 && st.topicLength == 0;
    } else if (pos < topicEnd) {
      // Only the first 127 topic bytes are kept, and the classification looks at those alone.
      if (st.topicFill < MqttReceiveState::kTopicKept) st.topic[st.topicFill++] = b;
      topicDone = pos == topicEnd - 1;
    } else if (st.carriesIdentifier && pos < topicEnd + 2) {
      st.identifier = (st.identifier << 8) | b;
      // A fw/set PUBLISH is acknowledged as soon as its identifier is whole, before its payload.
      // MqttPoll skips class 3 so it is not acknowledged twice.
      if (pos == topicEnd + 1 && st.topicClass == 3 && st.identifier > 0) MqttSendPubAck(conn, st.identifier);
    } else {
      // The break ends this chunk only; each later chunk comes back here and breaks at its first
      // byte.
      break;  // payload: nothing to do with it here
    }
    if (topicDone) st.topicClass = ClassifyTopic(st.topic, st.topicFill);
  }
}

void HandleChunk(ztMqttConnection* conn, MqttReceiveState& st) {
  // Acknowledgements are read from their first chunk only.
  switch (st.packetType) {
    case kMqttPubAck:
    case kMqttSubAck:
      if (st.consumed == 0) {
        // A body shorter than two bytes gives identifier 0, which matches no positive packet
        // identifier.
        st.identifier = st.fill >= 2 ? (st.buffer[0] << 8) | st.buffer[1] : 0;
      }
      break;
    case kMqttConnAck:
      // A CONNACK too short to hold a return code is not an acceptance.
      if (st.consumed == 0) st.identifier = st.fill >= 2 ? st.buffer[1] : 0xFF;
      break;
    case kMqttPublish:
      HandlePublishChunk(conn, st);
      break;
    default:
      break;
  }
}

}  // namespace

MqttReceiveState& MqttState() { return g_state; }

void MqttClearState() { std::memset(&g_state, 0, sizeof g_state); }

QString MqttLastError() { return g_lastError; }

// A null connection reads as a lost link.
int MqttReadByte(ztMqttConnection* conn, uint8_t& byte) {
  if (!conn) return -1;
  return conn->ReadByte(byte);
}

bool MqttWrite(ztMqttConnection* conn, const uint8_t* data, int count) {
  // Even a count of zero fails when the link is not connected.
  if (!conn || !conn->IsConnected()) return false;
  if (count <= 0) return true;
  return conn->Write(data, count);
}

// Seven bits per byte, lowest group first, with the high bit marking that more follow. 321 gives
// C1 02, 127 gives 7F, 128 gives 80 01, and 268435455 gives FF FF FF 7F.
int MqttEncodeLength(uint8_t* out, int length) {
  if (length < 0 || length > kMqttMaxRemainingLength) return 0;
  int n = 0;
  do {
    uint8_t b = uint8_t(length & 0x7F);
    length >>= 7;
    if (length > 0) b |= 0x80;
    out[n++] = b;
  } while (length > 0);
  return n;
}

bool MqttBuildConnect(QByteArray& out, const QByteArray& clientId, const QByteArray& user, const QByteArray& password,
                      bool cleanSession, const QByteArray& willTopic, const uint8_t* willMessage, int willLength) {
  out.clear();
  g_lastError.clear();
  // A will needs a non-negative length and, when non-empty, a message pointer.
  if (willLength < 0 || (willLength > 0 && !willMessage)) return Refuse(QStringLiteral("MQTT will message invalid"));
  struct Field {
    const char* name;
    qsizetype size;
  } fields[] = {{"client ID", clientId.size()},
                {"will topic", willTopic.size()},
                {"will message", willLength},
                {"user name", user.size()},
                {"password", password.size()}};
  // Every text field carries a two-byte length, so each is limited to 65535 bytes.
  for (const Field& f : fields) {
    if (f.size > kMqttMaxText) {
      return Refuse(QStringLiteral("MQTT %1 longer than %2 bytes").arg(QLatin1String(f.name)).arg(kMqttMaxText));
    }
  }
  // Flag bits: 0x80 user name, 0x40 password, 0x02 clean session, and 0x0C the will flag together
  // with will QoS 1.
  uint8_t flags = 0;
  if (!user.isEmpty()) flags |= 0x80;
  if (!password.isEmpty()) flags |= 0x40;
  if (cleanSession) flags |= 0x02;
  if (willLength > 0) flags |= 0x0C;
  // The variable header is 10 bytes: the protocol name with its length, the level, the flags and
  // the keep-alive. Add the client ID with its two length bytes. Client ID "ab" alone gives 14, so
  // the packet is 16 bytes.
  qsizetype remaining = 10 + 2 + clientId.size();
  if (!willTopic.isEmpty()) remaining += 2 + willTopic.size();
  if (willLength > 0) remaining += 2 + willLength;
  if (!user.isEmpty()) remaining += 2 + user.size();
  if (!password.isEmpty()) remaining += 2 + password.size();

  // The extra 5 bytes are the fixed header's type byte plus up to four length bytes.
  out.reserve(int(remaining) + 5);
  out.append(char(0x10));
  PutLength(out, int(remaining));
  // Protocol name "MQTT" with its length, then level 4 (3.1.1).
  out.append("\x00\x04MQTT\x04", 7);
  out.append(char(flags));
  // Keep-alive of 300 s.
  out.append("\x01\x2C", 2);
  PutText(out, clientId);
  if (!willTopic.isEmpty()) PutText(out, willTopic);
  if (willLength > 0) PutText(out, QByteArray(reinterpret_cast<const char*>(willMessage), willLength));
  if (!user.isEmpty()) PutText(out, user);
  if (!password.isEmpty()) PutText(out, password);
  return true;
}

// Builds only the header; the remaining length already counts the payload that the caller writes
// afterwards.
bool MqttBuildPublishHeader(QByteArray& out, const QByteArray& topic, int payloadLength, int packetId, bool retain) {
  out.clear();
  g_lastError.clear();
  if (topic.size() > kMqttMaxText) {
    return Refuse(QStringLiteral("MQTT topic longer than %1 bytes").arg(kMqttMaxText));
  }
  if (packetId > 0xFFFF) return Refuse(QStringLiteral("MQTT packet identifier above 65535"));
  // Summed in qint64 so it cannot overflow int. Example: a 3-byte topic, 100 payload bytes and
  // identifier 1 give 107, and a header of 1+1+5+2 = 9 bytes.
  const qint64 remaining = qint64(payloadLength) + 2 + topic.size() + (packetId > 0 ? 2 : 0);
  if (payloadLength < 0 || remaining > kMqttMaxRemainingLength) {
    return Refuse(QStringLiteral("MQTT message too long"));
  }
  // 0x30 is PUBLISH. 0x02 selects QoS 1 when an identifier is given; otherwise the packet is QoS 0
  // and has no identifier. 0x01 is retain.
  out.append(char(0x30 | (packetId > 0 ? 0x02 : 0) | (retain ? 0x01 : 0)));
  PutLength(out, int(remaining));
  PutText(out, topic);
  if (packetId > 0) {
    out.append(char((packetId >> 8) & 0xFF));
    out.append(char(packetId & 0xFF));
  }
  return true;
}

bool MqttConnect(ztMqttConnection* conn, const QByteArray& clientId, const QByteArray& user,
                 const QByteArray& password, bool cleanSession, const QByteArray& willTopic,
                 const uint8_t* willMessage, int willLength) {
  QByteArray packet;
  if (!MqttBuildConnect(packet, clientId, user, password, cleanSession, willTopic, willMessage, willLength)) {
    return false;
  }
  // Cleared before sending, so a leftover partial packet is not taken for the CONNACK.
  MqttClearState();
  return MqttWrite(conn, packet);
}

bool MqttPoll(ztMqttConnection* conn) {
  MqttReceiveState& st = g_state;
  // While a completed packet waits, nothing is read until a waiter clears it.
  if (st.complete) return true;
  for (int n = 0; n < kMaxReadsPerPoll; ++n) {
    uint8_t b = 0;
    const int r = MqttReadByte(conn, b);
    if (r < 0) {
      MqttClearState();
      return false;
    }
    if (r == 0) return true;

    if (st.packetType == 0) {
      // A new packet starts by clearing the state, so no field of the previous packet survives.
      MqttClearState();
      st.packetType = b & 0xF0;
      // QoS 1 or 2 means an identifier follows the topic.
      st.carriesIdentifier = (b & 0x06) != 0;
      continue;
    }
    if (st.remainingLength == 0) {
      st.buffer[st.fill++] = b;
      // Length bytes collect in the buffer until one lacks the continuation bit, or until the
      // fourth.
      if ((b & 0x80) && st.fill < 4) continue;
      int length = 0;
      // Example: C1 02 gives 65 | 2<<7 = 321.
      for (int i = 0; i < st.fill; ++i) length |= (st.buffer[i] & 0x7F) << (7 * i);
      st.fill = 0;
      if (length == 0) {
        MqttClearState();  // PINGRESP and the like: nothing to take
      } else {
        st.remainingLength = length;
      }
      continue;
    }
    st.buffer[st.fill++] = b;
    // A chunk is passed on when the buffer is full or the packet's last byte is in.
    if (st.fill < MqttReceiveState::kBufferSize && st.consumed + st.fill < st.remainingLength) continue;
    HandleChunk(conn, st);
    st.consumed += st.fill;
    st.fill = 0;
    st.complete = st.consumed == st.remainingLength;
    if (!st.complete) continue;
    // An incoming PUBLISH is finished here; any other completed packet stays for a waiter.
    if (st.packetType == kMqttPublish) {
      // Acknowledged here, so waiters never see an incoming PUBLISH.
      if (st.identifier > 0 && st.topicClass != 3) MqttSendPubAck(conn, st.identifier);
      MqttClearState();
    }
    // At most one packet completes per poll, so a waiter sees each packet.
    return true;
  }
  return true;
}

int MqttWaitConnAck(ztMqttConnection* conn, int& returnCode) {
  returnCode = 0;
  if (!MqttPoll(conn)) return -1;
  MqttReceiveState& st = g_state;
  // A completed packet other than CONNACK is dropped, and the result is 1.
  if (st.complete) {
    int result = 1;
    if (st.packetType == kMqttConnAck) {
      returnCode = st.identifier;
      result = returnCode == 0 ? 0 : -1;
    }
    MqttClearState();
    return result;
  }
  // Returns 2 while the body of a PUBLISH with a known topic class is still arriving.
  return st.topicClass > 0 ? 2 : 1;
}

bool MqttPublishHeaderEx(ztMqttConnection* conn, const QByteArray& topic, int payloadLength, int packetId,
                         bool retain) {
  QByteArray header;
  if (!MqttBuildPublishHeader(header, topic, payloadLength, packetId, retain)) return false;
  return MqttWrite(conn, header);
}

bool MqttPublishHeader(ztMqttConnection* conn, const QByteArray& topic, int payloadLength, int packetId) {
  return MqttPublishHeaderEx(conn, topic, payloadLength, packetId, false);
}

int MqttWaitPubAck(ztMqttConnection* conn, int packetId) {
  if (!MqttPoll(conn)) return -1;
  MqttReceiveState& st = g_state;
  if (st.complete) {
    // A SUBACK with the matching identifier counts as well. Either way, the completed packet is
    // consumed.
    const bool ours = (st.packetType == kMqttPubAck || st.packetType == kMqttSubAck) && st.identifier == packetId;
    MqttClearState();
    return ours ? 0 : 1;
  }
  return st.topicClass > 0 ? 2 : 1;
}

bool MqttSendPubAck(ztMqttConnection* conn, int packetId) {
  // PUBACK: type 0x40, remaining length 2, identifier big-endian.
  const uint8_t p[4] = {0x40, 0x02, uint8_t((packetId >> 8) & 0xFF), uint8_t(packetId & 0xFF)};
  return MqttWrite(conn, p, 4);
}

bool MqttDisconnect(ztMqttConnection* conn) {
  // DISCONNECT: type 0xE0, remaining length 0.
  const uint8_t p[2] = {0xE0, 0x00};
  return MqttWrite(conn, p, 2);
}

QString MqttConnAckText(int returnCode, MqttTextStyle style) {
  // Codes 1 to 5 are the MQTT 3.1.1 CONNACK codes. Any other code, 0xFF from a short CONNACK
  // included, gets the default text.
  switch (returnCode) {
    case 0:
      return QStringLiteral("Could not establish an MQTT connection!");
    case 1:
      return QStringLiteral("MQTT connection refused, Protocol version not supported!");
    case 2:
      return QStringLiteral("MQTT connection refused, Client ID rejected!");
    case 3:
      return QStringLiteral("MQTT connection refused, Server unavailable!");
    case 4:
      return style == MqttTextStyle::UploadDialog ? QStringLiteral("MQTT connection refused, bad user name or password!")
                                                  : QStringLiteral("MQTT connection refused, Bad user name or password!");
    case 5:
      return QStringLiteral("MQTT connection refused, Client is unauthorized!");
    default:
      return QStringLiteral("MQTT connection refused, Unknowm reason!");
  }
}
