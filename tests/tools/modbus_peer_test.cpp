// The master against python3-pymodbus as a real slave: RTU and ASCII over a
// pty pair with the serial driver, RTU over loopback TCP with the TCP driver.
#include "support/ModbusPeer.h"
#include "tools/ModbusMaster.h"
#include "tools/ModbusTags.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <vector>

namespace {

using ztTest::ModbusPeer;

class ModbusPeerTest : public ::testing::TestWithParam<ModbusPeer::Link> {
 protected:
  void SetUp() override {
    QString why;
    ASSERT_TRUE(peer_.Start(GetParam(), &why)) << why.toStdString();
  }
  // The slave answers whenever a loaded machine gets to it: a late answer
  // must not be taken for silence.
  ModBusClass Master() {
    ModBusClass m(peer_.Driver(), peer_.Rtu());
    m.ResponseTimeout = ztTest::kWaitMs / 1000.0;
    return m;
  }

  ModbusPeer peer_;
};

TEST_P(ModbusPeerTest, ReadsEveryTagAsTheDatastoreHoldsIt) {
  QList<ztModbusTag> tags;
  for (const ModbusPeer::Tag& t : peer_.Tags()) {
    ztModbusTag tag;
    tag.name = t.name;
    tag.regType = t.holding ? 0 : 1;
    tag.address = t.address;
    tag.dataType = t.type;
    tags.append(tag);
  }
  ASSERT_EQ(tags.size(), 20);
  // One master for all, as the terminal reads them.
  ModBusClass m = Master();
  int before = 0;
  ASSERT_EQ(ztModbusTags::ReadAllTags(m, 1, tags, [&](int) { ++before; }), -1) << m.ErrorText().toStdString();
  EXPECT_EQ(before, 20);
  for (int i = 0; i < tags.size(); ++i) {
    EXPECT_TRUE(tags[i].hasValue);
    EXPECT_EQ(tags[i].value, peer_.Tags()[i].value) << tags[i].name.constData();
  }
}

TEST_P(ModbusPeerTest, WritesHoldingRegistersOfEveryType) {
  const struct {
    int type;
    double value;
    QList<int> registers;
  } cases[] = {
      {0, 4242, {4242}},
      {1, -2, {0xFFFE}},
      {2, 305419896, {0x5678, 0x1234}},  // 0x12345678
      {3, 305419896, {0x1234, 0x5678}},
      {4, -2, {0xFFFE, 0xFFFF}},
      {5, -65536, {0xFFFF, 0x0000}},
      {6, 1.5, {0x0000, 0x3FC0}},
      {7, 1.5, {0x3FC0, 0x0000}},
      {8, -2.5, {0, 0, 0, 0xC004}},
      {9, -2.5, {0xC004, 0, 0, 0}},
  };
  ModBusClass m = Master();
  int address = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ztModbusTag tag;
    tag.address = address;
    tag.dataType = c.type;
    ASSERT_TRUE(ztModbusTags::WriteTag(m, 1, tag, c.value)) << m.ErrorText().toStdString();
    EXPECT_EQ(peer_.HoldingRegisters(address, int(c.registers.size())), c.registers);
    double back = 0;
    ASSERT_TRUE(ztModbusTags::ReadTag(m, 1, tag, back));
    EXPECT_EQ(back, c.value);
    address += 4;
  }
}

TEST_P(ModbusPeerTest, SeventyRegistersInThreeRequests) {
  ModBusClass m = Master();
  std::vector<uint16_t> w(70);
  ASSERT_TRUE(m.ReadWords(1, 100, w.data(), 70, true)) << m.ErrorText().toStdString();
  for (int i = 0; i < 70; ++i) ASSERT_EQ(w[size_t(i)], 1000 + i) << i;
  std::vector<uint16_t> out(70);
  for (int i = 0; i < 70; ++i) out[size_t(i)] = uint16_t(7000 + i);
  ASSERT_TRUE(m.WriteWords(1, 300, out.data(), 70));
  const QList<int> regs = peer_.HoldingRegisters(300, 70);
  ASSERT_EQ(regs.size(), 70);
  for (int i = 0; i < 70; ++i) ASSERT_EQ(regs[i], 7000 + i) << i;
}

TEST_P(ModbusPeerTest, ExceptionsAndSilenceGiveTheirTexts) {
  ModBusClass m = Master();
  double d = 1;
  // The datastore ends at register 399.
  EXPECT_FALSE(m.ReadDoubles(1, 398, &d, 1, false, true));
  EXPECT_EQ(d, 0);
  EXPECT_EQ(m.ExceptionCode, 2);
  EXPECT_EQ(m.ErrorText(), "The MODBUS slave does not allow access to the specified register(s)!");
  // The slave still answers after its exceptions.
  uint16_t w = 0;
  ASSERT_TRUE(m.ReadWords(1, 0, &w, 1, true));
  EXPECT_EQ(w, 48879);

  // Slave 2 does not exist: no answer, three tries of the time-out each
  // (their count is checked on a test clock elsewhere).
  m.ResponseTimeout = 0.2;
  QElapsedTimer t;
  t.start();
  EXPECT_FALSE(m.ReadWords(2, 0, &w, 1, true));
  EXPECT_GE(t.elapsed(), 3 * 200);
  EXPECT_EQ(m.ExceptionCode, 0);
  EXPECT_EQ(m.ErrorText(), "The MODBUS slave did not respond in time!");
}

INSTANTIATE_TEST_SUITE_P(Links, ModbusPeerTest,
                         ::testing::Values(ModbusPeer::SerialRtu, ModbusPeer::SerialAscii, ModbusPeer::TcpRtu),
                         [](const ::testing::TestParamInfo<ModbusPeer::Link>& p) {
                           return p.param == ModbusPeer::SerialRtu     ? std::string("SerialRtu")
                                  : p.param == ModbusPeer::SerialAscii ? std::string("SerialAscii")
                                                                       : std::string("TcpRtu");
                         });

}  // namespace
