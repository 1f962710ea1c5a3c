// Small helpers shared by the sign-in tests: temporary folders, environment
// overrides, captured log messages and sign-in tokens.
#pragma once

#include "base/encoding.h"
#include "base/log.h"
#include "runtime/settings.h"
#include "runtime/shell.h"
#include "support/log_lines.h"
#include "support/shell.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace enroll_test {

using testsupport::TempDir;

// Sets (or with nullopt unsets) an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using testlog::LogLines;

using testshell::FatalBoxShown;
using FakeShell = testshell::RecordingShell;

inline runtime::Settings testSettings(const std::string& dataDir = "") {
  runtime::Settings s;
  s.team = "acme";
  s.build.accessDomainSuffix = ".cloudflareaccess.com";
  s.dataDir = dataDir;
  return s;
}

// A compact token of the settings' team that passes the local check; header
// and signature are never examined locally.
inline std::string teamToken(const runtime::Settings& s, std::string_view tag = "x") {
  const std::string payload = "{\"iss\":\"" + s.teamOrigin() +
                              "\",\"exp\":" + std::to_string(std::time(nullptr) + 600) +
                              ",\"sub\":\"" + std::string(tag) + "\"}";
  return "eyJhbGciOiJFUzI1NiJ9." + base::base64UrlEncodeRaw(payload) + ".c2lnbmF0dXJl";
}

}  // namespace enroll_test
