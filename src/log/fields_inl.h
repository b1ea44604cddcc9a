#pragma once

// Template part of logger.h: the conversion of a level operation's arguments into fields,
// done at compile time by type, either into Field values (ConvertFields) or straight into
// the JSON line (the level operations and With).

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "log/json_encoder.h"
#include "log/line.h"

namespace norvane::log {
namespace detail {

template <typename T>
inline constexpr bool kIsDuration = false;
template <typename R, typename P>
inline constexpr bool kIsDuration<std::chrono::duration<R, P>> = true;

template <typename T>
inline constexpr bool kIsSystemTime = false;
template <typename D>
inline constexpr bool kIsSystemTime<std::chrono::time_point<std::chrono::system_clock, D>> = true;

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <typename T>
inline constexpr bool kIsPair = false;
template <typename A, typename B>
inline constexpr bool kIsPair<std::pair<A, B>> = true;

template <typename T>
concept Text = std::is_convertible_v<const T&, std::string_view> &&
    !std::is_same_v<std::remove_cvref_t<T>, std::nullptr_t>;

template <typename T>
concept Streamable = requires(std::ostream& os, const T& v) {
  os << v;
};

template <typename T, typename Visitor>
void VisitValue(const T& v, Visitor&& vis);

// The JSON form of a range: an array, or an object for a range of pairs (a map).
template <typename R>
std::string RangeJson(const R& range) {
  std::string json;
  Encoder enc(json);
  bool object = kIsPair<std::remove_cvref_t<std::ranges::range_value_t<R>>>;
  json += object ? '{' : '[';
  bool first = true;
  for (const auto& item : range) {
    if (!first) json += ',';
    first = false;
    if constexpr (kIsPair<std::remove_cvref_t<decltype(item)>>) {
      std::string key;
      VisitValue(item.first, [&](const auto& k) { AppendText(key, k); });
      AppendCutJsonString(json, key);
      json += ':';
      VisitValue(item.second, [&](const auto& p) { enc.Value(p); });
    } else {
      VisitValue(item, [&](const auto& p) { enc.Value(p); });
    }
  }
  json += object ? '}' : ']';
  return json;
}

// Calls vis with the value in one of the encoder's kinds: std::string_view, std::int64_t,
// std::uint64_t, double, float, bool, Bytes, std::chrono::nanoseconds, TimePoint,
// std::nullptr_t or JsonText. Integers of every width widen to 64 bits (JSON has one
// number kind). Values of no listed kind: ranges as JSON arrays or objects, a type with a
// text form of its own (fmt formatter or operator<<) as that text, an enum as its number.
template <typename T, typename Visitor>
void VisitValue(const T& v, Visitor&& vis) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    vis(nullptr);
  } else if constexpr (std::is_same_v<U, bool>) {
    vis(v);
  } else if constexpr (std::is_same_v<U, char>) {
    vis(std::string_view(&v, 1));
  } else if constexpr (std::is_pointer_v<U> && Text<U>) {
    if (v == nullptr) {
      vis(nullptr);
    } else {
      vis(std::string_view(v));
    }
  } else if constexpr (Text<U>) {
    vis(std::string_view(v));
  } else if constexpr (std::is_convertible_v<const U&, std::string>) {
    // Such as std::filesystem::path, which would otherwise read as a range of its parts.
    std::string text = v;
    vis(std::string_view(text));
  } else if constexpr (std::is_same_v<U, Bytes>) {
    vis(v);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    vis(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<U>) {
    vis(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<U, float>) {
    vis(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    vis(static_cast<double>(v));
  } else if constexpr (kIsDuration<U>) {
    vis(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (kIsSystemTime<U>) {
    vis(std::chrono::time_point_cast<TimePoint::duration>(v));
  } else if constexpr (std::is_same_v<U, Error>) {
    vis(std::string_view(v.message()));
  } else if constexpr (kIsOptional<U>) {
    if (v) {
      VisitValue(*v, vis);
    } else {
      vis(nullptr);
    }
  } else if constexpr (std::ranges::input_range<U>) {
    std::string json = RangeJson(v);
    vis(JsonText{json});
  } else if constexpr (fmt::is_formattable<U>::value) {
    std::string text = fmt::format("{}", v);
    vis(std::string_view(text));
  } else if constexpr (Streamable<U>) {
    std::ostringstream os;
    os << v;
    std::string text = std::move(os).str();
    vis(std::string_view(text));
  } else if constexpr (std::is_enum_v<U>) {
    VisitValue(static_cast<std::underlying_type_t<U>>(v), vis);
  } else {
    static_assert(sizeof(U) == 0, "log value has no text or JSON form: give it operator<<");
  }
}

// The key waiting for its value. Text keys are viewed in place (arguments outlive the
// conversion); other keys are rendered into text_.
class PendingKey {
 public:
  template <typename T>
  void Set(const T& v) {
    if constexpr (Text<T> && !std::is_pointer_v<std::remove_cvref_t<T>>) {
      view_ = std::string_view(v);
    } else {
      text_.clear();
      VisitValue(v, [this](const auto& p) { AppendText(text_, p); });
      view_ = text_;
    }
  }
  void Clear() { view_ = {}; }
  std::string_view View() const { return view_; }

 private:
  std::string_view view_;
  std::string text_;
};

// Collects fields as Field values.
class FieldSink {
 public:
  explicit FieldSink(std::vector<Field>& out) : out_(out) {}
  void AddField(const Field& field) { out_.push_back(field); }
  void AddError(std::string_view message) { out_.push_back(String("error", std::string(message))); }
  template <typename V>
  void AddValue(std::string_view key, const V& v) {
    if constexpr (std::is_same_v<V, std::string_view>) {
      out_.push_back(Field{std::string(key), std::string(v)});
    } else if constexpr (std::is_same_v<V, JsonText>) {
      out_.push_back(Field{std::string(key), Field::Json{std::string(v.text)}});
    } else {
      out_.push_back(Field{std::string(key), v});
    }
  }

 private:
  std::vector<Field>& out_;
};

// One argument at a known position: fields, field lists and errors are added whatever
// their position; other values are a key at an even position and a value at an odd one.
template <bool kOdd, typename Sink, typename T>
void WalkArg(Sink& sink, PendingKey& key, const T& arg) {
  if constexpr (std::is_same_v<T, Field>) {
    sink.AddField(arg);
  } else if constexpr (std::is_same_v<T, std::vector<Field>>) {
    for (const Field& field : arg) sink.AddField(field);
  } else if constexpr (std::is_same_v<T, Error>) {
    sink.AddError(arg.message());
  } else {
    if constexpr (std::is_same_v<T, std::optional<Error>>) {
      if (arg) {
        sink.AddError(arg->message());
        return;
      }
    }
    if constexpr (!kOdd) {
      key.Set(arg);
    } else {
      if (!key.View().empty()) {
        VisitValue(arg, [&](const auto& v) { sink.AddValue(key.View(), v); });
      }
      key.Clear();
    }
  }
}

template <typename Sink, typename... Args>
void WalkArgs(Sink& sink, const Args&... args) {
  PendingKey key;
  [&]<std::size_t... kI>(std::index_sequence<kI...>) {
    (WalkArg<kI % 2 == 1>(sink, key, args), ...);
  }
  (std::index_sequence_for<Args...>{});
}

}  // namespace detail

template <typename... Args>
void Logger::ConvertFields(std::vector<Field>& out, const Args&... args) {
  detail::FieldSink sink(out);
  detail::WalkArgs(sink, args...);
}

template <typename... Args>
Logger Logger::With(const Args&... args) const {
  auto context = std::make_shared<std::string>(*context_);
  detail::Encoder enc(*context);
  detail::WalkArgs(enc, args...);
  return Logger(core_, std::move(context));
}

template <typename... Args>
void Logger::Log(Level level, const Message& msg, const Args&... args) const {
  if (!Enabled(level)) return;
  detail::Line line(*core_, level, msg.text, msg.where, *context_);
  if (!line.Active()) return;
  if constexpr (sizeof...(Args) > 0) {
    detail::Encoder enc(line.Buffer());
    detail::WalkArgs(enc, args...);
  }
  line.Finish();
}

}  // namespace norvane::log
