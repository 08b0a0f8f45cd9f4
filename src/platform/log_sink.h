// The door between the loggers (platform/log.h) and spdlog, which writes their messages on
// stderr as "<date> <time>,<ms> <level> <logger>: <text>". spdlog and fmt are libraries that most
// commands never need, so the writer is a library of its own, velmora_platform_log_sink, that the
// loggers load through the module loader with the first message written.
#pragma once

#include <string_view>

#include "platform/log.h"

namespace velmora::platform::log {

struct Sink {
  void (*write)(Level level, std::string_view logger_name, std::string_view text);
  void (*flush)();
};

using SinkEntry = const Sink&();
inline constexpr const char* kSinkModule = "platform/log_sink";
inline constexpr const char* kSinkEntry = "velmora_log_sink";

}  // namespace velmora::platform::log
