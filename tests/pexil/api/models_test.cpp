/*
 * Checks the JSON layer in both directions: text into account records, text into service errors,
 * and request records back into text. The decoder tests set the contract for callers: a missing
 * key or a null gives an empty value, an unknown key is skipped, and a value of the wrong type
 * fails the whole decode with a message naming its path. The encoder tests compare complete
 * strings, so key order, spacing and escapes are all fixed. The tests share one constant sample
 * and no mutable state, so they can run in any order.
 */
#include "pexil/models/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pexil::models {
namespace {

using ::testing::HasSubstr;

// A raw literal, so each \n inside the PEM text reaches the decoder as a two-character JSON escape
// and must come out as a real line end. Neighbouring numbers differ (5, 6, 7, 8) so that two
// swapped fields would fail the test. "unknown", with a null nested in a list, and "other" inside
// the policy show that extra keys are tolerated at more than one depth.
constexpr const char* kEnrollAnswer = R"({
  "id": "dev-1", "type": "a", "model": "PC", "name": "laptop", "key": "AAAA",
  "key_type": "secp256r1", "tunnel_type": "masque",
  "account": {"id": "acc", "account_type": "team", "created": "c", "updated": "u",
              "managed": "m", "organization": "Org", "premium_data": 5, "quota": 6,
              "usage": 99, "warp_plus": true, "referral_count": 7,
              "referral_renewal_countdown": 8, "role": "child", "license": "L"},
  "config": {"client_id": "cid",
             "peers": [{"public_key": "-----BEGIN PUBLIC KEY-----\nQQ==\n-----END PUBLIC KEY-----\n",
                        "endpoint": {"v4": "162.159.198.1:0", "v6": "[2606:4700:103::1]:0",
                                     "host": "h:443", "ports": [443, 500]}},
                       {"public_key": "second"}],
             "interface": {"addresses": {"v4": "100.96.0.7", "v6": "2606:4700:cf1::7"}},
             "services": {"http_proxy": "172.16.0.1:2480"}},
  "warp_enabled": true, "waitlist_enabled": true, "created": "cr", "updated": "up",
  "tos": "t", "place": -3, "locale": "en_US", "enabled": true, "install_id": "i",
  "token": "tok", "fcm_token": "f", "serial_number": "s",
  "policy": {"tunnel_protocol": "masque", "other": 1}, "unknown": [{"x": null}]
})";

TEST(DecodeAccountData, ReadsEveryField) {
  auto r = DecodeAccountData(kEnrollAnswer);
  // Must stop the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(r.ok()) << r.error().message();
  const AccountData& d = *r;
  EXPECT_EQ(d.ID, "dev-1");
  EXPECT_EQ(d.Type, "a");
  EXPECT_EQ(d.Model, "PC");
  EXPECT_EQ(d.Name, "laptop");
  EXPECT_EQ(d.Key, "AAAA");
  EXPECT_EQ(d.KeyType, "secp256r1");
  EXPECT_EQ(d.TunType, "masque");
  EXPECT_EQ(d.Account.ID, "acc");
  EXPECT_EQ(d.Account.AccountType, "team");
  EXPECT_EQ(d.Account.Managed, "m");
  EXPECT_EQ(d.Account.Organization, "Org");
  EXPECT_EQ(d.Account.PremiumData, 5);
  EXPECT_EQ(d.Account.Quota, 6);
  EXPECT_TRUE(d.Account.WarpPlus);
  EXPECT_EQ(d.Account.ReferralCount, 7);
  EXPECT_EQ(d.Account.ReferralRenewalCount, 8);
  EXPECT_EQ(d.Account.Role, "child");
  EXPECT_EQ(d.Account.License, "L");
  EXPECT_EQ(d.Config.ClientID, "cid");
  // Fatal, since the lines below index both peers and would read past the end of a shorter list.
  ASSERT_EQ(d.Config.Peers.size(), 2u);
  // An ordinary literal this time: its \n is a real line end, which is what the escapes in the
  // sample must have become.
  EXPECT_EQ(d.Config.Peers[0].PublicKey,
            "-----BEGIN PUBLIC KEY-----\nQQ==\n-----END PUBLIC KEY-----\n");
  EXPECT_EQ(d.Config.Peers[0].Endpoint.V4, "162.159.198.1:0");
  EXPECT_EQ(d.Config.Peers[0].Endpoint.V6, "[2606:4700:103::1]:0");
  EXPECT_EQ(d.Config.Peers[0].Endpoint.Host, "h:443");
  EXPECT_EQ(d.Config.Peers[0].Endpoint.Ports, (std::vector<std::int64_t>{443, 500}));
  // The second peer has a key and no endpoint, so a partly filled list element has to decode as
  // well.
  EXPECT_EQ(d.Config.Peers[1].PublicKey, "second");
  EXPECT_EQ(d.Config.Interface.Addresses.V4, "100.96.0.7");
  EXPECT_EQ(d.Config.Interface.Addresses.V6, "2606:4700:cf1::7");
  EXPECT_EQ(d.Config.Services.HTTPProxy, "172.16.0.1:2480");
  EXPECT_TRUE(d.WarpEnabled);
  EXPECT_TRUE(d.Waitlist);
  EXPECT_EQ(d.Created, "cr");
  EXPECT_EQ(d.Updated, "up");
  EXPECT_EQ(d.Tos, "t");
  // Negative on purpose: the number must be read as signed.
  EXPECT_EQ(d.Place, -3);
  EXPECT_EQ(d.Locale, "en_US");
  EXPECT_TRUE(d.Enabled);
  EXPECT_EQ(d.InstallID, "i");
  EXPECT_EQ(d.Token, "tok");
  EXPECT_EQ(d.FcmToken, "f");
  EXPECT_EQ(d.SerialNumber, "s");
  EXPECT_EQ(d.Policy.TunnelProtocol, "masque");
}

