#include "consul/client.h"

#include <nlohmann/json.hpp>

namespace norvane::consul {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Percent-encodes every byte but the unreserved ones (and "/" when keep_slash), so that no
// key can add a query, a fragment or another request.
std::string Escape(const std::string& text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Error UnexpectedResponse(const Transport::Response& r) {
  const char* ws = " \t\r\n\v\f";
  size_t begin = r.body.find_first_not_of(ws);
  std::string body = begin == std::string::npos
                         ? ""
                         : r.body.substr(begin, r.body.find_last_not_of(ws) - begin + 1);
  return Error("Unexpected response code: " + std::to_string(r.status) + " (" + body + ")",
               static_cast<int>(r.status));
}

Result<Transport::Response> Expect(Result<Transport::Response> r, std::initializer_list<long> ok) {
  if (!r) return r;
  for (long status : ok) {
    if (r->status == status) return r;
  }
  return UnexpectedResponse(*r);
}

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding, as Consul encodes values (and Go decodes them: line breaks
// are skipped, anything else outside the alphabet or after the padding is an error).
Result<std::string> DecodeBase64(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t group = 0;
  int digits = 0, padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    int d = Base64Digit(c);
    bool pad = c == '=' && digits >= 2;
    if ((d < 0 && !pad) || (d >= 0 && padding > 0)) {
      return Error("illegal base64 data at input byte " + std::to_string(i));
    }
    if (pad) ++padding;
    group = group << 6 | static_cast<uint32_t>(pad ? 0 : d);
    if (++digits < 4) continue;
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>(group >> 8 & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
    if (padding > 0) padding = 3;  // nothing may follow a padded group
    group = 0;
    digits = 0;
  }
  if (digits != 0) return Error("illegal base64 data at input byte " + std::to_string(text.size()));
  return out;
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
  if (doc.is_null()) return entries;
  if (!doc.is_array()) return Error("KV answer is not a JSON array");
  for (const nlohmann::json& entry : doc) {
    if (!entry.is_object()) return Error("KV entry is not a JSON object");
    auto key = entry.find("Key");
    auto value = entry.find("Value");
    if (key != entry.end() && !key->is_string()) return Error("KV entry Key is not a string");
    std::string decoded;
    if (value != entry.end() && !value->is_null()) {
      if (!value->is_string()) return Error("KV entry Value is not a string");
      Result<std::string> bytes = DecodeBase64(value->get<std::string>());
      if (!bytes) return bytes.error();
      decoded = std::move(*bytes);
    }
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
    if (value.empty()) continue;
    if (!query_.empty()) query_ += '&';
    query_ += std::string(name) + "=" + Escape(value, false);
  }
}

std::string Client::KeyTarget(const std::string& key, bool recurse) const {
  std::string target =
      "/v1/kv/" + Escape(key.rfind('/', 0) == 0 ? key.substr(1) : key, /*keep_slash=*/true);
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

Result<std::shared_ptr<Client>> NewClient(const Config& config) {
  return NewClientWithEnv(config, ProcessEnv());
}

Result<std::shared_ptr<Client>> NewClientWithEnv(const Config& config, const EnvLookup& env) {
  Result<ClientSettings> settings = ResolveSettings(config, env);
  if (!settings) return Error::Wrap("cannot create Consul client", settings.error());
  auto client = std::make_shared<Client>(*settings);
  if (Status s = client->CheckLeader(); !s) {
    return Error::Wrap("cannot connect to Consul", s.error());
  }
  return client;
}

}  // namespace norvane::consul
