// A large _Write through the driver library's logic over the fake kit, with
// a simulated link: each write request is answered at the connection event
// after the one that carried it, so at most one 244-byte packet goes per
// connection interval (write with response, one write outstanding).
#include "bledriver/BleDriverHandle.h"
#include "bledriver/FakeBleKit.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void Ready(BleDriverHandle& handle, ztFakeBleKit& kit) {
  handle.Connect("A0B1C2D3E4F5");
  kit.FireFromThread([](ztBleKitEvents& e) { e.OnConnected(); });
  handle.Discover();
  kit.FireFromThread([](ztBleKitEvents& e) {
    e.OnDiscovered(ztBleGattType::Service, "svc", "", "");
    e.OnDiscovered(ztBleGattType::Characteristic, "svc", "chr", "");
    e.OnDiscovered(ztBleGattType::Descriptor, "svc", "chr", "2902");
    e.OnSubscribed();
  });
}

// state.range(0): connection interval in microseconds; state.range(1): bytes written.
void BM_BleLargeWrite(benchmark::State& state) {
  const auto interval = std::chrono::microseconds(state.range(0));
  const int length = int(state.range(1));
  const size_t packets = size_t((length + 243) / 244);
  std::vector<uint8_t> data(size_t(length), 0x5A);
  double seconds = 0;
  for (auto _ : state) {
    auto owned = std::make_unique<ztFakeBleKit>();
    ztFakeBleKit& kit = *owned;
    BleDriverHandle handle(std::move(owned));
    Ready(handle, kit);
    const auto start = Clock::now();
    // The peer: answers each write at the second connection event after it
    // was handed to the kit (the request leaves at the next one).
    std::thread link([&] {
      for (size_t i = 1; i <= packets; ++i) {
        if (!kit.WaitFor("WriteValue", i, 60000)) return;
        const auto since = Clock::now() - start;
        const auto events = since / interval + 1;
        std::this_thread::sleep_until(start + events * interval);
        kit.Fire([](ztBleKitEvents& e) { e.OnWriteResponse(true); });
      }
    });
    if (!handle.Write(data.data(), length)) state.SkipWithError("write refused");
    // The caller polls as the session's 1 ms pump does.
    uint8_t buffer[244];
    while (kit.Count("WriteValue") < packets || handle.Connection().WritePending()) {
      handle.Read(buffer);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    link.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double bytesPerSecond = double(length) * double(state.iterations()) / seconds;
  const double bound = 244.0 / std::chrono::duration<double>(interval).count();
  state.counters["bytes_per_s"] = bytesPerSecond;
  state.counters["bound_bytes_per_s"] = bound;
  state.counters["of_bound"] = bytesPerSecond / bound;
}

}  // namespace

BENCHMARK(BM_BleLargeWrite)
    ->Args({30000, 16 * 1024})
    ->Args({7500, 16 * 1024})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
