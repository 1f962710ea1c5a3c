#include "enroll/device_key.h"
#include "base/encoding.h"
#include "pexil/config/config.h"
#include "stored_key.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The SubjectPublicKeyInfo of the key that the stored form loads as.
std::string publicHalfOf(const std::string& privateDer) {
  pexil::config::Config device;
  device.PrivateKey = base::base64Encode(privateDer);
  return enroll_test::storedPublicKeyDer(device);
}

// RFC 5915 fixes the private key's octet string at the curve's 32 bytes;
// about half of all scalars have their top bit set, which a DER INTEGER-style
// writer pads to 33.
TEST(DeviceKey, PrivateScalarIsAlwaysThirtyTwoBytes) {
  int topBitSet = 0;
  std::string withTopBit;
  for (int i = 0; i < 64; ++i) {
    auto key = enroll::makeDeviceKey();
    ASSERT_TRUE(key) << key.error().message();
    const std::string& der = key->privateSec1Der;
    ASSERT_EQ(der.size(), 121u);
    EXPECT_EQ(der.substr(0, 7), std::string("\x30\x77\x02\x01\x01\x04\x20", 7));
    EXPECT_EQ(publicHalfOf(der), key->publicSpkiDer);
    if (static_cast<unsigned char>(der[7]) >= 0x80) {
      ++topBitSet;
      withTopBit = der;
    }
  }
  ASSERT_GT(topBitSet, 0) << "64 keys without one scalar of top bit set";

  // Files written before hold the 33-byte form; they still load, as the
  // same key.
  std::string legacy("\x30\x78\x02\x01\x01\x04\x21\x00", 8);
  legacy += withTopBit.substr(7);
  EXPECT_EQ(publicHalfOf(legacy), publicHalfOf(withTopBit));
}

}  // namespace
