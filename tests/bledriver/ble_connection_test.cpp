// The driver library's logic behind the flat functions, against the fake kit;
// every kit event comes from a second thread, as the real kit's do.
#include "bledriver/BleDriverHandle.h"
#include "bledriver/FakeBleKit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is seed + i*7 mod 256, e.g. seed 3 gives 3, 10, 17…; since 7 is odd the values repeat
// only every 256 bytes, so a lost, doubled or reordered packet of up to 244 bytes changes the
// joined result.
Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

class BleLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = std::make_unique<ztFakeBleKit>();
    kit = k.get();
    // The handle owns the fake kit while kit keeps a raw pointer to it, valid until handle is
    // reset or replaced. The handle's clock is the test's now, so time-outs pass only when a test
    // adds to it.
    handle = std::make_unique<BleDriverHandle>(std::move(k), [this] { return now.load(); });
  }

  // IsConnected reads 1 while connecting, 0 once connected and -1 idle or after a drop, as the
  // tests below show.
  void Linked(const char* id = "A0B1C2D3E4F5") {
    handle->Connect(id);
    kit->FireFromThread([](ztBleKitEvents& e) { e.OnConnected(); });
    ASSERT_EQ(handle->IsConnected(), 0);
  }

  // Connect, discover the serial service and subscribe, as a logger answers.
  void Ready() {
    Linked();
    handle->Discover();
    // Counted first so Ready also works on a second link, where an earlier Subscribe is already
    // recorded.
    const size_t subscribes = kit->Count("Subscribe");
    kit->FireFromThread([](ztBleKitEvents& e) {
      e.OnDiscovered(ztBleGattType::Service, "svc-1", "", "");
      e.OnDiscovered(ztBleGattType::Characteristic, "svc-1", "chr-3", "");
      e.OnDiscovered(ztBleGattType::Descriptor, "svc-1", "chr-3", "2902");
    });
    // The handle must ask for exactly one subscription, on the service and characteristic it was
    // told of, once the 2902 descriptor arrives.
    ASSERT_EQ(kit->Count("Subscribe"), subscribes + 1);
    kit->FireFromThread([](ztBleKitEvents& e) { e.OnSubscribed(); });
    // IsDiscovered gives 0 when the serial link is ready, 1 while discovering, 2 during a name
    // lookup and -1 without a link.
    ASSERT_EQ(handle->IsDiscovered(), 0);
  }

  void Respond(bool ok = true) {
    kit->FireFromThread([ok](ztBleKitEvents& e) { e.OnWriteResponse(ok); });
  }

  // Answers every write, one at a time, and checks that the next write only
  // starts after the previous one's response.
  std::vector<Bytes> DrainWrites() {
    std::vector<Bytes> sent;
    // FireFromThread joins before returning, so after each Respond the handle has already issued
    // its next write, if any; a count above answered + 1 means two writes were outstanding at
    // once.
    for (size_t answered = 0; kit->Count("WriteValue") > answered; ++answered) {
      EXPECT_EQ(kit->Count("WriteValue"), answered + 1) << "a write started before the response";
      sent.push_back(kit->Calls("WriteValue")[answered].bytes);
      Respond();
    }
    return sent;
  }

  std::vector<Bytes> ReadAll() {
    std::vector<Bytes> out;
    uint8_t buffer[244];
    // Read gives the byte count, 0 when nothing waits and -1 after a lost link; the loop stops at
    // the first non-positive result.
    for (int n; (n = handle->Read(buffer)) > 0;) out.emplace_back(buffer, buffer + n);
    return out;
  }

  // Starts at 1000; atomic because the handle's clock lambda may read it while a test moves it
  // with +=.
  std::atomic<int64_t> now{1000};
  ztFakeBleKit* kit = nullptr;
  std::unique_ptr<BleDriverHandle> handle;
};

