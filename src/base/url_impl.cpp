// The one translation unit that compiles Boost.URL (header-only use) for
// the whole program.
#include <boost/url/src.hpp>
