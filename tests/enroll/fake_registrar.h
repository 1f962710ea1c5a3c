// A registration service in memory: records what the sign-in sends and
// answers what the test scripted.
#pragma once

#include "enroll/registrar.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace enroll_test {

// Needs no network: each call is recorded under the mutex and then answered with the scripted
// error, if one is set, or else with a copy of the scripted answer. Answers are not used up, so a
// repeated sign-in gets the same ones.
class FakeRegistrar : public enroll::Registrar {
 public:
  struct RegisterCall {
    std::string model, locale, jwt;
  };
  struct EnrollCall {
    std::string deviceId, accessToken, publicKeyDer, deviceName;
  };

  // The defaults let a sign-in succeed without scripting. The two IDs differ, so a test can tell
  // which answer a stored value came from, and the endpoints carry ":0", so the trimming has
  // something to cut.
  FakeRegistrar() {
    registerAnswer.ID = "reg-id";
    registerAnswer.Token = "reg-token";
    enrollAnswer.ID = "device-id";
    pexil::models::Peer peer;
    peer.PublicKey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    peer.Endpoint.V4 = "162.159.198.1:0";
    peer.Endpoint.V6 = "[2606:4700:103::1]:0";
    enrollAnswer.Config.Peers.push_back(peer);
    enrollAnswer.Config.Interface.Addresses.V4 = "172.16.0.2";
    enrollAnswer.Config.Interface.Addresses.V6 = "2606:4700:110:8a36::2";
  }

  base::Result<pexil::models::AccountData> Register(std::string_view model, std::string_view locale,
                                                    std::string_view jwt) override {
    std::lock_guard lock(mu_);
    // Recorded before the error is looked at, so refused calls count too, and copied into strings
    // because the views may not outlive the call.
    registerCalls_.push_back({std::string(model), std::string(locale), std::string(jwt)});
    if (registerError) return *registerError;
    return registerAnswer;
  }

  base::Result<pexil::models::AccountData> EnrollKey(std::string_view deviceId,
                                                     std::string_view accessToken,
                                                     std::string_view publicKeyDer,
                                                     std::string_view deviceName) override {
    std::lock_guard lock(mu_);
    enrollCalls_.push_back({std::string(deviceId), std::string(accessToken),
                            std::string(publicKeyDer), std::string(deviceName)});
    if (enrollError) return *enrollError;
    return enrollAnswer;
  }

  // Returns a copy, so the caller can go on reading it after the lock is released.
  std::vector<RegisterCall> registerCalls() const {
    std::lock_guard lock(mu_);
    return registerCalls_;
  }
  std::vector<EnrollCall> enrollCalls() const {
    std::lock_guard lock(mu_);
    return enrollCalls_;
  }

  // Scripted answers; set before the sign-in runs.
  pexil::models::AccountData registerAnswer;
  pexil::models::AccountData enrollAnswer;
  std::optional<base::Error> registerError;
  std::optional<base::Error> enrollError;

 private:
  // Mutable, because the const accessors lock it. Tests set the public answers without taking it.
  mutable std::mutex mu_;
  std::vector<RegisterCall> registerCalls_;
  std::vector<EnrollCall> enrollCalls_;
};

}  // namespace enroll_test
