// Boost.URL compiled into the program: the Windows build has no Boost library
// to link, only Boost's headers. Exactly one unit may include this.
#include <boost/url/src.hpp>