TEST_F(BleLogic, WritesAreCutIntoPacketsOfAtMost244SentOneAtATime) {
  struct Case {
    int length;
    std::vector<size_t> packets;
  };
  // 600 bytes give 244 + 244 + 112; 245 gives 244 + 1; a zero-length write is accepted but sends
  // nothing.
  const Case cases[] = {{600, {244, 244, 112}}, {0, {}}, {244, {244}}, {245, {244, 1}}, {1, {1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // A fresh kit and handle per case: assigning handle destroys the previous one.
    SetUp();
    Ready();
    Bytes data = Pattern(size_t(c.length));
    EXPECT_TRUE(handle->Write(data.data(), c.length));
    std::vector<Bytes> sent = DrainWrites();
    std::vector<size_t> sizes;
    Bytes joined;
    for (const Bytes& p : sent) {
      sizes.push_back(p.size());
      joined.insert(joined.end(), p.begin(), p.end());
      // The packets go to the service and characteristic named by discovery, not to fixed UUIDs.
      EXPECT_EQ(kit->Calls("WriteValue").front().a, "svc-1");
      EXPECT_EQ(kit->Calls("WriteValue").front().b, "chr-3");
    }
    EXPECT_EQ(sizes, c.packets);
    EXPECT_EQ(joined, data);
  }
}

TEST_F(BleLogic, NotificationIsReadBackInPacketsOf244) {
  Ready();
  // 500 bytes come back as 244 + 244 + 12.
  const Bytes note = Pattern(500, 3);
  kit->FireFromThread([&](ztBleKitEvents& e) { e.OnValue("chr-3", note); });
  std::vector<Bytes> got = ReadAll();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), 244u);
  EXPECT_EQ(got[1].size(), 244u);
  EXPECT_EQ(got[2].size(), 12u);
  Bytes joined;
  for (const Bytes& p : got) joined.insert(joined.end(), p.begin(), p.end());
  EXPECT_EQ(joined, note);
  uint8_t buffer[244];
  // Drained but still linked: 0, not -1.
  EXPECT_EQ(handle->Read(buffer), 0);
}

TEST_F(BleLogic, ReadAndWriteAreGatedByTheDiscoveryState) {
  uint8_t buffer[244];
  const uint8_t byte = 'x';
  // Nothing started.
  EXPECT_EQ(handle->Read(buffer), -1);
  EXPECT_FALSE(handle->Write(&byte, 1));
  // A zero-length write succeeds even without a link, while a negative length fails.
  EXPECT_TRUE(handle->Write(&byte, 0));
  EXPECT_FALSE(handle->Write(&byte, -5));

  // A discovery without a link does nothing.
  handle->Discover();
  EXPECT_EQ(handle->IsDiscovered(), -1);
  EXPECT_EQ(kit->Count("Discover"), 0u);

  // Connecting, then connected: still no discovery on this link.
  handle->Connect("A0B1C2D3E4F5");
  EXPECT_EQ(handle->IsConnected(), 1);
  EXPECT_EQ(handle->Read(buffer), -1);
  // A second connect, whether connecting or connected, reaches no kit.
  handle->Connect("FFFFFFFFFFFF");  // a second connect while connecting does nothing
  EXPECT_EQ(kit->Count("Connect"), 1u);
  kit->FireFromThread([](ztBleKitEvents& e) { e.OnConnected(); });
  EXPECT_EQ(handle->Read(buffer), -1);
  EXPECT_FALSE(handle->Write(&byte, 1));
  handle->Connect("FFFFFFFFFFFF");
  EXPECT_EQ(kit->Count("Connect"), 1u);

  // Discovering: reads give 0; writes are queued but wait for the subscription.
  handle->Discover();
  EXPECT_EQ(handle->IsDiscovered(), 1);
  auto discover = kit->Calls("Discover");
  ASSERT_EQ(discover.size(), 1u);
  // Serial discovery asks for descriptors too, as the subscription needs the 2902 descriptor.
  EXPECT_EQ(discover[0].a, BleConnection::kSerialService);
  EXPECT_EQ(discover[0].b, BleConnection::kSerialData);
  EXPECT_TRUE(discover[0].flag);
  EXPECT_EQ(handle->Read(buffer), 0);
  // Accepted while discovering and held until OnSubscribed; then it leaves as the first write.
  EXPECT_TRUE(handle->Write(&byte, 1));
  EXPECT_EQ(kit->Count("WriteValue"), 0u);
  kit->FireFromThread([](ztBleKitEvents& e) {
    e.OnDiscovered(ztBleGattType::Service, "svc-1", "", "");
    e.OnDiscovered(ztBleGattType::Characteristic, "svc-1", "chr-3", "");
    e.OnDiscovered(ztBleGattType::Descriptor, "svc-1", "chr-3", "2902");
    e.OnSubscribed();
  });
  EXPECT_EQ(handle->IsDiscovered(), 0);
  ASSERT_EQ(kit->Count("WriteValue"), 1u);
  EXPECT_EQ(kit->Calls("WriteValue")[0].bytes, Bytes{'x'});

  // The link drops during a new discovery: both report the loss.
  handle->Discover();
  // A drop during discovery makes both the link and the discovery state -1, and Read and Write
  // fail again.
  kit->FireFromThread([](ztBleKitEvents& e) { e.OnDisconnected(); });
  EXPECT_EQ(handle->IsDiscovered(), -1);
  EXPECT_EQ(handle->IsConnected(), -1);
  EXPECT_EQ(handle->Read(buffer), -1);
  EXPECT_FALSE(handle->Write(&byte, 1));
}

