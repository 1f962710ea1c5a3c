/*
 * Opens the sign-in page by passing url unchanged to the platform layer.
 */
#include "enroll/enroll.h"

#include "platform/system.h"

namespace enroll {

void openBrowser(const std::string& url) {
  platform::openUrl(url);
}

}  // namespace enroll
