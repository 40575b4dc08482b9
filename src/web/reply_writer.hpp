#pragma once
// How a reply leaves: its framing headers and head bytes (status line,
// Date, Content-Length or chunking, Connection), and the file part sent
// with sendfile without the signal a departed peer would raise.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "web/http.hpp"

namespace web::server_internal {

// Decides the reply's framing headers and serializes its head; the body is
// moved to body_out (left empty for HEAD). Sets close when the connection
// must end after this reply.
// streamed: the body follows in pieces (chunked, or until the close).
// file_len: bytes of a file that follow the body (ResponseWriter::WriteFile);
// set to 0 when the reply carries no body.
std::string SerializeReply(ResponseWriter& w, const Request& req, bool head, bool& close,
                           std::string& body_out, bool streamed = false,
                           std::int64_t* file_len = nullptr);

// sendfile(2), with a departed peer reported as EPIPE and never as SIGPIPE.
ssize_t SendFileQuietly(int sock, int fd, off_t* off, std::size_t count);

// Blocks SIGPIPE on the calling thread for good, so that SendFileQuietly
// there needs no change of the signal mask around each call. For threads
// of the server's own that send files (the I/O threads).
void HoldSigpipe();

}  // namespace web::server_internal
