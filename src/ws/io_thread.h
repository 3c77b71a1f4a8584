// The one thread on which every WebSocket connection of the process dials,
// and on which TLS connections do all their socket I/O. Started on first use;
// runs until the process ends.
#pragma once

#include <boost/asio/io_context.hpp>

namespace ws {

boost::asio::io_context& IoContext();

}  // namespace ws
