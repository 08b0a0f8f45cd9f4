// Logging: one spdlog logger per dotted module path ("velmora.sdk.dedup.duplicate_guard"), all
// writing warnings and above to stderr unless the level is changed. Log calls never throw.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace velmora::platform::log {

// The logger for module_path, created on first use; safe from any thread.
std::shared_ptr<spdlog::logger> logger(std::string_view module_path);

// Sets the level of every logger, present and future.
void set_level(spdlog::level::level_enum level);
spdlog::level::level_enum level();

// Hides secrets in text meant for logs and error messages: values of query-string keys such as
// key=, api_key=, token=, the rest of an "Authorization:" header line and "Bearer <token>".
std::string redact(std::string text);

}  // namespace velmora::platform::log