TEST_F(BleLogic, ThreeFastWritesLeaveInCallOrderEachAfterTheLastResponse) {
  Ready();
  const Bytes a(10, 'A'), b(300, 'B'), c(5, 'C');
  // The three writes come while the event thread answers: order must hold
  // and only one write may be outstanding at any time.
  std::atomic<bool> done{false};
  // Fire runs on this responder thread, one response per new write; the loop ends only once done
  // is set and every recorded write is answered.
  std::thread responder([&] {
    size_t answered = 0;
    while (!done || kit->Count("WriteValue") > answered) {
      if (kit->Count("WriteValue") > answered) {
        ++answered;
        kit->Fire([](ztBleKitEvents& e) { e.OnWriteResponse(true); });
      } else {
        std::this_thread::yield();
      }
    }
  });
  EXPECT_TRUE(handle->Write(a.data(), int(a.size())));
  EXPECT_TRUE(handle->Write(b.data(), int(b.size())));
  EXPECT_TRUE(handle->Write(c.data(), int(c.size())));
  // Four writes: 10, then 300 split into 244 + 56, then 5.
  ASSERT_TRUE(kit->WaitFor("WriteValue", 4));
  done = true;
  responder.join();
  auto writes = kit->Calls("WriteValue");
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0].bytes, a);
  EXPECT_EQ(writes[1].bytes, Bytes(244, 'B'));
  EXPECT_EQ(writes[2].bytes, Bytes(56, 'B'));
  EXPECT_EQ(writes[3].bytes, c);
  // The fourth response left nothing outstanding.
  EXPECT_FALSE(handle->Connection().WritePending());
}

TEST_F(BleLogic, AWriteWithoutResponseTimesOutAndAFailedOneEndsToo) {
  Ready();
  // 732 bytes make three packets of 244, only the first sent at once.
  const Bytes data = Pattern(3 * 244);
  ASSERT_TRUE(handle->Write(data.data(), int(data.size())));
  ASSERT_EQ(kit->Count("WriteValue"), 1u);
  uint8_t buffer[244];
  // The handle checks the write time-out when Read is called: one millisecond short, nothing
  // moves; at exactly kWriteTimeoutMs the next packet goes.
  now += BleConnection::kWriteTimeoutMs - 1;
  handle->Read(buffer);
  EXPECT_EQ(kit->Count("WriteValue"), 1u) << "ended before its time";
  now += 1;
  handle->Read(buffer);
  EXPECT_EQ(kit->Count("WriteValue"), 2u) << "a lost response stalls output";
  // A refused write ends like an answered one and releases the third packet.
  Respond(false);
  EXPECT_EQ(kit->Count("WriteValue"), 3u) << "a refused write stalls output";
  Respond();
  EXPECT_FALSE(handle->Connection().WritePending());
}