TEST(DecodeAccountData, EmptyValuesForMissingKeysAndNulls) {
  // Five ways to say nothing: no keys, a bare null for the whole document, null for scalars and
  // for whole objects, null deeper down, and an unknown subtree with white space around the
  // document. All must give the same empty record, so a caller can't tell an absent key from a
  // null one.
  const char* cases[] = {
      "{}",
      "null",
      R"({"id":null,"place":null,"enabled":null,"account":null,"config":null,"policy":null})",
      R"({"config":{"peers":null,"interface":{"addresses":null}}})",
      " {\"unknown\": {\"deep\": [1, \"two\", {\"three\": 3.5}]}} \n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto r = DecodeAccountData(text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->ID, "");
    EXPECT_EQ(r->Place, 0);
    EXPECT_FALSE(r->Enabled);
    EXPECT_TRUE(r->Config.Peers.empty());
    EXPECT_EQ(r->Config.Interface.Addresses.V4, "");
  }
}

TEST(DecodeAccountData, AValueOfTheWrongTypeAnywhereFailsTheWholeAnswer) {
  struct Case {
    const char* text;
    const char* mentions;  // the field the message must name
  };
  // The "place" rows fix what counts as an integer: 1.0 and 1e2 are whole numbers but are written
  // as floating point, so they are refused, and 9223372036854775808 is one more than a signed
  // 64-bit value can hold. Nothing is converted either: "1" is not a number, 1 is not true, and
  // "true" is not a boolean. List elements appear in the path with a zero-based index, so a bad
  // second port of the first peer is config.peers[0].endpoint.ports[1].
  const Case cases[] = {
      {R"({"place":"1"})", "place"},
      {R"({"place":1.5})", "place"},
      {R"({"place":1e2})", "place"},
      {R"({"place":1.0})", "place"},
      {R"({"place":9223372036854775808})", "place"},
      {R"({"place":true})", "place"},
      {R"({"id":5})", "id"},
      {R"({"token":["t"]})", "token"},
      {R"({"enabled":"true"})", "enabled"},
      {R"({"warp_enabled":1})", "warp_enabled"},
      {R"({"account":"free"})", "account"},
      {R"({"account":{"quota":"5"}})", "account.quota"},
      {R"({"account":{"warp_plus":0}})", "account.warp_plus"},
      {R"({"config":[]})", "config"},
      {R"({"config":{"peers":{}}})", "config.peers"},
      {R"({"config":{"peers":["pem"]}})", "config.peers[0]"},
      {R"({"config":{"peers":[{},{"public_key":1}]}})", "config.peers[1].public_key"},
      {R"({"config":{"peers":[{"endpoint":{"ports":[443,"500"]}}]}})",
       "config.peers[0].endpoint.ports[1]"},
      {R"({"config":{"interface":{"addresses":{"v4":10}}}})", "config.interface.addresses.v4"},
      {R"({"config":{"services":{"http_proxy":false}}})", "config.services.http_proxy"},
      {R"({"policy":{"tunnel_protocol":{}}})", "policy.tunnel_protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = DecodeAccountData(c.text);
    ASSERT_FALSE(r.ok());
    // The quotes around the path make the match exact. Without them "quota" would pass for
    // "account.quota", and "config.peers" would also match a message about "config.peers[0]".
    EXPECT_THAT(r.error().message(), HasSubstr(std::string("\"") + c.mentions + "\""));
  }
}

TEST(DecodeAccountData, RejectsWhatIsNotOneJsonObject) {
  // Empty or blank text is an error, unlike the bare null accepted above. The two rows that begin
  // with a complete object check that the decoder reads to the end of the text and refuses
  // anything but white space after it.
  const char* cases[] = {"",
                         "   ",
                         "[]",
                         "\"text\"",
                         "42",
                         "<html></html>",
                         "{\"id\":\"a\"} x",
                         "{\"id\":\"a\"}{}",
                         "{\"id\":",
                         "{'id':'a'}"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeAccountData(text).ok());
  }
}

