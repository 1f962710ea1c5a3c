// The one translation unit that compiles Boost.URL (header-only use).
#include <boost/url/src.hpp>
