// The device's own ECDSA P-256 key pair, made at sign-in.
#pragma once

#include "base/result.h"

#include <string>

namespace enroll {

struct DeviceKey {
  std::string privateSec1Der;  // SEC 1 / RFC 5915 ECPrivateKey, DER
  std::string publicSpkiDer;   // SubjectPublicKeyInfo, DER
};

// A fresh key from the system's secure random source.
base::Result<DeviceKey> makeDeviceKey();

}  // namespace enroll
