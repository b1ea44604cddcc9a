#pragma once

#include <cstdint>
#include <string>

#include "env/env.h"

namespace norvane::events {

struct Reference;

// What a new Event object holds, besides its object and its namespace.
struct EventFields {
  std::string name;
  std::string type;
  std::string reason;
  std::string message;
  std::string component;
  std::string instance;
  std::int64_t count = 1;
  Env::WallTime first;
  Env::WallTime last;
};

// The core v1 Event to create in `namespace_name`.
std::string NewEventJson(const Reference& object, const std::string& namespace_name,
                         const EventFields& fields);

// The merge patch that makes a written Event count `count` times, the last at `last`.
std::string RepeatPatchJson(std::int64_t count, Env::WallTime last);

// metav1.Time as the API server writes it, e.g. "2026-12-18T03:00:00Z".
std::string FormatTime(Env::WallTime time);

}  // namespace norvane::events
