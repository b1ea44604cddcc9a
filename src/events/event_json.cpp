/*
 * Builds the JSON bodies of the recorder's writes: a whole Event to create, or a two-field merge
 * patch for a repeat. Both take their times from FormatTime and are serialized by Dump, so both
 * replace invalid UTF-8 instead of throwing on it.
 */
#include "events/event_json.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "events/recorder.h"

namespace norvane::events {

using nlohmann::json;

namespace {
// Messages come from the caller; invalid UTF-8 is replaced rather than thrown on.
std::string Dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}
}  // namespace

std::string FormatTime(Env::WallTime time) {
  // Works in whole seconds and in UTC, which the literal Z states; two times within one second can
  // give the same text.
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(time)));
}

std::string NewEventJson(const Reference& object, const std::string& namespace_name,
                         const EventFields& fields) {
  json involved = {{"apiVersion", object.api_version},
                   {"kind", object.kind},
                   {"name", object.name},
                   {"uid", object.uid}};
  // A cluster-scoped object gets no namespace key here, though the Event's own metadata still
  // names one.
  if (!object.object_namespace.empty()) involved["namespace"] = object.object_namespace;
  return Dump({{"apiVersion", "v1"},
               {"kind", "Event"},
               {"metadata", {{"name", fields.name}, {"namespace", namespace_name}}},
               {"involvedObject", std::move(involved)},
               {"type", fields.type},
               {"reason", fields.reason},
               {"message", fields.message},
               {"source", {{"component", fields.component}, {"host", fields.instance}}},
               {"reportingComponent", fields.component},
               {"reportingInstance", fields.instance},
               {"count", fields.count},
               {"firstTimestamp", FormatTime(fields.first)},
               {"lastTimestamp", FormatTime(fields.last)}});
}

// `count` is the new total, not an increment. A merge patch leaves unnamed fields alone, so
// firstTimestamp and message stay.
std::string RepeatPatchJson(std::int64_t count, Env::WallTime last) {
  return Dump({{"count", count}, {"lastTimestamp", FormatTime(last)}});
}

}  // namespace norvane::events
