// Decoders from the API server's JSON to the cached objects. They read only the fields
// that handlers use and never look at managedFields or status. As Go's decoder does, an
// absent field and a null read as empty; a field of the wrong type is an error.

#include <fmt/format.h>
#include <simdjson.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "kube/internal/decode.h"

namespace norvane::kube::internal {

namespace {

namespace dom = simdjson::dom;

// Wrong-type errors get their wording here: "spec.taints" and "a list" give "spec.taints: must be
// a list". The tests compare whole messages.
Error TypeError(std::string_view where, std::string_view want) {
  return Error(fmt::format("{}: must be {}", where, want));
}

// The field `key` of `obj`, or nullopt when it is absent or null.
std::optional<dom::element> Field(const dom::object& obj, std::string_view key) {
  dom::element value;
  // Treating null as absent here lets the readers accept it; simdjson would otherwise report a
  // null as a wrong type when asked for a string, object or array.
  if (obj.at_key(key).get(value) != simdjson::SUCCESS || value.is_null()) return std::nullopt;
  return value;
}

// Leaves `out` as it was when the field is absent or null, so callers pass fields of a newly made
// object. `where` is the path so far with its final dot: "metadata." and "name" are reported as
// "metadata.name".
Status ReadString(const dom::object& obj, std::string_view key, std::string_view where,
                  std::string& out) {
  std::optional<dom::element> value = Field(obj, key);
  if (!value) return OkStatus();
  std::string_view text;
  if (value->get(text) != simdjson::SUCCESS) {
    return TypeError(fmt::format("{}{}", where, key), "a string");
  }
  // Copies the text, since the view points into memory owned by the simdjson parser, which the
  // cached object may outlive.
  out.assign(text);
  return OkStatus();
}

// An optional object field; an empty object when absent or null.
Result<std::optional<dom::object>> ReadObject(const dom::object& obj, std::string_view key,
                                              std::string_view where) {
  std::optional<dom::element> value = Field(obj, key);
  // A successful result with no object inside keeps "absent" apart from the wrong-type error
  // below. Callers therefore test the Result first and the optional second.
  if (!value) return std::optional<dom::object>();
  dom::object inner;
  if (value->get(inner) != simdjson::SUCCESS) {
    return TypeError(fmt::format("{}{}", where, key), "an object");
  }
  return std::optional<dom::object>(inner);
}

// Calls `fn(key, value)` for each member of an object of strings (a null value reads as
// empty); absent or null is an empty object.
template <typename Fn>
Status ForEachString(const dom::object& obj, std::string_view key, std::string_view where, Fn fn) {
  auto map = ReadObject(obj, key, where);
  if (!map.ok()) return map.error();
  if (!*map) return OkStatus();
  for (dom::key_value_pair field : **map) {
    std::string_view text;
    // A null skips the conversion and leaves `text` empty, but `fn` still runs, so the key is
    // kept: {"gone": null} yields "gone" with an empty value.
    if (!field.value.is_null() && field.value.get(text) != simdjson::SUCCESS) {
      return TypeError(fmt::format("{}{}.{}", where, key, field.key), "a string");
    }
    // An error from `fn` stops the loop and gets the member's path in front, as in "data.tls.key:
    // illegal base64 data", so `fn` need not know where it is.
    if (Status s = fn(field.key, text); !s) {
      return Error::Wrap(fmt::format("{}{}.{}", where, key, field.key), s.error());
    }
  }
  return OkStatus();
}

Status ReadStringMap(const dom::object& obj, std::string_view key, std::string_view where,
                     StringMap& out) {
  // Entries are gathered on the side and `out` is set once at the end, so a bad value halfway
  // leaves `out` unchanged.
  std::vector<StringMap::value_type> entries;
  Status read = ForEachString(obj, key, where, [&](std::string_view k, std::string_view v) {
    entries.emplace_back(k, v);
    return OkStatus();
  });
  if (!read) return read;
  out = StringMap::FromEntries(std::move(entries));
  return OkStatus();
}

// apiVersion, kind and the metadata every object carries.
Result<dom::object> DecodeObject(const dom::element& json, Object& out) {
  dom::object obj;
  // The root has no field name to report, so the word "object" takes the place of the path.
  if (json.get(obj) != simdjson::SUCCESS) return TypeError("object", "an object");
  if (Status s = ReadString(obj, "apiVersion", "", out.APIVersion); !s) return s.error();
  if (Status s = ReadString(obj, "kind", "", out.Kind); !s) return s.error();
  auto meta = ReadObject(obj, "metadata", "");
  if (!meta.ok()) return meta.error();
  // Missing metadata is no error. The root object is returned here and at the end, not the
  // metadata, so that callers can read their own fields such as "spec" or "data" from it.
  if (!*meta) return obj;
  const dom::object& m = **meta;
  ObjectMeta& md = out.Metadata;
  // Pairs each JSON key with the string it fills. They are read in this order, and the first bad
  // one ends the decoding.
  for (auto [key, field] :
       {std::pair{"name", &md.Name}, std::pair{"namespace", &md.Namespace},
        std::pair{"uid", &md.UID}, std::pair{"resourceVersion", &md.ResourceVersion}}) {
    if (Status s = ReadString(m, key, "metadata.", *field); !s) return s.error();
  }
  if (Status s = ReadStringMap(m, "labels", "metadata.", md.Labels); !s) return s.error();
  if (Status s = ReadStringMap(m, "annotations", "metadata.", md.Annotations); !s) {
    return s.error();
  }
  return obj;
}

Status DecodeTaints(const dom::object& node, std::vector<NodeTaint>& out) {
  auto spec = ReadObject(node, "spec", "");
  if (!spec.ok()) return spec.error();
  if (!*spec) return OkStatus();
  std::optional<dom::element> taints = Field(**spec, "taints");
  if (!taints) return OkStatus();
  dom::array list;
  if (taints->get(list) != simdjson::SUCCESS) return TypeError("spec.taints", "a list");
  out.reserve(list.size());
  std::size_t i = 0;
  for (dom::element item : list) {
    // The index counts from zero and advances for each item, so a bad second taint is reported as
    // "spec.taints[1]".
    const std::string where = fmt::format("spec.taints[{}]", i++);
    dom::object taint;
    if (item.get(taint) != simdjson::SUCCESS) return TypeError(where, "an object");
    // The taint is added before its fields are read, so a failure leaves a partly filled entry in
    // `out`; DecodeNode then returns the error and drops the vector.
    NodeTaint& t = out.emplace_back();
    for (auto [key, field] :
         {std::pair{"key", &t.Key}, std::pair{"value", &t.Value}, std::pair{"effect", &t.Effect},
          std::pair{"timeAdded", &t.TimeAdded}}) {
      if (Status s = ReadString(taint, key, where + ".", *field); !s) return s;
    }
  }
  return OkStatus();
}

}  // namespace

// DecodeObject fills the common part of the node in place and hands back the root, from which the
// taints are read. An error at either step discards the node, so a caller gets a fully decoded one
// or none.
Result<ObjectPtr> DecodeNode(const dom::element& json) {
  auto node = std::make_shared<Node>();
  auto obj = DecodeObject(json, *node);
  if (!obj.ok()) return obj.error();
  std::vector<NodeTaint> taints;
  if (Status s = DecodeTaints(*obj, taints); !s) return s.error();
  node->Taints = std::move(taints);
  return ObjectPtr(std::move(node));
}

Result<ObjectPtr> DecodeSecret(const dom::element& json) {
  auto secret = std::make_shared<Secret>();
  auto obj = DecodeObject(json, *secret);
  if (!obj.ok()) return obj.error();
  if (Status s = ReadString(*obj, "type", "", secret->Type); !s) return s.error();
  Status data = ForEachString(*obj, "data", "", [&](std::string_view key, std::string_view text) {
    Result<std::string> bytes = DecodeBase64(text);
    // The lambda declares no return type, so its returns must agree; the error is turned into a
    // Status to match OkStatus().
    if (!bytes.ok()) return Status(bytes.error());
    // If a key occurs twice in the JSON, the later value replaces the earlier one.
    secret->Data.insert_or_assign(std::string(key), std::move(*bytes));
    return OkStatus();
  });
  if (!data) return data.error();
  return ObjectPtr(std::move(secret));
}

}  // namespace norvane::kube::internal