TEST_F(BleLogic, DeviceNameRules) {
  struct Case {
    const char* name;
    std::string server;
    enum { Direct, ReadOk, ReadFails, ReadSilent } how;
    std::string readValue;
    std::string expected;
  };
  // 40 two-byte é make 80 bytes; with 63 bytes of room, 31 whole characters fit (62 bytes), as a
  // 32nd would need 64.
  const std::string e80 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "\xC3\xA9";  // é: 80 bytes
    return s;
  }();
  // Per these cases, the server names "Bluetooth LE device" and "Bluetooth" lead to a read from
  // the device, while an empty or lower-case "bluetooth" name is taken as it is. "Line\r\nTwo\x7f"
  // shows each control byte becoming one space.
  const Case cases[] = {
      {"stack knows the name", "Logger QX-15", Case::Direct, "", "Logger QX-15"},
      {"empty server name is the name", "", Case::Direct, "", ""},
      {"lower-case bluetooth is a name", "bluetooth logger", Case::Direct, "", "bluetooth logger"},
      {"placeholder: read from the device", "Bluetooth LE device", Case::ReadOk, "Station 7", "Station 7"},
      {"control characters replaced", "Bluetooth", Case::ReadOk, "Line\r\nTwo\x7f", "Line  Two "},
      {"long UTF-8 name cut whole", "Bluetooth", Case::ReadOk, e80, e80.substr(0, 62)},
      {"read fails: empty", "Bluetooth", Case::ReadFails, "", ""},
      {"read never answers: empty after the time-out", "Bluetooth", Case::ReadSilent, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    char name[64];
    // Filled with '#' so an untouched buffer or missing terminator would show in the compared
    // string.
    std::memset(name, '#', sizeof name);
    EXPECT_FALSE(handle->GetDeviceName(name)) << "not connected";
    kit->SetServerName(c.server);
    Linked();
    bool known = handle->GetDeviceName(name);
    if (c.how == Case::Direct) {
      ASSERT_TRUE(known);
      EXPECT_EQ(std::string(name), c.expected);
      EXPECT_EQ(kit->Count("Discover"), 0u);
      continue;
    }
    ASSERT_FALSE(known);
    // An unusable server name starts a lookup of the generic access service's name characteristic,
    // without descriptors, and GetDeviceName stays false until it ends.
    EXPECT_EQ(handle->IsDiscovered(), 2);
    auto discover = kit->Calls("Discover");
    ASSERT_EQ(discover.size(), 1u);
    EXPECT_EQ(discover[0].a, BleConnection::kGenericAccess);
    EXPECT_EQ(discover[0].b, BleConnection::kDeviceName);
    EXPECT_FALSE(discover[0].flag);
    kit->FireFromThread([](ztBleKitEvents& e) {
      e.OnDiscovered(ztBleGattType::Service, "gap", "", "");
      e.OnDiscovered(ztBleGattType::Characteristic, "gap", "name-chr", "");
    });
    auto reads = kit->Calls("ReadValue");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].a, "gap");
    EXPECT_EQ(reads[0].b, "name-chr");
    EXPECT_FALSE(handle->GetDeviceName(name));
    if (c.how == Case::ReadOk) {
      const Bytes value(c.readValue.begin(), c.readValue.end());
      kit->FireFromThread([&](ztBleKitEvents& e) { e.OnValue("name-chr", value); });
    } else if (c.how == Case::ReadFails) {
      kit->FireFromThread([](ztBleKitEvents& e) { e.OnReadFailed("name-chr"); });
    } else {
      // One millisecond short of kNameTimeoutMs the name is still unknown; at the time-out it
      // becomes known and empty.
      now += BleConnection::kNameTimeoutMs - 1;
      EXPECT_FALSE(handle->GetDeviceName(name));
      now += 1;
    }
    ASSERT_TRUE(handle->GetDeviceName(name));
    EXPECT_EQ(std::string(name), c.expected);
    // After the lookup the state returns to 0, and the name value is not queued as serial data.
    EXPECT_EQ(handle->IsDiscovered(), 0);
    uint8_t buffer[244];
    EXPECT_EQ(handle->Read(buffer), 0) << "a name value is not data";
  }
}

