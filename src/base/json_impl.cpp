// The one translation unit that compiles Boost.JSON (used header-only) for
// the whole program.
#include <boost/json/src.hpp>