TEST(APIError, MessageJoinsTheServicesMessagesInOrder) {
  struct Case {
    const char* body;
    const char* message;
  };
  // The text depends on the "errors" list alone: "success" may be true, and "messages" is not
  // used. Each entry adds its message, even an empty one, with "; " between entries. Two entries
  // without text therefore give "API errors: ; ", while an empty, null or absent list leaves just
  // the prefix.
  const Case cases[] = {
      {"{}", "API errors: "},
      {R"({"success":false,"errors":[]})", "API errors: "},
      {R"({"success":false,"errors":null,"messages":["ignored"]})", "API errors: "},
      {R"({"errors":[{"code":1002,"message":"Device limit reached"}]})",
       "API errors: Device limit reached"},
      {R"({"success":true,"errors":[{"code":1,"message":"first"},{"message":"second","x":1}]})",
       "API errors: first; second"},
      {R"({"errors":[{"code":3},{"message":""}]})", "API errors: ; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = DecodeAPIError(c.body);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->message(), c.message);
    // The converted error must keep both the text and the kAPIError mark, since callers tell a
    // service's refusal from other failures by that mark.
    const base::Error e = r->toError();
    EXPECT_EQ(e.message(), c.message);
    EXPECT_TRUE(e.is(kAPIError));
  }
}

TEST(APIError, StrictAboutTypesToo) {
  // "code" never shows up in the message, yet a code of the wrong type still fails the decode. A
  // caller then reports an unreadable error body instead of a partly understood one.
  const char* cases[] = {"",
                         "<html>",
                         R"({"success":"no"})",
                         R"({"errors":{"message":"x"}})",
                         R"({"errors":[{"code":"1002","message":"x"}]})",
                         R"({"errors":[{"code":1.5}]})",
                         R"({"errors":["text"]})",
                         R"([{"message":"x"}])"};
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(DecodeAPIError(body).ok());
  }
}

TEST(Encoders, CompactKeysInOrderWithTheProgramsEscapes) {
  Registration r;
  r.Key = "k+/=";
  r.Tos = "2025-03-09T14:07:05.123+01:00";
  r.Model = "<PC & co>";
  r.Serial = "0123456789abcdef";
  r.KeyType = "curve25519";
  r.TunType = "wireguard";
  r.Locale = "en_US\u2028\"";
  EXPECT_EQ(EncodeRegistration(r),
            R"({"key":"k+/=","install_id":"","fcm_token":"","tos":"2025-03-09T14:07:05.123+01:00",)"
            R"("model":"\u003cPC \u0026 co\u003e","serial_number":"0123456789abcdef",)"
            R"("os_version":"","key_type":"curve25519","tunnel_type":"wireguard",)"
            R"("locale":"en_US\u2028\""})");

  // An empty name leaves its key out altogether, whereas a registration writes its empty fields as
  // "". Sending "name":"" here would be a different request from not mentioning the name.
  DeviceUpdate u{"QUJD", "secp256r1", "masque", ""};
  EXPECT_EQ(EncodeDeviceUpdate(u),
            R"({"key":"QUJD","key_type":"secp256r1","tunnel_type":"masque"})");
  u.Name = "Anna's <laptop>";
  EXPECT_EQ(EncodeDeviceUpdate(u), R"({"key":"QUJD","key_type":"secp256r1","tunnel_type":"masque",)"
                                   R"("name":"Anna's \u003claptop\u003e"})");
}

}  // namespace
}  // namespace pexil::models
