// The one translation unit that compiles Boost.JSON (header-only use) for
// every module that links pexil/models.
#include <boost/json/src.hpp>
