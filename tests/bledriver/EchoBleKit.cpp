// A kit that plays loggers on a thread of its own, for a test build of the
// driver library: "A0B1C2D3E4F5" advertises as "Logger QX-15" every 10 ms;
// every 200 ms "0C0C0C0C0C0C" (no name, and it never completes a connect) and
// then "0A1B2C3D4E5F" (no name; "Logger 2" when its name is read) advertise.
// Every write is answered and echoed back as a notification.
// "B0B0B0B0B0B0" is a logger whose serial stream is a TCP connection to
// 127.0.0.1:$ZT_BLE_BRIDGE_PORT (a test peer such as lrzsz behind socat);
// it notifies what the peer sends once subscribed. Any other identifier
// fails to connect.
#include "EchoKitTime.h"
#include "bledriver/BleKitFactory.h"

#include <chrono>
#include <climits>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <cstdlib>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The time a test moves, when the program has one; real time otherwise.
ztEchoKitTime* TestTime() {
  auto hook = reinterpret_cast<ztEchoKitTime* (*)()>(dlsym(RTLD_DEFAULT, "ztEchoKitTimeHook"));
  return hook ? hook() : nullptr;
}

class EchoBleKit : public ztBleKit {
 public:
  void Start(ztBleKitEvents* events) override {
    events_ = events;
    time_ = TestTime();
    // Counted from here: the test waits for a kit whose thread has not run yet.
    if (time_) time_->Done(this, LLONG_MIN);
    thread_ = std::thread([this] { Run(); });
  }
  void Shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (time_) time_->Gone(this);
  }
  ~EchoBleKit() override {
    Shutdown();
    CloseBridge();
  }

  bool HasRadio() override { return true; }
  void StartScanning(const std::string&) override {
    At(0, [this] {
      scanning_ = true;
      Advertise();
    });
  }
  void StopScanning() override {
    At(0, [this] { scanning_ = false; });
  }
  void Connect(const std::string& id) override {
    if (id == "0C0C0C0C0C0C") return;  // out of reach: stays connecting
    const char* port = std::getenv("ZT_BLE_BRIDGE_PORT");
    const int bridgePort = port ? std::atoi(port) : 0;
    At(20, [this, id, bridgePort] {
      if (id == "B0B0B0B0B0B0" && OpenBridge(bridgePort)) {
        device_ = id;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          serverName_ = "Bridge";
        }
        events_->OnConnected();
      } else if (id == "A0B1C2D3E4F5" || id == "0A1B2C3D4E5F") {
        device_ = id;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          serverName_ = id == "A0B1C2D3E4F5" ? "Logger QX-15" : "Bluetooth LE device";
        }
        events_->OnConnected();
      } else {
        events_->OnDisconnected();
      }
    });
  }
  void Disconnect() override {
    // Also ends a connect still under way (the logic never calls it idle).
    At(5, [this] {
      device_.clear();
      CloseBridge();
      events_->OnDisconnected();
    });
  }
  void Discover(const std::string& service, const std::string& characteristic, bool descriptors) override {
    At(10, [this, service, characteristic, descriptors] {
      events_->OnDiscovered(ztBleGattType::Service, service, "", "");
      events_->OnDiscovered(ztBleGattType::Characteristic, service, characteristic, "");
      if (descriptors) events_->OnDiscovered(ztBleGattType::Descriptor, service, characteristic, "2902");
    });
  }
  void ReadValue(const std::string&, const std::string& characteristic) override {
    At(10, [this, characteristic] {
      const std::string name = "Logger 2";
      events_->OnValue(characteristic, std::vector<uint8_t>(name.begin(), name.end()));
    });
  }
  void Subscribe(const std::string&, const std::string& characteristic) override {
    At(10, [this, characteristic] {
      characteristic_ = characteristic;
      events_->OnSubscribed();
      if (bridge_ >= 0) PollBridge();
    });
  }
  void WriteValue(const std::string&, const std::string& characteristic, const std::vector<uint8_t>& value) override {
    At(2, [this, characteristic, value] {
      if (bridge_ >= 0) {
        const bool sent = ::send(bridge_, value.data(), value.size(), MSG_NOSIGNAL) == ssize_t(value.size());
        events_->OnWriteResponse(sent);
        return;
      }
      events_->OnWriteResponse(true);
      events_->OnValue(characteristic, value);
    });
  }
  std::string ServerName() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return serverName_;
  }

 private:
  void Advertise() {
    if (!scanning_) return;
    events_->OnAdvertisement("A0B1C2D3E4F5", "Logger QX-15", -61);
    if (round_++ % 20 == 0) {
      events_->OnAdvertisement("0C0C0C0C0C0C", "", -90);
      events_->OnAdvertisement("0A1B2C3D4E5F", "", -70);
    }
    At(10, [this] { Advertise(); });
  }

  bool OpenBridge(int port) {
    if (port <= 0) return false;
    bridge_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bridge_ < 0 || ::connect(bridge_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      CloseBridge();
      return false;
    }
    return true;
  }
  void CloseBridge() {
    if (bridge_ >= 0) ::close(bridge_);
    bridge_ = -1;
  }
  // What the peer sent goes up as notifications; its hang-up drops the link.
  void PollBridge() {
    if (bridge_ < 0) return;
    uint8_t buffer[500];
    const ssize_t n = ::recv(bridge_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      events_->OnValue(characteristic_, std::vector<uint8_t>(buffer, buffer + n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      CloseBridge();
      device_.clear();
      events_->OnDisconnected();
      return;
    }
    At(n > 0 ? 0 : 1, [this] { PollBridge(); });
  }

  long long NowMs() const {
    using namespace std::chrono;
    return time_ ? time_->NowMs() : duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }

  void At(int ms, std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.emplace(std::make_pair(NowMs() + ms, ++sequence_), std::move(task));
    }
    changed_.notify_all();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      const long long now = NowMs();
      if (tasks_.empty() || now < tasks_.begin()->first.first) {
        // A test's time may jump ahead: it is looked at every millisecond.
        if (time_) {
          time_->Done(this, now);
          changed_.wait_for(lock, std::chrono::milliseconds(1));
        } else if (tasks_.empty()) {
          changed_.wait(lock);
        } else {
          changed_.wait_for(lock, std::chrono::milliseconds(tasks_.begin()->first.first - now));
        }
        continue;
      }
      auto task = std::move(tasks_.begin()->second);
      tasks_.erase(tasks_.begin());
      lock.unlock();
      task();
      lock.lock();
    }
  }

  ztBleKitEvents* events_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  ztEchoKitTime* time_ = nullptr;
  std::map<std::pair<long long, long>, std::function<void()>> tasks_;  // by due time (ms), then order
  long sequence_ = 0;
  bool stop_ = false;
  std::string serverName_;
  // Kit thread only.
  bool scanning_ = false;
  int round_ = 1;
  std::string device_;
  std::string characteristic_;
  int bridge_ = -1;
};

}  // namespace

std::unique_ptr<ztBleKit> ztMakeBleKit() { return std::make_unique<EchoBleKit>(); }
