// Asio's compiled parts (scheduler, reactor, sockets' system calls, error categories), built once here: the tree
// builds with BOOST_ASIO_SEPARATE_COMPILATION, so the files that include Asio no longer compile them inline each.
#include <boost/asio/impl/src.hpp>
