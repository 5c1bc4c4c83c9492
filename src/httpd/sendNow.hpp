#pragma once
// A send that never waits: what fits in the socket's buffer right now; and
// sendfile, where the system has one.
#include <sys/types.h>

#include <cstddef>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace lumo::httpd {

// Sends what the socket takes at once of pieces given in order. With more,
// the bytes are held back (MSG_MORE) to leave in one segment with what
// follows, so a header does not go out in a segment of its own before its
// body. Gives the bytes sent; 0 when nothing could go now, in which case the
// caller writes asynchronously (and learns of errors there). An answer that
// goes out at once needs no trip through the scheduler.
std::size_t sendNow(boost::asio::ip::tcp::socket& socket,
                    std::span<const boost::asio::const_buffer> pieces, bool more);

// sendfile(2): up to len bytes of fd from *off go from the page cache to the
// socket without passing through us, and *off moves past them. Gives the
// bytes sent, or -1 with errno set; ENOSYS where the system has no sendfile,
// and the caller then copies the bytes itself.
long long sendFileSome(boost::asio::ip::tcp::socket& socket, int fd, off_t* off, std::size_t len);

}  // namespace lumo::httpd
