// Decoding of the registration API's answers.
#include "pexil/models/models.h"

#include "base/gofmt.h"

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <optional>

namespace pexil::models {
namespace {

namespace json = boost::json;

std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

// Walks one parsed document into a record. The first mismatch ends the walk
// and names the field, so one broken answer can be told from another.
class Reader {
 public:
  std::optional<base::Error> error;

  bool read(const json::value& v, const std::string& path, std::string& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return mismatch(v, path, "string");
    out.assign(v.get_string().data(), v.get_string().size());
    return true;
  }

  // A number with a fraction or an exponent, or out of range, is no integer.
  bool read(const json::value& v, const std::string& path, std::int64_t& out) {
    if (v.is_null()) return true;
    if (v.is_int64()) {
      out = v.get_int64();
      return true;
    }
    if (v.is_uint64() &&
        v.get_uint64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(v.get_uint64());
      return true;
    }
    return mismatch(v, path, "integer");
  }

  bool read(const json::value& v, const std::string& path, bool& out) {
    if (v.is_null()) return true;
    if (!v.is_bool()) return mismatch(v, path, "boolean");
    out = v.get_bool();
    return true;
  }

  template <typename T>
  bool read(const json::value& v, const std::string& path, std::vector<T>& out) {
    if (v.is_null()) return true;
    if (!v.is_array()) return mismatch(v, path, "array");
    const auto& a = v.get_array();
    out.assign(a.size(), T{});
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!read(a[i], fmt::format("{}[{}]", path, i), out[i])) return false;
    }
    return true;
  }

  // Records: null leaves the record as it is; otherwise fields() reads the
  // keys it knows with field().
  template <typename T>
  bool read(const json::value& v, const std::string& path, T& out) {
    if (v.is_null()) return true;
    if (!v.is_object()) return mismatch(v, path, "object");
    Scope s{*this, v.get_object(), path};
    return fields(s, out);
  }

  struct Scope {
    Reader& r;
    const json::object& o;
    const std::string& path;

    // Absent keys leave the field alone.
    template <typename T>
    bool field(std::string_view key, T& out) {
      const json::value* v = o.if_contains(key);
      if (v == nullptr) return true;
      return r.read(*v, path.empty() ? std::string(key) : path + "." + std::string(key), out);
    }
  };

 private:
  bool mismatch(const json::value& got, const std::string& path, std::string_view want) {
    std::string shown;
    if (!got.is_object() && !got.is_array()) {
      shown = " " + json::serialize(got);
      if (shown.size() > 41) shown = shown.substr(0, 41) + "...";
    }
    error = base::Error(fmt::format("cannot decode {}{} into {} ({} wanted)", kindName(got), shown,
                                    path.empty() ? std::string("the answer") : base::quote(path),
                                    want));
    return false;
  }
};

using Scope = Reader::Scope;

bool fields(Scope& s, Account& a) {
  return s.field("id", a.ID) && s.field("account_type", a.AccountType) &&
         s.field("created", a.Created) && s.field("updated", a.Updated) &&
         s.field("managed", a.Managed) && s.field("organization", a.Organization) &&
         s.field("premium_data", a.PremiumData) && s.field("quota", a.Quota) &&
         s.field("warp_plus", a.WarpPlus) && s.field("referral_count", a.ReferralCount) &&
         s.field("referral_renewal_countdown", a.ReferralRenewalCount) && s.field("role", a.Role) &&
         s.field("license", a.License);
}

bool fields(Scope& s, Endpoint& e) {
  return s.field("v4", e.V4) && s.field("v6", e.V6) && s.field("host", e.Host) &&
         s.field("ports", e.Ports);
}

bool fields(Scope& s, Peer& p) {
  return s.field("public_key", p.PublicKey) && s.field("endpoint", p.Endpoint);
}

bool fields(Scope& s, Addresses& a) {
  return s.field("v4", a.V4) && s.field("v6", a.V6);
}

bool fields(Scope& s, Interface& i) {
  return s.field("addresses", i.Addresses);
}

bool fields(Scope& s, Services& v) {
  return s.field("http_proxy", v.HTTPProxy);
}

bool fields(Scope& s, Config& c) {
  return s.field("client_id", c.ClientID) && s.field("peers", c.Peers) &&
         s.field("interface", c.Interface) && s.field("services", c.Services);
}

bool fields(Scope& s, Policy& p) {
  return s.field("tunnel_protocol", p.TunnelProtocol);
}

bool fields(Scope& s, AccountData& d) {
  return s.field("id", d.ID) && s.field("type", d.Type) && s.field("model", d.Model) &&
         s.field("name", d.Name) && s.field("key", d.Key) && s.field("key_type", d.KeyType) &&
         s.field("tunnel_type", d.TunType) && s.field("account", d.Account) &&
         s.field("config", d.Config) && s.field("warp_enabled", d.WarpEnabled) &&
         s.field("waitlist_enabled", d.Waitlist) && s.field("created", d.Created) &&
         s.field("updated", d.Updated) && s.field("tos", d.Tos) && s.field("place", d.Place) &&
         s.field("locale", d.Locale) && s.field("enabled", d.Enabled) &&
         s.field("install_id", d.InstallID) && s.field("token", d.Token) &&
         s.field("fcm_token", d.FcmToken) && s.field("serial_number", d.SerialNumber) &&
         s.field("policy", d.Policy);
}

bool fields(Scope& s, ErrorInfo& e) {
  return s.field("code", e.Code) && s.field("message", e.Message);
}

bool fields(Scope& s, APIError& e) {
  return s.field("success", e.Success) && s.field("errors", e.Errors);
}

// The whole text must be one JSON value. A top-level null gives the empty
// record, as the service's other clients decode it.
template <typename T>
base::Result<T> decodeDocument(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return base::Error(ec.message());
  T out{};
  Reader r;
  if (!r.read(doc, "", out)) return *r.error;
  return out;
}

}  // namespace

base::Result<AccountData> DecodeAccountData(std::string_view json) {
  return decodeDocument<AccountData>(json);
}

base::Result<APIError> DecodeAPIError(std::string_view json) {
  return decodeDocument<APIError>(json);
}

}  // namespace pexil::models
