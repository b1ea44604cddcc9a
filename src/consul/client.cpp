/*
 * Turns key-value and leader calls into HTTP requests, and the answers into values or errors. The
 * constructor fixes the query string that every request shares; KeyTarget joins it to an escaped
 * key, the transport sends the request, and Expect turns a status outside the accepted list into
 * an error before any body is decoded. NewClient resolves the settings first and then probes the
 * leader, so it hands out a client only after one successful round trip.
 */
#include "consul/client.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/strings.h"

namespace norvane::consul {
namespace {

// Each "/"-separated part of a key percent-encoded, so that no key can add a query, a
// fragment or another request.
std::string EscapeKeyPath(std::string_view key) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = key.find('/', start);
    // For the last part slash is npos and the count is huge, but substr stops at the end of the
    // key. With "a/b" the parts are (0, 1) and then everything from 2.
    out += EscapePathSegment(key.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

Error UnexpectedResponse(const Transport::Response& r) {
  const std::string body(StripAsciiWhitespace(r.body));
  // The body is trimmed, so 500 with "  leader lost \n" reads "500 (leader lost)"; an empty body
  // leaves "()".
  return Error("Unexpected response code: " + std::to_string(r.status) + " (" + body + ")",
               static_cast<int>(r.status));
}

Result<Transport::Response> Expect(Result<Transport::Response> r, std::initializer_list<long> ok) {
  // A transport failure has no status to compare and passes through with its own message.
  if (!r) return r;
  for (long status : ok) {
    if (r->status == status) return r;
  }
  return UnexpectedResponse(*r);
}

// The entries of a KV answer: a JSON array of objects with a text "Key" and a base64
// "Value" (null for an empty value).
Result<std::map<std::string, std::string>> DecodeEntries(const std::string& body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  std::map<std::string, std::string> entries;
  // A bare null counts as no entries, which KVGet reports as a missing key.
  if (doc.is_null()) return entries;
  if (!doc.is_array()) return Error("KV answer is not a JSON array");
  for (const nlohmann::json& entry : doc) {
    if (!entry.is_object()) return Error("KV entry is not a JSON object");
    auto key = entry.find("Key");
    auto value = entry.find("Value");
    // Types are checked before get<std::string>(), which throws on any other type and is called
    // outside the try block above.
    if (key != entry.end() && !key->is_string()) return Error("KV entry Key is not a string");
    std::string decoded;
    if (value != entry.end() && !value->is_null()) {
      if (!value->is_string()) return Error("KV entry Value is not a string");
      Result<std::string> bytes = DecodeBase64(value->get<std::string>());
      if (!bytes) return bytes.error();
      decoded = std::move(*bytes);
    }
    // If a key appears twice, the later entry replaces the earlier one.
    entries[key != entry.end() ? key->get<std::string>() : ""] = std::move(decoded);
  }
  return entries;
}

}  // namespace

Client::Client(const ClientSettings& settings) : transport_(settings) {
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string&>{"dc", settings.datacenter},
        {"ns", settings.ns},
        {"partition", settings.partition}}) {
    // Unset parameters leave no trace, not even a separator: "dc1", "team a" and "p1" give
    // "dc=dc1&ns=team%20a&partition=p1", and "p1" alone gives "partition=p1".
    if (value.empty()) continue;
    if (!query_.empty()) query_ += '&';
    query_ += std::string(name) + "=" + EscapePathSegment(value);
  }
}

std::string Client::KeyTarget(const std::string& key, bool recurse) const {
  // Only one leading slash is dropped: "/leading" becomes "leading", "//two" becomes "/two".
  std::string target = "/v1/kv/" + EscapeKeyPath(key.rfind('/', 0) == 0 ? key.substr(1) : key);
  // Parameters in name order, as Consul's own client sends them.
  std::string query = query_;
  if (recurse) query += query.empty() ? "recurse=" : "&recurse=";
  return query.empty() ? target : target + "?" + query;
}

Status Client::CheckLeader() const {
  std::string target = "/v1/status/leader";
  if (!query_.empty()) target += "?" + query_;
  Result<Transport::Response> r = Expect(transport_.Do("GET", target, nullptr), {200});
  if (!r) return r.error();
  return OkStatus();
}

Result<std::optional<std::string>> Client::KVGet(const std::string& key) const {
  Result<Transport::Response> r =
      Expect(transport_.Do("GET", KeyTarget(key, false), nullptr), {200, 404});
  if (!r) return r.error();
  // Expect lets 404 through for reads so that absence is a result and not an error; writes accept
  // 200 only.
  if (r->status == 404) return std::optional<std::string>();
  Result<std::map<std::string, std::string>> entries = DecodeEntries(r->body);
  if (!entries) return entries.error();
  if (entries->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(entries->begin()->second));
}

Result<std::map<std::string, std::string>> Client::KVList(const std::string& prefix) const {
  Result<Transport::Response> r =
      Expect(transport_.Do("GET", KeyTarget(prefix, true), nullptr), {200, 404});
  if (!r) return r.error();
  if (r->status == 404) return std::map<std::string, std::string>();
  return DecodeEntries(r->body);
}

Status Client::KVPut(const std::string& key, const std::string& value) const {
  Result<Transport::Response> r =
      Expect(transport_.Do("PUT", KeyTarget(key, false), &value), {200});
  if (!r) return r.error();
  return OkStatus();
}

Status Client::KVDelete(const std::string& key) const {
  Result<Transport::Response> r =
      Expect(transport_.Do("DELETE", KeyTarget(key, false), nullptr), {200});
  if (!r) return r.error();
  return OkStatus();
}

Result<std::shared_ptr<Client>> NewClient(const Config& config, const EnvLookup& env) {
  // Bad settings fail here, before any request is sent.
  Result<ClientSettings> settings = ResolveSettings(config, env);
  if (!settings) return Error::Wrap("cannot create Consul client", settings.error());
  auto client = std::make_shared<Client>(*settings);
  if (Status s = client->CheckLeader(); !s) {
    return Error::Wrap("cannot connect to Consul", s.error());
  }
  return client;
}

}  // namespace norvane::consul
