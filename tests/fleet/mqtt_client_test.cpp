/*
 * Checks the MQTT client's packet encoders and its byte-by-byte receive machine against a scripted
 * link. ScriptedPeer stands in for the connection: it hands out queued pieces one byte per read,
 * reports one empty read between pieces, and records every written byte. The client keeps receive
 * state outside any object, reached through MqttState() and reset by MqttClearState(), so fixtures
 * and loops clear it before each scenario. Waiters are called once per expected result, with 0 for
 * done, 1 for nothing yet, 2 for a firmware publish, and -1 for a refusal or a lost link.
 */
#include "fleet/MqttClient.h"

#include <gtest/gtest.h>

#include <QList>

namespace {

// A peer scripted byte by byte: each entry of reads arrives as one piece;
// between pieces the link has nothing for one read (the read time-out).
class ScriptedPeer : public ztMqttConnection {
 public:
  // Pieces still to deliver. Each piece is consumed from its front, one byte per ReadByte call.
  QList<QByteArray> reads;
  // When set, the read after the last piece reports the link as closed (-1) instead of idle (0),
  // and clears connected.
  bool closeAtEnd = false;
  bool connected = true;
  QByteArray written;

  // Tests set connected to false to simulate a link that is down. Write then still appends, but
  // returns false.
  bool IsConnected() override { return connected; }
  // Returns 1 with a byte, 0 when nothing is available, and -1 once the link is closed. Example
  // with reads {"20","0200"}: 1, 0 (gap), 1, 1, then 0 for every later call, or -1 if closeAtEnd
  // is set.
  int ReadByte(uint8_t& byte) override {
    if (gap_) {
      gap_ = false;
      // The gap is skipped only when the script is exhausted and must close, so the close is
      // reported on the very next read.
      if (!(reads.isEmpty() && closeAtEnd)) return 0;
    }
    if (reads.isEmpty()) {
      if (closeAtEnd) connected = false;
      return connected ? 0 : -1;
    }
    byte = uint8_t(reads.first()[0]);
    reads.first().remove(0, 1);
    if (reads.first().isEmpty()) {
      reads.removeFirst();
      gap_ = true;
    }
    return 1;
  }
  bool Write(const uint8_t* data, int count) override {
    written.append(reinterpret_cast<const char*>(data), count);
    return connected;
  }

 private:
  bool gap_ = false;
};

// Test vectors are written as hex text. fromHex ignores nothing here, so each string must have an
// even number of digits.
QByteArray Hex(const char* hex) { return QByteArray::fromHex(hex); }

// Returns only the bytes MqttEncodeLength reports. An out-of-range length yields a count of 0,
// which gives an empty array.
QByteArray LengthBytes(int length) {
  uint8_t b[4];
  int n = MqttEncodeLength(b, length);
  return QByteArray(reinterpret_cast<const char*>(b), n);
}

class MqttClientTest : public ::testing::Test {
 protected:
  // Receive state is shared by all client calls, so each test in this fixture starts from a
  // cleared machine.
  void SetUp() override { MqttClearState(); }
};

}  // namespace