TEST_F(BleLogic, ScanResultsAreCopiedAndCut) {
  std::string longName;
  // Alternating 'a' (1 byte) and '€' (3 bytes), 40 of each.
  for (int i = 0; i < 80; ++i) longName += i % 2 ? "\xE2\x82\xAC" : "a";  // 40 × 'a€': 160 bytes
  ASSERT_TRUE(handle->StartScanning());
  auto starts = kit->Calls("StartScanning");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].a, BleConnection::kSerialService);
  // A second start while scanning succeeds without a new kit call.
  EXPECT_TRUE(handle->StartScanning()) << "already scanning";
  EXPECT_EQ(kit->Count("StartScanning"), 1u);

  kit->FireFromThread([&](ztBleKitEvents& e) {
    // The empty identifier is dropped; "Logger\n1" gets a space for the newline; the 20-character
    // identifier is cut to 15 to fit id[16]; the repeated A0B1C2D3E4F5 is queued again, not
    // merged.
    e.OnAdvertisement("", "no identifier", -40);
    e.OnAdvertisement("A0B1C2D3E4F5", "Logger\n1", -61);
    e.OnAdvertisement("0123456789ABCDEF0123", longName, -99);
    e.OnAdvertisement("A0B1C2D3E4F5", "", -62);
  });
  struct Expected {
    std::string id, name;
    int rssi;
  };
  // 63 bytes: 15 × ('a' + '€') = 60, then 'a' = 61; the next '€' would not fit whole.
  const Expected expected[] = {{"A0B1C2D3E4F5", "Logger 1", -61},
                               {"0123456789ABCDE", longName.substr(0, 61), -99},
                               {"A0B1C2D3E4F5", "", -62}};
  for (const Expected& x : expected) {
    char id[16], name[64];
    int32_t rssi = 0;
    ASSERT_TRUE(handle->GetNextDevice(id, name, &rssi));
    EXPECT_EQ(std::string(id), x.id);
    EXPECT_EQ(std::string(name), x.name);
    EXPECT_EQ(rssi, x.rssi);
  }
  char id[16], name[64];
  std::memset(id, '#', sizeof id);
  std::memset(name, '#', sizeof name);
  int32_t rssi = 12345;
  // With nothing queued, every output is left as it was.
  EXPECT_FALSE(handle->GetNextDevice(id, name, &rssi));
  EXPECT_EQ(id[0], '#');
  EXPECT_EQ(name[0], '#');
  EXPECT_EQ(rssi, 12345);

  // Stopping discards what is queued, and a late advertisement is not kept.
  kit->FireFromThread([](ztBleKitEvents& e) { e.OnAdvertisement("111111111111", "x", -1); });
  // Stopping discards the queued 111111111111 entry; the 222222222222 one arrives after the stop
  // and is ignored.
  handle->StopScanning();
  EXPECT_EQ(kit->Count("StopScanning"), 1u);
  kit->FireFromThread([](ztBleKitEvents& e) { e.OnAdvertisement("222222222222", "late", -1); });
  EXPECT_FALSE(handle->GetNextDevice(id, name, &rssi));

  // A new scan starts with an empty list.
  ASSERT_TRUE(handle->StartScanning());
  EXPECT_EQ(kit->Count("StartScanning"), 2u);
  EXPECT_FALSE(handle->GetNextDevice(id, name, &rssi));
}

TEST_F(BleLogic, WithoutARadioScanningFails) {
  kit->SetRadio(false);
  // Without a radio, the handle never calls the kit and does not enter the scanning state.
  EXPECT_FALSE(handle->StartScanning());
  EXPECT_EQ(kit->Count("StartScanning"), 0u);
  EXPECT_FALSE(handle->Connection().Scanning());
}

