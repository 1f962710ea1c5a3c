// Answers of the registration API (AccountData on success, APIError
// otherwise): no crash, the same text decodes the same way twice, and an
// error answer always makes an error the sign-in can show.
#include "pexil/models/models.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace models = pexil::models;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto account = models::DecodeAccountData(text);
  auto twice = models::DecodeAccountData(text);
  check(account.ok() == twice.ok());
  if (account) {
    check(account->Config.Peers.size() == twice->Config.Peers.size());
    check(account->Config.Interface.Addresses.V4 == twice->Config.Interface.Addresses.V4);
    for (const auto& peer : account->Config.Peers) (void)peer.Endpoint.Ports.size();
  } else {
    check(!account.error().message().empty());
  }

  auto apiError = models::DecodeAPIError(text);
  if (apiError) {
    const std::string message = apiError->message();
    check(message.rfind("API errors: ", 0) == 0);
    const base::Error err = apiError->toError();
    check(err.is(models::kAPIError));
    check(err.message() == message);
  } else {
    check(!apiError.error().message().empty());
  }
  return 0;
}