// Each group of 7 bits becomes one byte, with the top bit set while more bytes follow. For
// example, 128 = 0x80 gives 0x80 and then 0x01. Values of 2^28 and above, and negative values,
// encode to nothing.
TEST(MqttEncode, RemainingLengths) {
  const struct {
    int length;
    const char* hex;
  } cases[] = {
      {0, "00"},           {127, "7f"},          {128, "8001"},         {16383, "ff7f"},
      {16384, "808001"},   {2097151, "ffff7f"},  {2097152, "80808001"}, {268435455, "ffffff7f"},
      {268435456, ""},     {-1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LengthBytes(c.length), Hex(c.hex)) << c.length;
}

TEST(MqttEncode, ConnectPackets) {
  const QByteArray u300(300, 'u');
  const QByteArray p200(200, 'p');
  const uint8_t will[] = {'b', 'y', 'e'};
  const struct {
    const char* name;
    QByteArray client, user, password;
    bool clean;
    QByteArray willTopic;
    int willLength;
    QByteArray expected;
  } cases[] = {
      {"user, no password, clean", "zt", "u", "", true, "", 0,
       Hex("1011" "00044d5154540482012c" "00027a74" "000175")},
      {"empty client id", "", "", "", false, "", 0, Hex("100c" "00044d5154540400012c" "0000")},
      {"will and credentials", "c", "u", "p", true, "w/t", 3,
       Hex("101d" "00044d51545404ce012c" "000163" "0003772f74" "0003627965" "000175" "000170")},
      // Long texts get true 16-bit lengths, and the packet two length bytes.
      {"300-byte user name", "c", u300, p200, true, "", 0,
       Hex("10") + LengthBytes(10 + 3 + 302 + 202) + Hex("00044d51545404c2012c000163") + Hex("012c") + u300 +
           Hex("00c8") + p200},
  };
  // In the 300-byte case the remaining length is 10 + 3 + 302 + 202 = 517, which is past 127, so
  // two length bytes follow the 0x10.
  for (const auto& c : cases) {
    QByteArray out;
    ASSERT_TRUE(MqttBuildConnect(out, c.client, c.user, c.password, c.clean, c.willTopic, will, c.willLength))
        << c.name;
    EXPECT_EQ(out.toHex(), c.expected.toHex()) << c.name;
  }
  // Over 65535 bytes a field is refused, and nothing goes out.
  ScriptedPeer peer;
  // 65536 bytes no longer fit a 16-bit field length. MqttConnect refuses before writing, and the
  // error text names the field.
  EXPECT_FALSE(MqttConnect(&peer, "c", "u", QByteArray(65536, 'p'), true));
  EXPECT_TRUE(peer.written.isEmpty());
  EXPECT_NE(MqttLastError().indexOf("password"), -1);
  EXPECT_TRUE(MqttConnect(&peer, "c", "u", QByteArray(65535, 'p'), true));
  // 1 header byte, 3 length bytes (remaining 65553 lies in 16384..2097151), a 10-byte variable
  // header, 2+1 for the client id, 2+1 for the user, and 2+65535 for the password.
  EXPECT_EQ(peer.written.size(), 1 + 3 + 10 + 3 + 3 + 2 + 65535);
}

TEST(MqttEncode, PublishHeadersAndSmallPackets) {
  const struct {
    const char* name;
    QByteArray topic;
    int payload;
    int id;
    bool retain;
    QByteArray expected;
  } cases[] = {
      {"QoS 1", "a/b", 5, 7, false, Hex("320c0003612f620007")},
      {"QoS 0", "a/b", 5, 0, false, Hex("300a0003612f62")},
      {"retained", "a/b", 0, 127, true, Hex("33070003612f62007f")},
      {"remaining 127", "a/b", 127 - 7, 1, false, Hex("327f0003612f620001")},
      {"remaining 128", "a/b", 128 - 7, 1, false, Hex("3280010003612f620001")},
      {"remaining 16383", "a/b", 16383 - 7, 1, false, Hex("32ff7f0003612f620001")},
      {"remaining 16384", "a/b", 16384 - 7, 1, false, Hex("328080010003612f620001")},
      {"300-byte topic", QByteArray(300, 't'), 0, 1, false,
       Hex("32b002012c") + QByteArray(300, 't') + Hex("0001")},
  };
  // The written bytes stop after the packet identifier. The payload size only enters the remaining
  // length, so the caller sends the payload itself. An id of 0 gives a QoS 0 header with no
  // identifier.
  for (const auto& c : cases) {
    ScriptedPeer peer;
    ASSERT_TRUE(MqttPublishHeaderEx(&peer, c.topic, c.payload, c.id, c.retain)) << c.name;
    EXPECT_EQ(peer.written.toHex(), c.expected.toHex()) << c.name;
  }
  ScriptedPeer peer;
  EXPECT_FALSE(MqttPublishHeader(&peer, QByteArray(65536, 't'), 1, 1));
  // A 3-byte topic plus identifier on top of 268435455 payload bytes exceeds the largest encodable
  // remaining length.
  EXPECT_FALSE(MqttPublishHeader(&peer, "t", 268435455, 1));
  EXPECT_FALSE(MqttPublishHeader(&peer, "t", -1, 1));
  EXPECT_TRUE(peer.written.isEmpty());
  EXPECT_TRUE(MqttSendPubAck(&peer, 0x1234));
  EXPECT_TRUE(MqttDisconnect(&peer));
  // The peer is shared, so this is the PUBACK followed by the DISCONNECT, in call order.
  EXPECT_EQ(peer.written, Hex("40021234e000"));
  // No link, or a link that is down: nothing is written.
  EXPECT_FALSE(MqttDisconnect(nullptr));
  peer.connected = false;
  EXPECT_FALSE(MqttSendPubAck(&peer, 1));
}

// The receive machine against a peer that sends packets in pieces. Each case
// calls its waiter once per expected result.
TEST_F(MqttClientTest, ReceiveMachine) {
  // After the header 0x32, 0x0a encodes the remaining length of 10 bytes.
  const QByteArray inPublish = Hex("320a0004742f616200057879");  // t/ab, id 5, "xy"
  // dev/fw/set, id 9, a body of 614 bytes: the identifier is known after the first 512.
  const QByteArray fwPublish = Hex("32e604" "000a6465762f66772f736574" "0009") + QByteArray(600, 'f');
  // The header announces a QoS 0 publish, so no acknowledgement is expected, and the case's
  // written bytes stay empty.
  QByteArray big = Hex("30e807") + Hex("000178") + QByteArray(997, 'z');  // body of 1000 bytes
  const struct {
    const char* name;
    QList<QByteArray> reads;
    bool closeAtEnd;
    int awaitId;  // 0: CONNACK
    QList<int> results;
    int returnCode;
    QByteArray written;
  } cases[] = {
      {"CONNACK accepted", {Hex("20020000")}, false, 0, {0}, 0, {}},
      {"CONNACK refused 5", {Hex("20020005")}, false, 0, {-1}, 5, {}},
      {"CONNACK refused 2", {Hex("20020102")}, false, 0, {-1}, 2, {}},
      {"CONNACK without return code", {Hex("200100")}, false, 0, {-1}, 255, {}},
      {"CONNACK split across reads", {Hex("20"), Hex("0200"), Hex("00")}, false, 0, {1, 1, 0}, 0, {}},
      {"PINGRESP skipped", {Hex("d00020020000")}, false, 0, {0}, 0, {}},
      {"another packet before CONNACK", {Hex("4002000120020000")}, false, 0, {1, 0}, 0, {}},
      {"nothing at all", {}, false, 0, {1, 1}, 0, {}},
      {"peer closes", {}, true, 0, {-1}, 0, {}},
      {"peer closes inside a packet", {Hex("2002")}, true, 0, {-1}, 0, {}},
      {"PUBACK", {Hex("40020008")}, false, 8, {0}, 0, {}},
      {"PUBACK for another packet ignored", {Hex("4002000740020008")}, false, 8, {1, 0}, 0, {}},
      {"SUBACK counts", {Hex("9003000800")}, false, 8, {0}, 0, {}},
      {"incoming QoS 1 PUBLISH acknowledged", {inPublish + Hex("40020003")}, false, 3, {1, 0}, 0, Hex("40020005")},
      {"incoming QoS 0 PUBLISH", {Hex("3005000174") + "xy", Hex("40020003")}, false, 3, {1, 1, 0}, 0, {}},
      {"fw/set acknowledged at once, waiter sees 2",
       {fwPublish.left(3 + 512), fwPublish.mid(3 + 512), Hex("40020001")}, false, 1, {1, 2, 1, 1, 0}, 0,
       Hex("40020009")},
      {"1000-byte body in chunks", {big + Hex("40020001")}, false, 1, {1, 1, 0}, 0, {}},
      {"header byte without a type waits", {Hex("0f40020001")}, false, 1, {0}, 0, {}},
  };
  for (const auto& c : cases) {
    // The machine's state lives outside the peer, so a new ScriptedPeer alone would not discard a
    // packet left half-read by the previous case.
    MqttClearState();
    ScriptedPeer peer;
    peer.reads = c.reads;
    peer.closeAtEnd = c.closeAtEnd;
    QList<int> results;
    // A sentinel that shows whether MqttWaitConnAck wrote rc at all. The CONNACK cases overwrite
    // it, including 255 when the return code byte is missing.
    int rc = -99;
    for (int i = 0; i < c.results.size(); ++i) {
      // awaitId 0 selects the CONNACK waiter. Any other value waits for an acknowledgement
      // carrying that identifier.
      results << (c.awaitId == 0 ? MqttWaitConnAck(&peer, rc) : MqttWaitPubAck(&peer, c.awaitId));
    }
    EXPECT_EQ(results, c.results) << c.name;
    if (c.awaitId == 0) {
      EXPECT_EQ(rc, c.returnCode) << c.name;
    }
    // Only incoming QoS 1 publishes produce output here: the PUBACK the client sends back, which
    // carries the publish's own identifier.
    EXPECT_EQ(peer.written.toHex(), c.written.toHex()) << c.name;
  }
}

TEST_F(MqttClientTest, StateAndLinkLoss) {
  // A waiter with no link reports it lost.
  int rc = 7;
  // With no link, the waiter both fails and resets rc, so a caller never keeps a stale return
  // code.
  EXPECT_EQ(MqttWaitConnAck(nullptr, rc), -1);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(MqttWaitPubAck(nullptr, 1), -1);
  EXPECT_FALSE(MqttPoll(nullptr));

  // A half-received packet is forgotten by CONNECT, and by a lost link.
  ScriptedPeer peer;
  peer.reads = {Hex("4002")};
  // Only the type byte and length arrive, so the waiter reports pending while the state already
  // records a PUBACK in progress.
  EXPECT_EQ(MqttWaitPubAck(&peer, 1), 1);
  EXPECT_EQ(MqttState().packetType, kMqttPubAck);
  // CONNECT discards the partial packet. Without that, the next bytes would be read as the rest of
  // the old PUBACK.
  ASSERT_TRUE(MqttConnect(&peer, "c", "", "", true));
  EXPECT_EQ(MqttState().packetType, 0);
  peer.reads = {Hex("40020001")};
  EXPECT_EQ(MqttWaitPubAck(&peer, 1), 0);

  // A complete packet waits, untouched by polls, for the next waiter.
  peer = ScriptedPeer();
  peer.reads = {Hex("40020002"), Hex("40020003")};
  // The first poll completes the PUBACK for id 2. The second poll reads nothing further while a
  // complete packet is held, as the identifier still being 2 shows.
  EXPECT_TRUE(MqttPoll(&peer));
  EXPECT_TRUE(MqttState().complete);
  EXPECT_TRUE(MqttPoll(&peer));
  EXPECT_EQ(MqttState().identifier, 2);
  EXPECT_EQ(MqttWaitPubAck(&peer, 2), 0);
  // The waiter for id 3 first consumes the held id-2 packet, then hits the empty read between
  // pieces.
  EXPECT_EQ(MqttWaitPubAck(&peer, 3), 1);  // the gap between the pieces
  EXPECT_EQ(MqttWaitPubAck(&peer, 3), 0);

  peer = ScriptedPeer();
  // The header announces 16 body bytes that never come, and the peer then closes. The poll reports
  // the loss and forgets the packet type.
  peer.reads = {Hex("3010")};
  peer.closeAtEnd = true;
  EXPECT_FALSE(MqttPoll(&peer));
  EXPECT_EQ(MqttState().packetType, 0);
  // The lost link leaves connected false, so the disconnect is refused.
  EXPECT_FALSE(MqttDisconnect(&peer));
}

// A topic longer than the first chunk: the identifier lies in the second
// chunk and is still acknowledged, with nothing read past the data.
TEST_F(MqttClientTest, PublishHeaderBeyondTheFirstChunk) {
  const QByteArray topic(607, 'q');
  // The body is 2 length bytes, 607 topic bytes, identifier 0x0042 and 3 payload bytes, for 614 in
  // all.
  QByteArray body = QByteArray(1, char(topic.size() >> 8)) + char(topic.size() & 0xFF) + topic + Hex("0042") + "pay";
  ScriptedPeer peer;
  peer.reads = {Hex("32") + LengthBytes(int(body.size())) + body + Hex("40020001")};
  QList<int> results;
  for (int i = 0; i < 4; ++i) results << MqttWaitPubAck(&peer, 1);
  // The fourth call returns 1 because the script is exhausted without closing, so the read is
  // merely idle.
  EXPECT_EQ(results, (QList<int>{1, 1, 0, 1}));
  // Only the acknowledgement of the incoming publish is written; the PUBACK read for id 1 produces
  // no output.
  EXPECT_EQ(peer.written, Hex("40020042"));
}

TEST(MqttTexts, ConnAckCodes) {
  const struct {
    int code;
    const char* client;
    const char* dialog;
  } cases[] = {
      {0, "Could not establish an MQTT connection!", "Could not establish an MQTT connection!"},
      {1, "MQTT connection refused, Protocol version not supported!",
       "MQTT connection refused, Protocol version not supported!"},
      {2, "MQTT connection refused, Client ID rejected!", "MQTT connection refused, Client ID rejected!"},
      {3, "MQTT connection refused, Server unavailable!", "MQTT connection refused, Server unavailable!"},
      {4, "MQTT connection refused, Bad user name or password!",
       "MQTT connection refused, bad user name or password!"},
      {5, "MQTT connection refused, Client is unauthorized!", "MQTT connection refused, Client is unauthorized!"},
      {6, "MQTT connection refused, Unknowm reason!", "MQTT connection refused, Unknowm reason!"},
      {255, "MQTT connection refused, Unknowm reason!", "MQTT connection refused, Unknowm reason!"},
  };
  // The two styles differ only in the capitalisation of code 4. Every code from 6 up shares one
  // text, and code 0 gives the generic failure.
  for (const auto& c : cases) {
    EXPECT_EQ(MqttConnAckText(c.code), QString(c.client)) << c.code;
    EXPECT_EQ(MqttConnAckText(c.code, MqttTextStyle::UploadDialog), QString(c.dialog)) << c.code;
  }
}
