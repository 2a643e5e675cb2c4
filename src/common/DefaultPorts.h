#pragma once

// The ports a server is reached on when the settings name none.
namespace ztPorts {

inline constexpr int kFtp = 21;
// The loggers' TCP link and the tunnel server of scheduled connections.
inline constexpr int kLoggerTcp = 37;
inline constexpr int kMqtt = 1883;
inline constexpr int kMqttTls = 8883;

}  // namespace ztPorts