TEST_F(BleLogic, ShutdownWithEventsInFlight) {
  Ready();
  ASSERT_TRUE(handle->StartScanning());
  std::atomic<int> fired{0};
  // Fires until the kit is shut down; each batch holds the fake's fireMutex_, so Shutdown waits
  // for one in progress and later batches are dropped.
  std::thread storm([&] {
    while (!kit->IsShutDown()) {
      kit->Fire([&](ztBleKitEvents& e) {
        e.OnValue("chr-3", Pattern(300));
        e.OnAdvertisement("A0B1C2D3E4F5", "storm", -50);
        e.OnWriteResponse(true);
      });
      ++fired;
    }
  });
  const Bytes data = Pattern(2000);
  uint8_t buffer[244];
  // Keeps writing and reading at the same time as the storm until 50 batches have run.
  while (fired < 50) {
    handle->Write(data.data(), int(data.size()));
    handle->Read(buffer);
  }
  handle->Shutdown();
  storm.join();
  // Scanning stopped and the link dropped before the kit ended.
  auto calls = kit->Calls();
  auto at = [&](const std::string& op) {
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i].op == op) return i;
    return calls.size();
  };
  // Calls absent from the list map to calls.size(), so a missing StopScanning or Disconnect fails
  // these comparisons.
  EXPECT_LT(at("StopScanning"), at("Disconnect"));
  EXPECT_LT(at("Disconnect"), at("Shutdown"));
  EXPECT_EQ(calls.back().op, "Shutdown");
  // No event reaches the handle after the kit ended.
  kit->Fire([](ztBleKitEvents& e) { e.OnValue("chr-3", Bytes(5, 1)); });
  char id[16], name[64];
  int32_t rssi;
  EXPECT_FALSE(handle->GetNextDevice(id, name, &rssi));
  EXPECT_EQ(handle->Read(buffer), 0);
  // The handle is destroyed here, after the kit has shut down.
  handle.reset();
}

TEST_F(BleLogic, AReconnectSendsNoStalePacket) {
  Ready();
  const Bytes old = Pattern(3 * 244, 9);
  // Only the first of three packets leaves; the other two wait for its response.
  ASSERT_TRUE(handle->Write(old.data(), int(old.size())));
  ASSERT_EQ(kit->Count("WriteValue"), 1u);  // the other two wait
  const Bytes received = Pattern(20, 4);
  kit->FireFromThread([&](ztBleKitEvents& e) {
    e.OnValue("chr-3", received);
    e.OnDisconnected();
  });
  // What arrived before the drop is still handed out, then the loss shows.
  uint8_t buffer[244];
  // The 20 bytes received before the drop are handed out first, then -1 reports the loss.
  ASSERT_EQ(handle->Read(buffer), 20);
  EXPECT_EQ(Bytes(buffer, buffer + 20), received);
  EXPECT_EQ(handle->Read(buffer), -1);

  // Something read nowhere before the next connect is not carried over either.
  kit->FireFromThread([](ztBleKitEvents& e) { e.OnValue("chr-3", Bytes(7, 7)); });
  Ready();
  EXPECT_EQ(handle->Read(buffer), 0);
  // The two packets queued on the old link are never sent on the new one.
  EXPECT_EQ(kit->Count("WriteValue"), 1u) << "a packet of the old link was sent";
  const Bytes fresh = {'n', 'e', 'w'};
  ASSERT_TRUE(handle->Write(fresh.data(), 3));
  // The old link's unanswered write does not block: the new write goes out at once.
  ASSERT_EQ(kit->Count("WriteValue"), 2u) << "the old link's pending write holds up the new one";
  EXPECT_EQ(kit->Calls("WriteValue")[1].bytes, fresh);
  Respond();
  // Answering it sends nothing more, since no stale packet remains.
  EXPECT_EQ(kit->Count("WriteValue"), 2u);
}

TEST_F(BleLogic, DisconnectAsksTheKitOnlyWhenNotIdle) {
  // With no link or connect under way, Disconnect reaches no kit.
  handle->Disconnect();
  EXPECT_EQ(kit->Count("Disconnect"), 0u);
  handle->Connect("A0B1C2D3E4F5");
  // While connecting, Disconnect is passed to the kit, and the kit's OnDisconnected then ends the
  // connect.
  handle->Disconnect();
  EXPECT_EQ(kit->Count("Disconnect"), 1u);
  kit->FireFromThread([](ztBleKitEvents& e) { e.OnDisconnected(); });  // the failed connect
  EXPECT_EQ(handle->IsConnected(), -1);
  // After the failed connect the handle is idle again, so a new Connect reaches the kit.
  handle->Connect("A0B1C2D3E4F5");
  EXPECT_EQ(kit->Count("Connect"), 2u) << "idle again after a failed connect";
}

}  // namespace
