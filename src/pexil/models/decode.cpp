// Decoding of the registration API's answers.
#include "pexil/models/models.h"

#include "base/json_reader.h"

namespace pexil::models {

// The records' fields() live in this namespace, where the reader looks them
// up; static keeps them to this file.
using Scope = base::json::Reader::Scope;

// The && chain stops at the first field() that returns false, so the fields after it stay as they
// were. Keys and members don't match by name throughout: ReferralRenewalCount is filled from
// "referral_renewal_countdown".
static bool fields(Scope& s, Account& a) {
  return s.field("id", a.ID) && s.field("account_type", a.AccountType) &&
         s.field("created", a.Created) && s.field("updated", a.Updated) &&
         s.field("managed", a.Managed) && s.field("organization", a.Organization) &&
         s.field("premium_data", a.PremiumData) && s.field("quota", a.Quota) &&
         s.field("warp_plus", a.WarpPlus) && s.field("referral_count", a.ReferralCount) &&
         s.field("referral_renewal_countdown", a.ReferralRenewalCount) && s.field("role", a.Role) &&
         s.field("license", a.License);
}

static bool fields(Scope& s, Endpoint& e) {
  return s.field("v4", e.V4) && s.field("v6", e.V6) && s.field("host", e.Host) &&
         s.field("ports", e.Ports);
}

// A nested record is read through its own fields() overload, here the one for Endpoint, so a wrong
// type deep inside fails the outer record too.
static bool fields(Scope& s, Peer& p) {
  return s.field("public_key", p.PublicKey) && s.field("endpoint", p.Endpoint);
}

static bool fields(Scope& s, Addresses& a) {
  return s.field("v4", a.V4) && s.field("v6", a.V6);
}

static bool fields(Scope& s, Interface& i) {
  return s.field("addresses", i.Addresses);
}

static bool fields(Scope& s, Services& v) {
  return s.field("http_proxy", v.HTTPProxy);
}

// Each element of "peers" is read by the Peer overload; a missing key leaves the vector empty, so
// code that takes the first peer has to check for one.
static bool fields(Scope& s, Config& c) {
  return s.field("client_id", c.ClientID) && s.field("peers", c.Peers) &&
         s.field("interface", c.Interface) && s.field("services", c.Services);
}

static bool fields(Scope& s, Policy& p) {
  return s.field("tunnel_protocol", p.TunnelProtocol);
}

// Ties the other records together: "account", "config" and "policy" lead into their own overloads.
// A new member of AccountData stays at its default until it is added to this chain.
static bool fields(Scope& s, AccountData& d) {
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

static bool fields(Scope& s, ErrorInfo& e) {
  return s.field("code", e.Code) && s.field("message", e.Message);
}

static bool fields(Scope& s, APIError& e) {
  return s.field("success", e.Success) && s.field("errors", e.Errors);
}

// The whole text must be one JSON value. A top-level null gives the empty
// record, as the service's other clients decode it.
base::Result<AccountData> DecodeAccountData(std::string_view json) {
  // No field is required: "{}" decodes into an empty record, so a caller that depends on the ID or
  // the token has to test it for emptiness.
  return base::json::decode<AccountData>(json);
}

base::Result<APIError> DecodeAPIError(std::string_view json) {
  // Success is stored but not judged here. "{}" gives Success false and no errors, whose message()
  // is then the bare prefix.
  return base::json::decode<APIError>(json);
}

}  // namespace pexil::models
