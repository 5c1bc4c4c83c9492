// Boost.JSON and Boost.URL for the Windows build, compiled from their
// header-only sources in this one translation unit.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
