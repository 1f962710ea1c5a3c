// The one translation unit of this library that compiles Boost.URL
// (header-only use) for the connect URI and proxy URLs.
#include <boost/url/src.hpp>
