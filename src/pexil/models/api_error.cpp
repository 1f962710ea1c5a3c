/*
 * Flattens the service's list of errors into one text and wraps it as an error of kind kAPIError.
 */
#include "pexil/models/models.h"

namespace pexil::models {

std::string APIError::message() const {
  std::string out = "API errors: ";
  for (std::size_t i = 0; i < Errors.size(); ++i) {
    if (i > 0) out += "; ";
    out += Errors[i].Message;
  }
  return out;
}

base::Error APIError::toError() const {
  return base::Error(message(), &kAPIError);
}

}  // namespace pexil::models
