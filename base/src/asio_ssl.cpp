// Asio's TLS parts, apart from asio.cpp so that only the programs that use TLS link OpenSSL's code.
#include <boost/asio/ssl/impl/src.hpp>
