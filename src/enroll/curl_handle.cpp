/*
 * Creates owned curl handles; concurrent first callers wait until the global setup finishes.
 */
#include "enroll/curl_handle.h"

#include <mutex>

namespace enroll {

CurlEasy newCurlEasy() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return CurlEasy(curl_easy_init());
}

}  // namespace enroll
